/*
 * Posts to X and reads follower counts, either from the API or out of the public profile page. The
 * three entry points share one course: clean and check the input, take the host from its setting,
 * send one request, then rule out a transport failure, an HTTP error and an unusable body in that
 * order. Bad input is therefore refused before anything is sent. Failures come back as a sentence
 * for the user, and successes as a JSON answer.
 */
#include "widgets/x_widgets.hpp"

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>

#include "heartbeat/pattern.hpp"
#include "widgets/oauth1.hpp"
#include "widgets/widget_http.hpp"
#include "widgets/widget_text.hpp"
#include "platform/process_info.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

namespace qv::widgets {
namespace {

using Json = nlohmann::json;

// The length error in x_post_tweet spells out 280 as text, so a change here needs one there too.
constexpr std::size_t kMaxPostScalars = 280;
constexpr const char* kCredentialsMessage =
    "All four X OAuth 1.0a credentials are required (API Key, API Secret, Access Token, Access "
    "Token Secret). Set them in Settings \u2192 Social Media \u2192 X / Twitter.";

constexpr std::string_view kReadFailed = "X read failed: ";

// The parsed body's `data` member, or the error sentence.
Result<Json> reply_data(const std::string& body) {
    auto parsed = json::parse_json(body);
    if (!parsed) return err("X parse failed: " + parsed.error());
    // Only the presence of the member is checked: "data" may still be null or a list, so callers
    // test its shape themselves. The quoted body is cut to 200 characters to keep the error short.
    if (!parsed->is_object() || !parsed->contains("data"))
        return err("X response missing data: " + first_scalars(body, 200));
    return (*parsed)["data"];
}

// Falls back when the object isn't one, the member is missing or its value isn't a string, so a
// caller needs no checks of its own.
std::string string_member(const Json& object, const char* key, const std::string& fallback) {
    if (object.is_object()) {
        auto it = object.find(key);
        if (it != object.end() && it->is_string()) return it->get<std::string>();
    }
    return fallback;
}

}  // namespace

// White space goes first, as an at sign is only stripped at the very start: "  @@name " becomes
// "name". A handle of at signs alone finds no other character and is erased whole.
std::string strip_handle(const std::string& raw) {
    std::string s = trim_text(raw);
    const auto at = s.find_first_not_of('@');
    s.erase(0, at == std::string::npos ? s.size() : at);
    return s;
}

std::string clean_username(const std::string& raw) {
    std::string s = strip_handle(raw);
    // One path segment: the dot segments would climb out of it.
    if (is_dot_segment(s)) s.clear();
    return s;
}

Result<router::Answer> x_post_tweet(const PostInput& in) {
    const std::string text = trim_text(in.text);
    if (text.empty()) return err("tweet text required");
    // Counts code points of the trimmed text, not bytes: 280 pass and 281 are refused.
    if (const auto n = scalar_count(text); n > kMaxPostScalars)
        return err(fmt::format("tweet too long: {} chars (max 280)", n));
    // The order must match the fields of Credentials: key, secret, token, token secret. They are
    // all strings, so a swap would compile and produce a wrong signature.
    oauth1::Credentials creds{trim_text(in.api_key), trim_text(in.api_secret),
                              trim_text(in.access_token), trim_text(in.access_secret)};
    if (creds.consumer_key.empty() || creds.consumer_secret.empty() || creds.token.empty() ||
        creds.token_secret.empty())
        return err(kCredentialsMessage);

    auto nonce_time = oauth1::since_epoch(std::chrono::system_clock::now());
    if (!nonce_time) return std::move(nonce_time).take_error();
    const std::string nonce = oauth1::nonce(*nonce_time, platform::current_pid());
    auto stamp_time = oauth1::since_epoch(std::chrono::system_clock::now());
    if (!stamp_time) return std::move(stamp_time).take_error();

    const HostUrl origin = https_origin("DRAVIK_X_API_HOST");
    if (!origin.ok) return err("X post failed: " + origin.text);
    WidgetRequest req;
    req.post = true;
    req.url = origin.text + "/2/tweets";
    req.timeout = std::chrono::seconds(15);
    // The signature covers the method and URL, so req.url must be final before this point and the
    // method must match req.post. The parameter list is empty because a JSON body takes no part in
    // the signature.
    req.headers = {
        {"Authorization",
         oauth1::sign("POST", req.url, {}, creds, nonce, oauth1::timestamp(*stamp_time))},
        {"Content-Type", "application/json"},
        {"User-Agent", product_user_agent()},
    };
    json::Writer body(req.body);
    body.begin_object();
    body.key("text");
    body.string(text);
    body.end_object();

    const WidgetReply reply = send_widget_request(req);
    // Checked before the status: without an answer the status is 0 and would be reported as a
    // meaningless HTTP code.
    if (auto failure = exchange_failure(reply, "X post failed: ", kReadFailed)) return err(std::move(*failure));
    // The request leaves skip_error_body off, so the service's own explanation is available to
    // quote, up to 500 characters.
    if (!is_success(reply.status))
        return err(fmt::format("X HTTP {}: {}", reply.status, first_scalars(reply.body, 500)));
    auto data = reply_data(reply.body);
    if (!data) return std::move(data).take_error();

    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("id");
    w.string(string_member(*data, "id", ""));
    w.key("text");
    // If the reply doesn't repeat the text, the trimmed text that was sent stands in. A missing id
    // likewise gives an empty string, not an error, as the status already reported success.
    w.string(string_member(*data, "text", text));
    w.end_object();
    return router::Answer::text(std::move(out));
}

Result<router::Answer> x_user_followers(const std::string& username,
                                        const std::string& bearer_token) {
    const std::string user = clean_username(username);
    if (user.empty()) return err("username required");
    const std::string token = trim_text(bearer_token);
    if (token.empty()) return err("bearer_token required");

    const HostUrl origin = https_origin("DRAVIK_X_API_HOST");
    if (!origin.ok) return err("X fetch failed: " + origin.text);
    WidgetRequest req;
    req.url = origin.text + "/2/users/by/username/" + oauth1::percent_encode(user) +
              "?user.fields=public_metrics";
    req.timeout = std::chrono::seconds(10);
    req.headers = {{"Authorization", "Bearer " + token}, {"User-Agent", product_user_agent()}};

    const WidgetReply reply = send_widget_request(req);
    if (auto failure = exchange_failure(reply, "X fetch failed: ", kReadFailed)) return err(std::move(*failure));
    if (!is_success(reply.status))
        return err(fmt::format("X HTTP {}: {}", reply.status, first_scalars(reply.body, 300)));
    auto data = reply_data(reply.body);
    if (!data) return std::move(data).take_error();
    // contains is asked first because the non-const [] would insert a null member. Passing the
    // next check also proves that data is an object, which the key lookup below relies on.
    const Json* id = data->is_object() && data->contains("id") ? &(*data)["id"] : nullptr;
    if (!id || !id->is_string()) return err("X response missing user id");
    const Json* count = nullptr;
    if (auto metrics = data->find("public_metrics");
        metrics != data->end() && metrics->is_object()) {
        // Points into data, not into the iterator, so it stays valid after this block for as long
        // as data is unchanged.
        if (auto c = metrics->find("followers_count"); c != metrics->end()) count = &*c;
    }
    // An integer as written: a float, a negative number or a text is refused.
    if (!count || !count->is_number_unsigned())
        return err("X response missing public_metrics.followers_count");

    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("user_id");
    w.string(id->get<std::string>());
    w.key("followers");
    w.unsigned_integer(count->get<std::uint64_t>());
    w.end_object();
    return router::Answer::text(std::move(out));
}

namespace {
// The key is what is searched in the page, and the label is what the answer's source reports. They
// differ in the last row, where a match on "followers" is reported as "ssr-followers_json".
struct FollowerPattern {
    const char* label;
    const char* key;
};
// Tried in this order; the first that yields a count above zero wins.
constexpr FollowerPattern kFollowerPatterns[] = {
    {"normal_followers_count", "normal_followers_count"},
    {"followers_count", "followers_count"},
    {"user_followers_count", "user_followers_count"},
    {"followersCount", "followersCount"},
    {"follower_count", "follower_count"},
    {"followers_json", "followers"},
};
}  // namespace

Result<router::Answer> x_public_follower_count(const std::string& username) {
    const std::string user = clean_username(username);
    if (user.empty()) return err("username required");

    const HostUrl origin = https_origin("DRAVIK_X_WEB_HOST");
    if (!origin.ok) return err("X profile fetch failed: " + origin.text);
    const WidgetReply reply =
        send_widget_request(public_page_request(origin.text + "/" + oauth1::percent_encode(user)));
    if (auto failure = exchange_failure(reply, "X profile fetch failed: ", kReadFailed))
        return err(std::move(*failure));
    if (!is_success(reply.status)) return err(fmt::format("X HTTP {} for @{}", reply.status, user));

    const std::string& html = reply.body;
    for (const auto& row : kFollowerPatterns) {
        std::optional<heartbeat::Pattern::Groups> match;
        try {
            // The quotes tie the match to the whole key: "followers_count" isn't found inside
            // "normal_followers_count", nor "followers" inside "followers_count". For the second
            // row, "followers_count": 1234 captures 1234, while a number in quotes doesn't match.
            heartbeat::Pattern pattern(std::string("\"") + row.key + "\"\\s*:\\s*(\\d+)");
            match = pattern.first(html);
        } catch (const std::invalid_argument& e) {
            return err(e.what());
        }
        // The group is tested for presence before it is read, and a row without a match gives way
        // to the next.
        if (!match || match->size() < 2 || !(*match)[1]) continue;
        const auto value = parse_decimal_u64(*(*match)[1]);
        // A number too large for 64 bits or a zero also moves on to the next key, not to a later
        // occurrence of the same one.
        if (!value || *value == 0) continue;
        FollowerCountResult result;
        result.followers = *value;
        result.source = std::string("ssr-") + row.label;
        return router::record_reply(result);
    }
    return err(fmt::format(
        "Could not find follower count in @{} profile HTML (X may have changed their page "
        "format). Raw HTML length: {} bytes.",
        user, html.size()));
}

}  // namespace qv::widgets
