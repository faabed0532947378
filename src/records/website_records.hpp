#pragma once
// A website deployment target of the settings key `websiteTargets`, and the
// page's request to build a site from a template. Object or array form.
#include <map>
#include <string>
#include <vector>

namespace qv::json {
template <class R>
class Record;
}

namespace qv::records {

struct WebsiteTarget {
    std::string id;
    std::string name;
    std::string domain;
    std::string docroot;
    std::string host;
    std::string user;
    std::string sshKey;
    std::string notes;
    static const json::Record<WebsiteTarget>& json_record();
};

// Keys in snake case, unlike the page's other arguments.
struct WebsiteBuildRequest {
    std::string template_id;
    std::string output_dir;
    std::map<std::string, std::string> tokens;
    static const json::Record<WebsiteBuildRequest>& json_record();
};

// What a build wrote, in that order; answered compact with `output_dir` first.
struct WebsiteBuildResult {
    std::string output_dir;
    std::vector<std::string> files_written;
    static const json::Record<WebsiteBuildResult>& json_record();
};

}  // namespace qv::records
