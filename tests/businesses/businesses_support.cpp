/*
 * Runs business commands through the shared command table and turns their answers into plain
 * values for the tests. The constructor stops the module's clock and the destructor lets it go
 * again, so times written to files can be compared as exact text. The three answer helpers build
 * on call_command: they report an unknown command or the wrong outcome as a test failure and still
 * return something to compare.
 */
#include "businesses/businesses_support.hpp"

#include "businesses/registry.hpp"

namespace qv::businesses::test {

BusinessesTest::BusinessesTest() {
    stop_clock_at(kFixedMs);
}

BusinessesTest::~BusinessesTest() {
    // The clock belongs to the module and outlives the fixture, so a stopped one would leak into
    // later tests.
    set_clock_for_tests(std::nullopt);
}

void BusinessesTest::stop_clock_at(std::int64_t ms) {
    set_clock_for_tests(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
}

Json BusinessesTest::value_of(const std::string& name, const Json& args) {
    bool routed = false;
    auto r = qv::testing::call_command(router::command_table(), name, args, &routed);
    EXPECT_TRUE(routed) << name;
    EXPECT_TRUE(r.ok) << name << ": " << r.value.dump();
    return r.value;
}

std::string BusinessesTest::text_of(const std::string& name, const Json& args) {
    Json v = value_of(name, args);
    // get<std::string>() throws on another type; report the answer and return an empty text
    // instead.
    if (!v.is_string()) {
        ADD_FAILURE() << name << " answered " << v.dump();
        return {};
    }
    return v.get<std::string>();
}

std::string BusinessesTest::error_of(const std::string& name, const Json& args) {
    bool routed = false;
    auto r = qv::testing::call_command(router::command_table(), name, args, &routed);
    EXPECT_TRUE(routed) << name;
    EXPECT_FALSE(r.ok) << name << " succeeded with " << r.value.dump();
    // An error that is not a string is returned as its JSON text, so the comparison in the test
    // shows it.
    return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
}

std::set<std::string> BusinessesTest::tree() const {
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(home_.path())) {
        // A writer's lock file is how it waits for other processes, not data.
        if (e.path().extension() == ".lock") continue;
        out.insert(fs::relative(e.path(), home_.path()).string());
    }
    return out;
}

}  // namespace qv::businesses::test
