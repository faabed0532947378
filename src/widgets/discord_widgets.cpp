/*
 * Answers two questions about a Discord guild: how many people it has and which channels it holds.
 * The count takes one of two routes, chosen by whether a token is at hand: the bot API gives the
 * member total, the public widget document the number online. Each request passes the same checks
 * in the same order: id, host, exchange, HTTP status, JSON, and for the counts the member needed.
 * Every stage has its own error text, so a message tells which step failed. No state is kept
 * between calls.
 */
#include "widgets/discord_widgets.hpp"

#include <fmt/format.h>

#include "settings/skill_credentials.hpp"
#include "settings/store.hpp"
#include "util/json_reader.hpp"
#include "util/json_record.hpp"
#include "widgets/widget_http.hpp"
#include "widgets/widget_text.hpp"

namespace qv::widgets {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kTokenKey = "DISCORD_BOT_TOKEN";
constexpr std::string_view kGuildKey = "DISCORD_GUILD_ID";

// The reply for either route. The label tells the page which number it got, since members and
// people online are not comparable.
struct GuildCount {
    std::uint64_t count = 0;
    std::string label;
    static const json::Record<GuildCount>& json_record() {
        static const json::Record<GuildCount> r(
            "GuildCount", {json::field<&GuildCount::count>("count"), json::field<&GuildCount::label>("label")});
        return r;
    }
};

// Looks up the active business on each call, so switching the business takes effect at the next
// request.
std::string stored_credential(std::string_view key) {
    return settings::read_skill_credential(key, settings::active_business_id());
}

// Guild ids are snowflakes. Anything else in the path could point the bot
// token at another endpoint of the API.
bool is_guild_id(std::string_view id) {
    // Without this test an empty id would pass, as the loop would find no bad character.
    if (id.empty()) return false;
    for (char c : id)
        if (c < '0' || c > '9') return false;
    return true;
}

constexpr const char* kGuildIdText = "server_id must be the guild's numeric id (digits 0 to 9 only)";

Result<router::Answer> guild_count(std::uint64_t count, const char* label) {
    return router::record_reply(GuildCount{count, label});
}

Result<router::Answer> bot_guild_count(const std::string& origin, const std::string& server,
                                       const std::string& token) {
    WidgetRequest req;
    // Discord leaves approximate_member_count out of the guild object unless with_counts is asked
    // for.
    req.url = origin + "/api/v10/guilds/" + server + "?with_counts=true";
    req.timeout = std::chrono::seconds(10);
    req.headers = {{"Authorization", "Bot " + token}, {"User-Agent", product_user_agent()}};
    const WidgetReply reply = send_widget_request(req);
    // Comes before the status test, because an exchange that failed has no meaningful status to
    // report.
    if (auto failure = exchange_failure(reply, "Discord bot fetch failed: ", "Discord bot read failed: "))
        return err(std::move(*failure));
    if (!is_success(reply.status))
        return err(fmt::format("Discord bot HTTP {}: {}", reply.status, first_scalars(reply.body, 200)));
    auto parsed = json::parse_json(reply.body);
    if (!parsed) return err("Discord bot parse failed: " + parsed.error());
    // A missing count is an error here, not zero, so the page never shows an empty guild because
    // of an odd answer.
    const auto count = unsigned_member(*parsed, "approximate_member_count");
    if (!count)
        return err("Discord bot response missing approximate_member_count: " + first_scalars(reply.body, 200));
    return guild_count(*count, "Members");
}

Result<router::Answer> widget_guild_count(const std::string& origin, const std::string& server) {
    WidgetRequest req;
    req.url = origin + "/api/guilds/" + server + "/widget.json";
    req.timeout = std::chrono::seconds(10);
    // The error below reports the status alone, so the body of a failed reply is not needed.
    req.skip_error_body = true;
    req.headers = {{"User-Agent", product_user_agent()}};
    const WidgetReply reply = send_widget_request(req);
    if (auto failure = exchange_failure(reply, "Discord widget fetch failed: ", "Read failed: "))
        return err(std::move(*failure));
    if (!is_success(reply.status))
        return err(fmt::format("Discord widget HTTP {} (server widget may be disabled)", reply.status));
    auto parsed = json::parse_json(reply.body);
    if (!parsed) return err("Parse failed: " + parsed.error());
    // Unlike the bot route, a missing presence_count is reported as 0 online.
    return guild_count(unsigned_member(*parsed, "presence_count").value_or(0), "Online");
}

}  // namespace

Result<router::Answer> discord_guild_count(const std::string& server_id, const std::string& bot_token) {
    std::string token = trim_text(bot_token);
    // A token given by the caller wins; one of only white space trims to nothing and falls back to
    // the stored one. If that is empty too, the widget route is taken.
    if (token.empty()) token = trim_text(stored_credential(kTokenKey));
    const std::string server = trim_text(server_id);
    if (server.empty()) return err("server_id required");
    // Must come before the id is joined into a URL: "123/channels" is refused here, while " 123 "
    // has already been trimmed to "123".
    if (!is_guild_id(server)) return err(kGuildIdText);
    // A failure on the bot path is the answer; the widget is not tried then.
    const bool bot = !token.empty();
    const HostUrl origin = https_origin("DRAVIK_DISCORD_API_HOST");
    // The host is settled before either route starts, so the prefix is chosen here to match the
    // route that would have run.
    if (!origin.ok)
        return err((bot ? "Discord bot fetch failed: " : "Discord widget fetch failed: ") + origin.text);
    return bot ? bot_guild_count(origin.text, server, token) : widget_guild_count(origin.text, server);
}

Result<router::Answer> discord_list_channels() {
    // Both read before any test, and used exactly as stored.
    const std::string token = stored_credential(kTokenKey);
    const std::string guild = stored_credential(kGuildKey);
    // The token is tested first, so with neither value stored the user is told about the token. An
    // untrimmed guild id with a stray space fails the digit test below.
    if (token.empty())
        return err("DISCORD_BOT_TOKEN is not set in Settings \u2192 Social Media \u2192 Discord");
    if (guild.empty())
        return err("DISCORD_GUILD_ID is not set in Settings \u2192 Social Media \u2192 Discord");
    if (!is_guild_id(guild))
        return err("DISCORD_GUILD_ID must be the guild's numeric id (digits 0 to 9 only); correct it in "
                   "Settings \u2192 Social Media \u2192 Discord");

    const HostUrl origin = https_origin("DRAVIK_DISCORD_API_HOST");
    if (!origin.ok) return err("Discord request failed: " + origin.text);
    WidgetRequest req;
    req.url = origin.text + "/api/v10/guilds/" + guild + "/channels";
    req.timeout = std::chrono::seconds(15);
    req.headers = {{"Authorization", "Bot " + token}, {"User-Agent", product_channels_user_agent()}};
    const WidgetReply reply = send_widget_request(req);
    if (auto failure = exchange_failure(reply, "Discord request failed: ", "Read failed: "))
        return err(std::move(*failure));
    if (!is_success(reply.status))
        return err(fmt::format("Discord {}: {}", reply.status, first_scalars(reply.body, 200)));
    // This parse serves only as the check and the source of the error text. Its value is not sent
    // on, because nlohmann::json sorts object members by name.
    auto parsed = json::parse_json(reply.body);
    if (!parsed) return err("Parse failed: " + parsed.error());
    // Unchanged: the members keep the order the service wrote them in.
    const auto ordered = nlohmann::ordered_json::parse(reply.body, nullptr, false);
    // Written compactly, with non-ASCII text left unescaped. The replace handler puts a substitute
    // character for invalid UTF-8, where the default would throw.
    return router::Answer::text(ordered.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace qv::widgets
