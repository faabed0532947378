/*
 * Tests how a download's source is handed over by a browser call-back to a local port. The
 * SignupJudge tests pass request heads straight to the judging function with a fixed state and
 * time. SignupHost checks which host values are accepted for the page. The fixture tests run the
 * whole command through the router: a fake browser found on PATH is opened with the page address,
 * sends the planned requests to the port named there and logs the replies. Time is pinned to kNow
 * throughout, so that the limits can be tested to the millisecond.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "signup_attribution/handoff.hpp"
#include "tools/support/command_call.hpp"
#include "tools/support/join_pools.hpp"
#include "tools/support/test_env.hpp"
#include "util/utc_time.hpp"

namespace qv::signup_attribution {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using qv::testing::read_file;
using qv::testing::write_file;

constexpr std::int64_t kNow = 1760000000000;  // 2025-10-09T08:53:20Z
// 30 * 24 * 3600 * 1000 milliseconds, which does not fit in 32 bits.
constexpr std::int64_t kThirtyDays = 2'592'000'000;
const std::string kState(64, 'c');

// Compared as a whole with the logged replies, so header order and Content-Length count as well. A
// refused request gets this same text whatever was wrong with it.
const std::string kRefused =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Cache-Control: no-store\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Connection: close\r\n"
    "Content-Length: 51\r\n"
    "\r\n"
    "This download connection is invalid or has expired.";
// Says that the request was accepted, not that the source is usable: an expired capture time gets
// this page too.
const std::string kChecked =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Cache-Control: no-store\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Connection: close\r\n"
    "Content-Length: 99\r\n"
    "\r\n"
    "Download source checked. Return to Quorvel to finish creating your account. You can close "
    "this tab.";

// The text must keep the milliseconds, because the tests tell kNow from kNow + 1 by it.
std::string at_ms(std::int64_t ms) {
    return util::rfc3339_utc(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
}

std::string percent_encode(const std::string& s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Bytes are taken as unsigned: a negative char would be undefined in isalnum and would give a
    // bad index into kHex. A quote, 0x22, becomes %22, and a plus sign becomes %2B.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string request(const std::string& target, const std::string& method = "GET") {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// The call-back target carrying `data` (JSON text), for the state `state`.
std::string callback(const std::string& data, const std::string& state = "{state}") {
    // By default the literal {state} stays in the target for the fake browser to fill in, since
    // the real state is known only once the page address has been opened. Braces inside the data
    // are percent-encoded and cannot be mistaken for it.
    return "/signup-source/" + state + "?data=" + percent_encode(data);
}

// `extra` is taken by value, so the caller's object stays as it was; a capture time already in it
// would be overwritten.
Json captured(std::int64_t ms, Json extra = Json::object()) {
    extra["dravik_captured_at"] = at_ms(ms);
    return extra;
}

// ---- judging, on its own -------------------------------------------------

Verdict judge(const std::string& target, const std::string& method = "GET") {
    return judge_request(request(target, method), kState, kNow);
}

std::string own_target(const std::string& data) {
    return callback(data, kState);
}

TEST(SignupJudge, RefusesMalformedAndForeignCallBacks) {
    const std::string good = captured(kNow).dump();
    // Each entry departs from a good call-back in one respect: the case of the method, the method,
    // a foreign state, a state one character short, missing or renamed data. Then come capture
    // times that are a number, lack the T, lack an offset or name 29 February in a year without
    // one. The rest have no capture time, no JSON object, broken JSON, bytes that are not UTF-8,
    // or no target.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"get", own_target(good)},
        {"POST", own_target(good)},
        {"GET", callback(good, std::string(64, 'd'))},
        {"GET", callback(good, kState.substr(1))},
        {"GET", "/signup-source/" + kState},
        {"GET", "/signup-source/" + kState + "?other=" + percent_encode(good)},
        {"GET", own_target(R"({"dravik_captured_at":1760000000000})")},
        {"GET", own_target(R"({"dravik_captured_at":"2025-10-09 08:53:20"})")},
        {"GET", own_target(R"({"dravik_captured_at":"2025-10-09T08:53:20"})")},
        {"GET", own_target(R"({"dravik_captured_at":"2025-02-29T08:53:20Z"})")},
        {"GET", own_target(R"({"utm_source":"x"})")},
        {"GET", own_target("[]")},
        {"GET", own_target("{bad")},
        {"GET", "/signup-source/" + kState + "?data=%FF%FE"},
        {"GET", ""},
    };
    for (const auto& [method, target] : refused)
        EXPECT_EQ(judge(target, method).outcome, Verdict::refused) << method << " " << target;
    EXPECT_EQ(judge_request("", kState, kNow).outcome, Verdict::refused);
}

TEST(SignupJudge, DataOfAtMost8192BytesIsJudged) {
    // A padding key brings the percent-encoded data to the exact size.
    auto data_of_size = [](size_t size) {
        Json obj = captured(kNow, {{"pad", ""}});
        // The size is first measured with an empty pad. "a" needs no encoding, so each one adds a
        // single byte: from a base of 80, a pad of 8112 would give 8192. `size` must not be below
        // the base, or the subtraction wraps.
        const size_t base = percent_encode(obj.dump()).size();
        obj["pad"] = std::string(size - base, 'a');
        std::string encoded = percent_encode(obj.dump());
        EXPECT_EQ(encoded.size(), size);
        return "/signup-source/" + kState + "?data=" + encoded;
    };
    EXPECT_EQ(judge(data_of_size(8192)).outcome, Verdict::fresh);
    // The decoded JSON is still shorter than 8192 bytes here, so the limit applies to the encoded
    // text.
    EXPECT_EQ(judge(data_of_size(8193)).outcome, Verdict::refused);
}

TEST(SignupJudge, FreshnessCountsBothEnds) {
    struct Case {
        std::string at;
        Verdict::Outcome outcome;
    };
    // Both ends belong to the window, so exactly 30 days old and exactly now are fresh, and one
    // millisecond beyond either is not. Offsets are applied first: 03:53:20-05:00 is 08:53:20Z,
    // and 9 September is 30 days before 9 October.
    const std::vector<Case> cases = {
        {at_ms(kNow), Verdict::fresh},
        {at_ms(kNow - kThirtyDays), Verdict::fresh},
        {at_ms(kNow - kThirtyDays - 1), Verdict::expired},
        {at_ms(kNow + 1), Verdict::expired},
        {"2025-10-09T08:53:20Z", Verdict::fresh},
        {"2025-10-09t10:53:20.000999+02:00", Verdict::fresh},  // the same instant, sub-ms dropped
        {"2025-10-09T08:53:20.001Z", Verdict::expired},        // one ms ahead
        {"2025-09-09T03:53:20-05:00", Verdict::fresh},         // exactly 30 days, another offset
        {"2025-09-09T03:53:19.999-05:00", Verdict::expired},
        {"1969-12-31T23:59:59.5Z", Verdict::expired},
    };
    for (const auto& c : cases) {
        const Verdict v = judge(own_target(Json{{"dravik_captured_at", c.at}}.dump()));
        EXPECT_EQ(v.outcome, c.outcome) << c.at;
        // An expired record carries the status alone, without the capture time.
        if (c.outcome == Verdict::expired) {
            EXPECT_EQ(v.record_text, R"({"status":"expired"})");
        }
    }
    // Times before 1970 count backwards: one second before the epoch plus half a second gives
    // -1000 + 500 = -500.
    EXPECT_EQ(parse_rfc3339_millis("1969-12-31T23:59:59.5Z"), -500);
    // Midnight at an offset of +00:01 is one minute earlier in UTC, hence -60000.
    EXPECT_EQ(parse_rfc3339_millis("1970-01-01T00:00:00+00:01"), -60000);
    EXPECT_EQ(parse_rfc3339_millis("2024-02-29T00:00:00Z"), 1709164800000);
}

TEST(SignupJudge, RecordKeepsOnlyAcceptableTrackingFields) {
    // A value of 200 characters is kept and one of 201 is dropped whole, not shortened. Empty text
    // and text with a tab are dropped too, and so are `utm_term` and `other`, which are not among
    // the recorded fields.
    const Json data = {
        {"dravik_captured_at", at_ms(kNow - 5)},
        {"tracking_slug", std::string(200, 's')},
        {"utm_source", std::string(201, 'x')},
        {"utm_medium", ""},
        {"utm_campaign", "a\tb"},
        {"utm_content", "spring+sale ☀"},
        {"utm_term", "extra"},
        {"other", 1},
    };
    const Verdict v = judge(own_target(data.dump()));
    ASSERT_EQ(v.outcome, Verdict::fresh);
    EXPECT_EQ(v.record_text, R"({"status":"received","captured_at":)" + std::to_string(kNow - 5) +
                                 R"(,"tracking_slug":")" + std::string(200, 's') +
                                 R"(","utm_content":"spring+sale ☀"})");

    // A number, the control character U+0085 and the delete character are all unacceptable. With
    // no field left the status is no_source, but the capture time is still recorded.
    const Json none = {{"dravik_captured_at", at_ms(kNow)},
                       {"utm_source", 5},
                       {"utm_medium", "x\xC2\x85y"},
                       {"tracking_slug", "\x7F"}};
    const Verdict n = judge(own_target(none.dump()));
    EXPECT_EQ(n.record_text,
              R"({"status":"no_source","captured_at":)" + std::to_string(kNow) + "}");

    // "+" stays a plus sign; "%2B" and a lone "%" decode as written.
    const std::string raw =
        "/signup-source/" + kState + "?data=" +
        percent_encode(R"({"dravik_captured_at":")" + at_ms(kNow) + R"(","utm_source":")") +
        "a+b%2Bc%" + percent_encode(R"("})");
    // "a+b%2Bc%" gives "a+b+c%". The last percent sign is followed by "%2", which is no pair of
    // hex digits, so it stands for itself, and the %22 after it still decodes to the closing
    // quote.
    EXPECT_EQ(judge(raw).record_text, R"({"status":"received","captured_at":)" +
                                          std::to_string(kNow) + R"(,"utm_source":"a+b+c%"})");
}

TEST(SignupHost, OnlyABareHostWithAnOptionalPortIsUsed) {
    qv::testing::ScopedEnv env;
    // Ports run from 1 to 65535, so 0 and 65536 fall just outside, and a colon without a port is
    // refused as well.
    const std::vector<std::string> refused = {
        "",    "https://x.test", "x.test/path", "x.test:0", "x.test:65536",
        "a b", "-bad.test",      "user@x.test", "x..test",  "x.test:"};
    for (const auto& host : refused) {
        env.set(std::string(kHostVariable), host);
        auto r = signup_page_host();
        ASSERT_FALSE(r.ok()) << host;
        // The message has to name the variable, so that the reader knows which setting to correct.
        EXPECT_NE(r.error().find("DRAVIK_SIGNUP_PAGE_HOST"), std::string::npos);
    }
    for (const std::string host :
         {"downloads.test", "localhost:8443", "127.0.0.1", "a-b.c9.test:1"}) {
        env.set(std::string(kHostVariable), host);
        EXPECT_EQ(signup_page_host().value_or(""), host);
    }
}

// ---- the hand-off through the router, against the fake browser ----------

class SignupHandoffTest : public ::testing::Test {
  protected:
    SignupHandoffTest() {
        // The folder of the fake comes first and so wins the lookup of the opener; the rest of
        // PATH stays behind it for other programs.
        env_.set("PATH", std::string((std::string(QV_SOURCE_DIR) + "/tests/tools/fake-browser:")) +
                             platform::get_env("PATH").value_or(""));
        env_.set(std::string(kHostVariable), "downloads.test");
        env_.set("FAKE_BROWSER_LOG", (dir_ / "log").string());
        env_.set("FAKE_BROWSER_PLAN", (dir_ / "plan.json").string());
        set_clock_for_tests(kNow);
    }
    // The test clock is set by a free function and outlives the fixture, so it must be handed back
    // here, or later tests would run at kNow.
    ~SignupHandoffTest() override {
        set_clock_for_tests(std::nullopt);
        fs::remove_all(dir_);
    }

    // `url` is the address the browser was opened with, and `replies` holds what came back for the
    // planned requests, in logged order.
    struct Run {
        qv::testing::CommandReply reply;
        std::string url;
        std::vector<std::string> replies;
    };

    // Runs the command with the fake browser sending `heads` in order, and
    // waits (bounded) until the fake has logged every reply.
    Run run(const std::vector<std::string>& heads) {
        // The plan must be on disk before the command runs, because the command starts the fake
        // browser that reads it.
        Json plan = Json::array();
        for (const auto& h : heads) plan.push_back({{"head", h}});
        write_file(dir_ / "plan.json", plan.dump());
        Run out;
        out.reply =
            qv::testing::call_command(router::command_table(), "collect_signup_attribution", {});
        std::vector<Json> lines;
        // One line for the opened address and one per request are awaited. The limit is 250 * 20
        // ms = 5 s; after that `replies` is simply shorter and the caller's size check fails.
        for (int i = 0; i < 250; ++i) {
            lines = log_lines();
            if (lines.size() >= heads.size() + 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (const auto& l : lines) {
            if (l.contains("url")) {
                out.url = l["url"];
                // The opener must receive the address as its single argument.
                EXPECT_EQ(l["argc"], 1);
            } else {
                out.replies.push_back(l["reply"]);
            }
        }
        return out;
    }

    std::vector<Json> log_lines() const {
        std::vector<Json> out;
        // If there is no log yet, the stream fails to open and the list stays empty, which lets
        // run() poll from the start.
        std::ifstream in(dir_ / "log");
        for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
        return out;
    }

    qv::testing::ScopedEnv env_;
    // Member initialisers run before the constructor body, so the folder exists when its path is
    // put into the environment.
    fs::path dir_ = qv::testing::make_temp_dir("qv-signup-");
};

TEST_F(SignupHandoffTest, RefusedCallBacksGet400AndAGoodOneStillEndsTheWait) {
    const std::string good =
        captured(kNow, {{"utm_source", "news"}, {"tracking_slug", "spring"}}).dump();
    // The pad alone is longer than the 8192 bytes allowed for the data.
    Json big = captured(kNow, {{"pad", std::string(8200, 'a')}});
    const std::vector<std::string> heads = {
        request(callback(good), "get"),
        request(callback(good), "POST"),
        request(callback(good, std::string(64, '0'))),
        request("/signup-source/{state}"),
        request(callback(big.dump())),
        request(callback(R"({"dravik_captured_at":17})")),
        request(callback(R"({"dravik_captured_at":"yesterday"})")),
        "GET /signup-source/{state}?data=x HTTP/1.1\r\nHost: 127",  // stops sending: judged after 2
                                                                    // s
        request(callback(good)),
    };
    const Run r = run(heads);
    ASSERT_TRUE(r.reply.ok) << r.reply.value.dump();
    EXPECT_EQ(r.reply.value, Json({{"status", "received"},
                                   {"captured_at", kNow},
                                   {"utm_source", "news"},
                                   {"tracking_slug", "spring"}}));
    ASSERT_EQ(r.replies.size(), heads.size());
    // The bound is written as i + 1 < size, which stops before the accepted request at the end and
    // cannot wrap as size - 1 would for an empty list.
    for (size_t i = 0; i + 1 < heads.size(); ++i) EXPECT_EQ(r.replies[i], kRefused) << heads[i];
    EXPECT_EQ(r.replies.back(), kChecked);

    // Port and state stand behind the #, in the fragment, which a browser does not send to the
    // host of the page.
    const std::string prefix = "https://downloads.test/connect-download.html#port=";
    ASSERT_EQ(r.url.rfind(prefix, 0), 0u) << r.url;
    const auto amp = r.url.find("&state=");
    ASSERT_NE(amp, std::string::npos);
    const std::string port = r.url.substr(prefix.size(), amp - prefix.size());
    EXPECT_GT(std::stoi(port), 0);
    // 7 is the length of "&state=". The rest must be 64 lowercase hex digits, which is 32 bytes
    // written out.
    const std::string state = r.url.substr(amp + 7);
    EXPECT_EQ(state.size(), 64u);
    EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(SignupHandoffTest, FreshnessEndsOfTheWholeHandOff) {
    struct Case {
        std::int64_t at;
        Json answer;
    };
    const std::vector<Case> cases = {
        {kNow - kThirtyDays, {{"status", "no_source"}, {"captured_at", kNow - kThirtyDays}}},
        {kNow - kThirtyDays - 1, {{"status", "expired"}}},
        {kNow + 1, {{"status", "expired"}}},
    };
    for (const auto& c : cases) {
        // Without this, lines of the previous run could already satisfy the wait for two lines and
        // be read as this run's answer.
        fs::remove(dir_ / "log");
        // The numeric utm_source is dropped, so the fresh case ends as no_source, not received.
        const Run r = run({request(callback(captured(c.at, {{"utm_source", 3}}).dump()))});
        ASSERT_TRUE(r.reply.ok) << r.reply.value.dump();
        EXPECT_EQ(r.reply.value, c.answer) << c.at;
        ASSERT_EQ(r.replies.size(), 1u);
        EXPECT_EQ(r.replies[0], kChecked);
    }
}

TEST_F(SignupHandoffTest, NoHostMeansNoListenerAndNoBrowser) {
    for (const std::string host : {"", "https://downloads.test"}) {
        env_.set(std::string(kHostVariable), host);
        auto reply =
            qv::testing::call_command(router::command_table(), "collect_signup_attribution", {});
        ASSERT_FALSE(reply.ok);
        EXPECT_NE(reply.value.get<std::string>().find("DRAVIK_SIGNUP_PAGE_HOST"),
                  std::string::npos);
    }
    // Unset is tried as a third state, besides empty and malformed.
    env_.set(std::string(kHostVariable), std::nullopt);
    auto reply =
        qv::testing::call_command(router::command_table(), "collect_signup_attribution", {});
    EXPECT_FALSE(reply.ok);
    // The fake browser logs the address it is opened with, so a missing log shows that none of the
    // three calls got that far.
    EXPECT_FALSE(fs::exists(dir_ / "log"));
}

TEST_F(SignupHandoffTest, WithoutAnOpenerTheBrowserCannotBeOpened) {
    fs::create_directories(dir_ / "empty");
    // PATH now holds one empty folder, so neither the fake browser nor a real opener is found.
    env_.set("PATH", (dir_ / "empty").string());
    auto reply =
        qv::testing::call_command(router::command_table(), "collect_signup_attribution", {});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, "Could not open your download browser");
}

TEST_F(SignupHandoffTest, WithoutACallBackTheWindowClosesAsUnavailable) {
    const auto started = std::chrono::steady_clock::now();
    // With an empty plan the browser opens the page but sends no request. The wait runs in real
    // time despite the pinned clock, so this test takes at least a minute, and running out is an
    // ordinary answer, not an error.
    const Run r = run({});
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    ASSERT_TRUE(r.reply.ok);
    EXPECT_EQ(r.reply.value, Json({{"status", "unavailable"}}));
    EXPECT_FALSE(r.url.empty());
}

}  // namespace
}  // namespace qv::signup_attribution
