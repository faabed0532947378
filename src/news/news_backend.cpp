#include "news/news_backend.hpp"

#include <nlohmann/json.hpp>

#include "app/runtime.hpp"
#include "backend/envelope.hpp"
#include "backend/staging.hpp"

namespace qv::news {

Result<nlohmann::json> run_news_backend_command(std::vector<std::string> args) {
    return runtime::await_blocking("News worker failed: ", [args = std::move(args)] {
        // Every text goes inline; only one the command line cannot carry, or
        // one that looks like a file reference, travels in a file.
        backend::StagedArguments files;
        std::vector<std::string> call;
        call.reserve(args.size());
        for (std::size_t i = 0; i < args.size(); ++i) {
            call.push_back(i == 0 ? args[i] : files.add(args[i], backend::kArgvStageFrom - 1));
        }
        return backend::parse_api_response(call);
    });
}

}  // namespace qv::news
