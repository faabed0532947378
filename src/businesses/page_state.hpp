#pragma once
// Page state the core keeps verbatim for the business area: the builder
// state of each business, the true-calling state, business profiles,
// the website information and the site briefs. The core never looks inside
// these texts; reads return the stored bytes, which must be UTF-8.
#include <optional>
#include <string>

#include "util/result.hpp"

namespace qv::businesses {

// The site id reduced to letters and digits of any script, "-" and "_";
// empty when nothing is left. Both site-brief commands name files by it.
std::string clean_site_id(const std::string& site_id);

Result<std::string> get_bb_state(const std::optional<std::string>& business_id);
Result<std::string> save_bb_state(const std::string& content,
                                  const std::optional<std::string>& business_id);
Result<std::string> get_tc_state();
Result<std::string> save_tc_state(const std::string& content);
Result<std::string> get_site_brief(const std::string& site_id);
Result<std::string> save_site_brief(const std::string& site_id, const std::string& content);

// `target_dir`: blank (white space only) means none; otherwise used untrimmed.
Result<std::string> save_business_profile(const std::string& content,
                                          const std::optional<std::string>& business_id,
                                          const std::optional<std::string>& target_dir);
Result<std::string> get_business_profile(const std::optional<std::string>& business_id,
                                         const std::optional<std::string>& target_dir);
Result<std::string> save_website_info(const std::string& content);
Result<std::string> get_website_info();

}  // namespace qv::businesses
