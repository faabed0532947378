// The support voice lease through the real router: the main window only, the
// id bounds, renewal, replacement, clearing and the lapse on the monotonic
// clock.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/router.hpp"
#include "voice/support_voice_session.hpp"

namespace qv::support_desk {
namespace {

using nlohmann::json;
using voice::set_support_voice_clock;
using voice::set_support_voice_session;
using voice::support_voice_session_active;
using Clock = std::chrono::steady_clock;

std::atomic<std::int64_t> g_offset_ms{0};
// The base is taken once, at the first call, and after that only the offset moves the time. A slow
// machine therefore cannot push a lease over its limit, and the tests can tell 14,999 ms from
// 15,000 ms exactly.
Clock::time_point test_now() noexcept {
    static const Clock::time_point base = Clock::now();
    return base + std::chrono::milliseconds(g_offset_ms.load());
}

struct Reply {
    bool ok = false;
    json value;
};

// Goes through the router and blocks until the reply arrives, so successive calls take effect in
// the order written. The same command sets and clears, depending on active.
Reply set_lease(const std::string& session_id, bool active, const std::string& window = "main") {
    // Shared because a promise cannot be copied, and a lambda that owned one directly could not be
    // copied either. The pointer also keeps it alive for as long as the reply callback exists.
    auto promise = std::make_shared<std::promise<Reply>>();
    router::CommandCall c;
    c.name = "support_desk_voice_active";
    c.args = {{"sessionId", session_id}, {"active", active}};
    c.window = window;
    c.reply = [promise](bool ok, json value) { promise->set_value({ok, std::move(value)}); };
    EXPECT_TRUE(router::route_command(router::command_table(), nullptr, std::move(c)));
    return promise->get_future().get();
}

// Setting and clearing both answer with null, so success says nothing about whether the lease
// changed.
void expect_ok(const Reply& r) {
    EXPECT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, json(nullptr));
}

class VoiceLease : public ::testing::Test {
  protected:
    // The lease outlives each test, and some tests end with one held. The test clock goes in first
    // so that the reset lease is timed by it. Setting before clearing matters, because a clear
    // with an id that is not stored changes nothing.
    void SetUp() override {
        set_support_voice_clock(&test_now);
        g_offset_ms = 0;
        // Whatever an earlier test left is replaced, then cleared.
        expect_ok(set_lease("reset", true));
        expect_ok(set_lease("reset", false));
        ASSERT_FALSE(support_voice_session_active());
    }
    void TearDown() override { set_support_voice_clock(nullptr); }
    void advance(std::int64_t ms) { g_offset_ms += ms; }
};

TEST_F(VoiceLease, IdBoundsAndTheMainWindowOnly) {
    std::string euro34, euro33;
    for (int i = 0; i < 34; ++i) euro34 += "\xE2\x82\xAC";
    // Dropping three bytes removes exactly one character, leaving 33 characters in 99 bytes.
    euro33 = euro34.substr(3);
    // The limit is 100 bytes, not characters, and an empty id is refused. The window name must
    // match exactly: another case or an empty name is refused even with a good id.
    const struct {
        std::string id;
        std::string window;
        bool ok;
    } cases[] = {
        {"a", "main", true},
        {std::string(100, 'x'), "main", true},
        {euro33, "main", true},  // 99 bytes
        {std::string(101, 'x'), "main", false},
        {euro34, "main", false},  // 34 characters, 102 bytes
        {"", "main", false},
        {"a", "guide", false},
        {"a", "Main", false},
        {"a", "", false},
    };
    for (const auto& c : cases) {
        // By now the reset id is no longer stored, so this also shows that a clear which matches
        // nothing still answers ok.
        expect_ok(set_lease("reset", false));
        auto r = set_lease(c.id, true, c.window);
        if (c.ok) {
            expect_ok(r);
            EXPECT_TRUE(support_voice_session_active()) << c.id.size();
            expect_ok(set_lease(c.id, false));
        } else {
            EXPECT_FALSE(r.ok) << c.id.size() << " " << c.window;
            EXPECT_EQ(r.value, json("Invalid support voice session"));
        }
        EXPECT_FALSE(support_voice_session_active()) << c.id.size() << " " << c.window;
    }
    // Another window cannot clear the main window's lease either.
    expect_ok(set_lease("s1", true));
    EXPECT_EQ(set_lease("s1", false, "popup").value, json("Invalid support voice session"));
    EXPECT_TRUE(support_voice_session_active());
}

TEST_F(VoiceLease, ArgumentsAreCheckedBeforeAnythingChanges) {
    // Each argument is left out once and given with the wrong type once. A string is not taken for
    // a boolean.
    for (const json& args :
         {json{{"active", true}}, json{{"sessionId", "s"}},
          json{{"sessionId", 3}, {"active", true}}, json{{"sessionId", "s"}, {"active", "yes"}}}) {
        auto promise = std::make_shared<std::promise<Reply>>();
        router::CommandCall c;
        c.name = "support_desk_voice_active";
        c.args = args;
        c.reply = [promise](bool ok, json value) { promise->set_value({ok, std::move(value)}); };
        ASSERT_TRUE(router::route_command(router::command_table(), nullptr, std::move(c)));
        auto r = promise->get_future().get();
        EXPECT_FALSE(r.ok) << args;
        // The sentence names the command, unlike the fixed one for a bad id or window, so the
        // refusal comes from reading the arguments.
        EXPECT_NE(r.value.get<std::string>().find("support_desk_voice_active"), std::string::npos)
            << r.value;
        EXPECT_FALSE(support_voice_session_active());
    }
}

TEST_F(VoiceLease, LapsesOnTheMonotonicClockAndRenews) {
    expect_ok(set_lease("s1", true));
    // The lease lasts 15,000 ms and the end is exclusive: it still holds at 14,999 and is gone at
    // 15,000.
    advance(14999);
    EXPECT_TRUE(support_voice_session_active());
    advance(1);
    EXPECT_FALSE(support_voice_session_active());  // lapsed, with no further call

    // Renewal before the expiry counts 15 s from the renewal.
    expect_ok(set_lease("s1", true));
    // Renewed at 10 s, the lease now ends at 25 s. It is held at 20 s, where the first one would
    // have lapsed at 15 s, and gone at 25 s.
    advance(10000);
    expect_ok(set_lease("s1", true));
    advance(10000);
    EXPECT_TRUE(support_voice_session_active());
    advance(5000);
    EXPECT_FALSE(support_voice_session_active());

    // A lapsed lease is renewed by the next set.
    expect_ok(set_lease("s1", true));
    EXPECT_TRUE(support_voice_session_active());
}

TEST_F(VoiceLease, TheLastIdWinsAndOnlyItClears) {
    expect_ok(set_lease("first", true));
    expect_ok(set_lease("second", true));
    expect_ok(set_lease("first", false));  // not the stored one: nothing changes
    EXPECT_TRUE(support_voice_session_active());
    expect_ok(set_lease("SECOND", false));  // byte for byte
    EXPECT_TRUE(support_voice_session_active());
    expect_ok(set_lease("second", false));
    EXPECT_FALSE(support_voice_session_active());  // at once, well before the expiry

    // The replacement's lease runs from its own set.
    expect_ok(set_lease("first", true));
    // Replacing first with second at 10 s moves the end to 25 s, just as a renewal does, so the
    // time left of the old lease is not inherited.
    advance(10000);
    expect_ok(set_lease("second", true));
    advance(10000);
    EXPECT_TRUE(support_voice_session_active());
    advance(5000);
    EXPECT_FALSE(support_voice_session_active());
}

TEST(VoiceLeaseClock, RealClockHoldsRightAfterASet) {
    // This test does not use the fixture, so it selects the real clock itself. It queries straight
    // after the set, far inside the 15 seconds.
    set_support_voice_clock(nullptr);
    expect_ok(set_lease("real", true));
    EXPECT_TRUE(support_voice_session_active());
    expect_ok(set_lease("real", false));
    EXPECT_FALSE(support_voice_session_active());
}

TEST(VoiceLeaseThreads, QueriesFromAnotherThreadWhileSetsRun) {
    set_support_voice_clock(nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> seen_true{0}, queries{0};
    // The reader counts a query only after it has finished, which the wait near the end relies on.
    std::thread reader([&] {
        while (!stop.load()) {
            if (support_voice_session_active()) ++seen_true;
            ++queries;
        }
    });
    for (int i = 0; i < 500; ++i) {
        // The ids are 2 to 91 bytes long, within the limit of 100, and keep changing, so the
        // stored id is replaced by ones of other lengths while the reader queries.
        const std::string id = "s" + std::to_string(i % 7) + std::string(i % 90, 'x');
        ASSERT_TRUE(set_support_voice_session("main", id, true).ok());
        // Even rounds renew the lease and odd rounds clear it, so the reader can meet both states.
        // The last round, 499, clears it, which is why another lease is set after the loop.
        ASSERT_TRUE(set_support_voice_session("main", id, i % 2 == 0).ok());
    }
    ASSERT_TRUE(set_support_voice_session("main", "end", true).ok());
    // Queries made after the last set see it held, however the threads were
    // scheduled while the sets ran.
    const int before_end = queries.load();
    while (queries.load() < before_end + 1000) std::this_thread::yield();
    stop = true;
    reader.join();
    EXPECT_GT(seen_true.load(), 0);
    EXPECT_TRUE(support_voice_session_active());
    ASSERT_TRUE(set_support_voice_session("main", "end", false).ok());
    EXPECT_FALSE(support_voice_session_active());
}

}  // namespace
}  // namespace qv::support_desk
