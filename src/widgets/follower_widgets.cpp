/*
 * Looks up public audience numbers for TikTok, Twitch and Reddit without a user login. Each lookup
 * cleans the name, refuses what cannot be a user, settles the host, sends one request and picks
 * the number out of the reply: by pattern from a TikTok page, from JSON for the other two. The
 * results share one record, whose source field names the way the number was found. A number that
 * cannot be found is an error rather than zero, except for Reddit's subscriber count.
 */
#include "widgets/follower_widgets.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "heartbeat/pattern.hpp"
#include "platform/env.hpp"
#include "util/json_reader.hpp"
#include "util/unicode.hpp"
#include "widgets/oauth1.hpp"
#include "widgets/widget_http.hpp"
#include "widgets/widget_text.hpp"
#include "widgets/x_widgets.hpp"

namespace qv::widgets {
namespace {

using Json = nlohmann::json;

// A login the service could have issued. Anything else could end the
// quoted GraphQL argument or break the JSON body, so it never leaves here.
bool is_twitch_login(std::string_view login) {
    // The name must be lower-cased first, as capitals are refused: "Some_User" passes only after
    // twitch_login has made it "some_user".
    if (login.empty() || login.size() > 25) return false;
    for (char c : login)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// Subscribers stay unset unless the caller passes them, which keeps "not known" apart from a count
// of 0.
Result<router::Answer> follower_count(std::uint64_t followers, std::string source,
                                      std::optional<std::uint64_t> subscribers = std::nullopt) {
    FollowerCountResult result;
    result.followers = followers;
    result.source = std::move(source);
    result.subscribers = subscribers;
    return router::record_reply(result);
}

}  // namespace

std::string twitch_login(const std::string& raw) { return unicode::to_lower(strip_handle(raw)); }

// Drops each leading "u/": for "u/u/name" the position moves from 0 to 2 to 4, leaving "name". It
// advances only past a full match, so it cannot run beyond the end; a bare "u/" gives an empty
// name, which the caller refuses.
std::string reddit_name(const std::string& raw) {
    std::string s = strip_handle(raw);
    std::size_t at = 0;
    while (s.compare(at, 2, "u/") == 0) at += 2;
    return s.substr(at);
}

Result<router::Answer> tiktok_public_follower_count(const std::string& username) {
    const std::string user = strip_handle(username);
    if (user.empty()) return err("username required");

    const HostUrl origin = https_origin("DRAVIK_TIKTOK_WEB_HOST");
    if (!origin.ok) return err("TikTok fetch failed: " + origin.text);
    // Encoding keeps the name inside one path segment, so a slash or question mark in it cannot
    // change which page is asked for.
    const WidgetReply reply =
        send_widget_request(public_page_request(origin.text + "/@" + oauth1::percent_encode(user)));
    if (auto failure = exchange_failure(reply, "TikTok fetch failed: ", "TikTok read failed: "))
        return err(std::move(*failure));
    if (!is_success(reply.status))
        return err(fmt::format("TikTok HTTP {} for @{}", reply.status, user));

    std::optional<heartbeat::Pattern::Groups> match;
    // A pattern that does not compile throws; catching it here turns that into an ordinary error
    // reply.
    try {
        const heartbeat::Pattern pattern(R"("followerCount"\s*:\s*(\d+))");
        match = pattern.first(reply.body);
    } catch (const std::invalid_argument& e) {
        return err(e.what());
    }
    // Only the first match counts, even when its digits do not parse.
    std::optional<std::uint64_t> value;
    // Group 0 is the whole match and group 1 the digits: from "followerCount": 1234 in the page,
    // group 1 is 1234.
    if (match && match->size() > 1 && (*match)[1]) value = parse_decimal_u64(*(*match)[1]);
    if (!value) return err(fmt::format("Could not find follower count in @{} TikTok profile HTML.", user));
    return follower_count(*value, "ssr");
}

Result<router::Answer> twitch_public_follower_count(const std::string& username) {
    const std::string login = twitch_login(username);
    // Tested apart from the login rule so that an empty name gets the same message as in the other
    // lookups.
    if (login.empty()) return err("username required");
    if (!is_twitch_login(login))
        return err("Twitch login may hold only the letters a to z, digits and underscores, at most 25");

    const HostUrl origin = https_origin("DRAVIK_TWITCH_GQL_HOST");
    if (!origin.ok) return err("Twitch fetch failed: " + origin.text);
    // Unset and empty are treated alike, and both stop the lookup before a request is built.
    const std::string client_id = platform::get_env("DRAVIK_TWITCH_CLIENT_ID").value_or("");
    if (client_id.empty())
        return err("Twitch fetch failed: DRAVIK_TWITCH_CLIENT_ID is not set; set it to the "
                   "service's public client id");
    // The body is an array holding one query, so the reply is expected to be an array too, with
    // the answer in its first element. The quotes around the login are escaped because the query
    // is itself a JSON string: some_user is sent as \"some_user\".
    WidgetRequest req;
    req.post = true;
    req.url = origin.text + "/gql";
    req.timeout = std::chrono::seconds(15);
    req.headers = {
        {"Client-ID", client_id},
        {"Content-Type", "application/json"},
        {"User-Agent", std::string(kBrowserUserAgent)},
    };
    // The login needs no escaping inside the JSON string: it holds none of
    // the characters that would.
    req.body = R"([{"query":"query { user(login: \")" + login +
               R"(\") { id followers { totalCount } } }"}])";

    const WidgetReply reply = send_widget_request(req);
    if (auto failure = exchange_failure(reply, "Twitch fetch failed: ", "Twitch read failed: "))
        return err(std::move(*failure));
    if (!is_success(reply.status))
        return err(fmt::format("Twitch HTTP {}: {}", reply.status, first_scalars(reply.body, 300)));
    auto parsed = json::parse_json(reply.body);
    if (!parsed) return err("Twitch parse failed: " + parsed.error());
    if (!parsed->is_array()) return err("Twitch response not an array");
    // Stays null when the array is empty or a member is missing. Those cases and an explicit JSON
    // null for the user all end in the same "not found" error.
    const Json* user = nullptr;
    if (!parsed->empty())
        if (const Json* data = json_member((*parsed)[0], "data")) user = json_member(*data, "user");
    if (!user || user->is_null()) return err(fmt::format("Twitch user '{}' not found", login));
    // A missing followers object and a totalCount that is no unsigned number both leave this unset
    // and share one error.
    std::optional<std::uint64_t> total;
    if (const Json* followers = json_member(*user, "followers")) total = unsigned_member(*followers, "totalCount");
    if (!total) return err("Twitch response missing followers.totalCount");
    return follower_count(*total, "twitch-gql");
}

Result<router::Answer> reddit_public_user_karma(const std::string& username) {
    const std::string user = reddit_name(username);
    // A dot segment would be resolved away and leave the user's folder.
    if (user.empty() || is_dot_segment(user)) return err("username required");

    const HostUrl origin = https_origin("DRAVIK_REDDIT_WEB_HOST");
    if (!origin.ok) return err("Reddit fetch failed: " + origin.text);
    WidgetRequest req;
    // Percent-encoding leaves dots as they are, which is why dot segments need the separate test
    // above.
    req.url = origin.text + "/user/" + oauth1::percent_encode(user) + "/about.json";
    req.timeout = std::chrono::seconds(15);
    req.skip_error_body = true;
    req.headers = {{"User-Agent", std::string(kForumUserAgent)}};

    const WidgetReply reply = send_widget_request(req);
    if (auto failure = exchange_failure(reply, "Reddit fetch failed: ", "Reddit read failed: "))
        return err(std::move(*failure));
    if (!is_success(reply.status))
        return err(fmt::format("Reddit HTTP {} for u/{}", reply.status, user));
    auto parsed = json::parse_json(reply.body);
    if (!parsed) return err("Reddit parse failed: " + parsed.error());
    const Json* data = json_member(*parsed, "data");
    if (!data) return err("Reddit response missing data");
    const auto karma = unsigned_member(*data, "total_karma");
    if (!karma) return err("Reddit response missing total_karma");
    // A user without a subreddit object, or one without a usable subscriber count, is reported
    // with 0 subscribers; only the karma is required.
    std::uint64_t subscribers = 0;
    if (const Json* subreddit = json_member(*data, "subreddit"))
        subscribers = unsigned_member(*subreddit, "subscribers").value_or(0);
    // The karma total travels in the followers field of the shared record, so a reader must go by
    // the source to know what the number means.
    return follower_count(*karma, "reddit-about-json", subscribers);
}

}  // namespace qv::widgets
