// A writer killed at any moment leaves config.json whole: the old document or
// the new one, never a mix and never nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "settings/settings_support.hpp"

namespace qv::settings {
namespace {

namespace fs = std::filesystem;

TEST(SettingsCrash, KilledWriterLeavesAWholeDocument) {
    testing::TempHome home;
    const fs::path file = home.data_dir() / "config.json";
    // The fixed seed gives the same sequence of pauses in each run, though where a kill lands
    // still depends on scheduling.
    std::mt19937 rng(20240601);
    std::uniform_int_distribution<int> pause_us(0, 30000);
    constexpr int kRounds = 40;
    int saw_generation[2] = {0, 0};
    for (int round = 0; round < kRounds; ++round) {
        platform::SpawnOptions options;
        options.program = QV_SETTINGS_WRITER;
        options.args = {"loop"};
        options.env = platform::current_environment();
        // Points the child at the temporary home, so it writes the very file that is read below.
        platform::env_set(options.env, "HOME", home.path().string());
        options.std_out = platform::Stdio::pipe();
        options.std_err = platform::Stdio::inherit();
        auto child = platform::spawn(options);
        ASSERT_TRUE(child) << child.error();
        // Waiting for this line keeps the writer's start-up time out of the random pause, which
        // spans 0 to 30 ms.
        auto ready = child->std_out().read_line(platform::deadline_after(std::chrono::seconds(60)));
        ASSERT_TRUE(ready && ready->data == "ready\n") << "writer did not start";
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
        ASSERT_TRUE(child->kill());
        auto status = child->wait();
        ASSERT_TRUE(status);
        // Signal 9 cannot be caught, so the writer had no chance to finish or tidy up. Any other
        // ending means the round tested nothing.
        ASSERT_EQ(status->signal, 9) << "the writer ended by itself: " << status->code;

        auto text = testing::read_file(file);
        // With exceptions off, bad text gives a discarded value, so the failure can print the
        // round and the text.
        auto v = nlohmann::json::parse(text, nullptr, false);
        ASSERT_FALSE(v.is_discarded()) << "round " << round << ": not JSON:\n" << text;
        ASSERT_TRUE(v.is_object());
        int g = v.value("generation", -1);
        ASSERT_TRUE(g == 0 || g == 1) << text;
        // Generation 0 carries 200 times 'a' and generation 1 carries 250 times 'b', so a mix of
        // the two documents shows in length or letters.
        EXPECT_EQ(v["padding"], std::string(200 + g * 50, static_cast<char>('a' + g)))
            << "round " << round;
        EXPECT_EQ(v["aiName"], "writer");
        ++saw_generation[g];
    }
    // Kills landed at different points of the cycle.
    EXPECT_GT(saw_generation[0], 0);
    EXPECT_GT(saw_generation[1], 0);
}

}  // namespace
}  // namespace qv::settings
