#pragma once
// The news commands' one road to the backend: the operation runs on the
// blocking pool, its envelope is read there, and the caller gets the reply's
// `data` (null when it has none) or one failure text.
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace qv::news {

// `args`: the operation name, then its texts. Waits for the job.
Result<nlohmann::json> run_news_backend_command(std::vector<std::string> args);

}  // namespace qv::news
