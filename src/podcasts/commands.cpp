// Page commands of podcast browsing.
#include "app/command.hpp"
#include "podcasts/browse.hpp"

namespace qv::podcasts {

using router::Invocation;
using router::Kind;

void register_commands(router::CommandTable& t) {
    t.add("podcast_browse", Kind::Async, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto action, inv.arg<std::string>("action"));
        QV_TRY_ASSIGN(auto query, inv.opt<std::string>("query"));
        // An absent query is passed on as empty text, which recent, trending and index_stats
        // ignore and get_episodes and search_podcasts refuse.
        return podcast_browse(action, query.value_or(std::string()));
    });
}

}  // namespace qv::podcasts
