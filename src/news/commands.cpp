// The news page's commands: news items kept by the bundle per scope, the
// default topics of a chat project, the agent's news scan in a topic, and
// articles on the web (feeds, page text, validation, link resolution).
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/agent_run.hpp"
#include "app/command.hpp"
#include "app/runtime.hpp"
#include "backend/forward.hpp"
#include "backend/reply_records.hpp"
#include "backend/runner.hpp"
#include "backend/typed_envelope.hpp"
#include "news/news_backend.hpp"

namespace qv::news {
namespace {

using backend::ForwardRow;
using backend::opt_number;
using backend::opt_text;
using backend::text;
using backend::value;
using router::Answer;
using router::Invocation;
using router::Kind;

// Each row pairs a page command with a backend operation and the arguments to read for it. The two
// names can differ, as with news_fetch_article_text and web-fetch-text. The list is a
// function-local static, built on the first call and kept until exit, so references to its rows
// stay valid.
const std::vector<ForwardRow>& rows() {
    static const std::vector<ForwardRow> kRows = {
        {"news_list",
         "news-list",
         {text("category"), opt_number("limit", "50"), opt_text("scopeKey")}},
        {"news_list_all", "news-list-all", {opt_number("limit", "100"), opt_text("scopeKey")}},
        {"news_counts", "news-counts", {opt_text("scopeKey")}},
        {"news_upsert", "news-upsert", {value("data")}},
        {"news_prune", "news-prune", {}},
        // Articles on the web: every judgement of an address is the backend's.
        {"news_fetch_rss", "news-fetch-rss", {text("url")}},
        {"news_fetch_article_text", "web-fetch-text", {text("url")}},
        {"news_validate_article", "news-validate-article", {text("url"), opt_text("headline")}},
        {"news_resolve_article", "news-resolve-article", {text("url"), text("headline")}},
        {"news_resolve_articles", "news-resolve-articles", {value("data")}},
    };
    return kRows;
}

// Unlike the forwarded rows, this reads the reply into typed Topic records before answering; a
// reply that cannot be read that way ends the command with an error.
Result<Answer> ensure_default_topics(Invocation& inv) {
    QV_TRY_ASSIGN(auto project_id, inv.arg<std::string>("projectId"));
    QV_TRY_ASSIGN(auto defaults, inv.arg<std::string>("defaultsJson"));
    std::vector<std::string> args{"ensure-default-topics", std::move(project_id),
                                  std::move(defaults)};
    // The job gets its own copy of `args`, because args[0] is needed again afterwards to read the
    // reply.
    QV_TRY_ASSIGN(std::string reply,
                  runtime::await_blocking("Topic initialization failed: ",
                                          [args] { return backend::run_node_api(args); }));
    QV_TRY_ASSIGN(auto topics, backend::data_reply<std::vector<backend::Topic>>(args[0], reply));
    return router::record_reply(topics);
}

// Overrides are read along with the message here. The worker's lambda holds its own copy of the
// message, and the command answers once the whole response is in.
Result<Answer> news_scan_agent_message(Invocation& inv) {
    QV_TRY_ASSIGN(agents::AgentMessage m,
                  agents::read_agent_message_args(inv, /*with_overrides=*/true));
    QV_TRY_ASSIGN(agents::AgentResponse reply,
                  runtime::await_blocking("News scan worker failed: ", [m] {
                      return agents::send_agent_message_via_backend(m);
                  }));
    return router::record_reply(reply);
}

}  // namespace

void register_commands(router::CommandTable& t) {
    for (const ForwardRow& row : rows()) {
        // The handler keeps a reference to its row, not a copy. That holds because rows() returns
        // the static list; it would dangle if rows() returned by value.
        t.add(std::string(row.command), Kind::Async,
              [&row](Invocation& inv) -> Result<nlohmann::json> {
                  // An argument error returns here, before any worker is started.
                  QV_TRY_ASSIGN(auto args, backend::forward_vector(row, inv));
                  return run_news_backend_command(std::move(args));
              });
    }
    // These two build their own calls and answer with typed records, so they are registered apart
    // from the table.
    t.add("ensure_default_topics", Kind::Async, ensure_default_topics);
    t.add("news_scan_agent_message", Kind::Async, news_scan_agent_message);
}

}  // namespace qv::news
