// Premium voices through the real bundle's bridge, started by the core as
// it runs, against the fake speech services on loopback: the audio of the
// service, or the bridge's sentence naming what is missing on the console
// and the fallback voice.
#include <gtest/gtest.h>

#include "backend/bridge.hpp"
#include "settings/skill_credentials.hpp"
#include "tools/support/node_fake.hpp"
#include "voice/speech_support.hpp"
#include "voice/speech_synthesis.hpp"

namespace qv::voice {
namespace {
namespace fs = std::filesystem;

// Runs three set-ups through a bridge started anew for each: no address, no key, and both present.
// The first two must name what is missing and fall back to the ordinary voice, while the last must
// deliver the service's own audio.
TEST(PremiumBridge, TheRealBridgeSpeaksFromTheServiceOrNamesWhatIsMissing) {
    testing::SpeechSandbox box;
    testing::BackendTree tree(testing::real_bundle_dir());
    // The service is started with the key it is to be called with and the clip it is to answer
    // with. It serves all three cases; only the bridge is restarted.
    testing::NodeFake services(
        {(std::string(QV_SOURCE_DIR) + "/tests/tools/fake_speech_services.js"), "--eleven-key", "el-e2e-key",
         "--audio", testing::long_mp3().string()},
        "speech services");
    ASSERT_TRUE(services.error().empty()) << services.error();
    const std::string address = services.base_url();
    const fs::path audio = box.speech_folder() / "premium.mp3";
    fs::create_directories(box.speech_folder());
    // One port is used for every pass, so each bridge has to be stopped before the next one
    // starts.
    const std::uint16_t port = testing::free_port();

    struct Case {
        std::optional<std::string> address;
        std::optional<std::string> key;
        std::string sentence;  // empty: the service's audio
    };
    const std::vector<Case> cases = {
        {std::nullopt, "el-e2e-key",
         "ElevenLabs speech is not set up on this computer: it has no address for the service"},
        {address, std::nullopt,
         "ElevenLabs speech needs its API key to be set; store it in Settings → Connected "
         "services → ElevenLabs voices"},
        {address, "el-e2e-key", ""},
    };
    std::size_t fallbacks = 0;
    for (const auto& c : cases) {
        box.env().set("DRAVIK_ELEVENLABS_API_URL", c.address);
        // A missing key is saved as an empty string, which replaces the key stored by the case
        // before. The second case relies on this: without the overwrite it would still find the
        // key of the first.
        ASSERT_TRUE(
            settings::save_skill_credentials("ELEVENLABS_API_KEY", c.key.value_or(""), std::nullopt)
                .ok());
        const fs::path log = box.home().data_dir() / "bridge.log";
        auto started = bridge::start_bridge_process(port);
        ASSERT_TRUE(started.ok()) << started.error();
        ASSERT_TRUE(testing::eventually([&] {
            return testing::read_file(log).find("listening") != std::string::npos;
        })) << testing::read_file(log);

        ::testing::internal::CaptureStdout();
        const bool made = synthesize_speech("Hello there", "eleven:Rachel", audio);
        const std::string out = ::testing::internal::GetCapturedStdout();
        // Stopped before the assertion below, because a failed ASSERT returns from the test at
        // once and would skip this call.
        bridge::stop_bridge_process();
        // True in all three cases, since the fallback voice counts as success too. Which voice
        // spoke is told by the console text and the audio.
        ASSERT_TRUE(made) << out;
        if (c.sentence.empty()) {
            // Comparing the bytes shows that the service's clip reaches the file unchanged.
            EXPECT_EQ(testing::read_file(audio), testing::read_file(testing::long_mp3()));
            EXPECT_NE(out.find("✅ Premium TTS audio received ("), std::string::npos) << out;
        } else {
            ++fallbacks;
            // The three console lines are searched for as one string, so they must follow each
            // other directly: the status, the bridge's sentence, then the change to the fallback.
            EXPECT_NE(
                out.find(
                    "⚠️ Premium TTS request failed (503 Service Unavailable)\n⚠️ Premium "
                    "TTS: " +
                    c.sentence + "\n🔄 Premium TTS failed"),
                std::string::npos)
                << out;
        }
        EXPECT_EQ(out.find("el-e2e-key"), std::string::npos) << out;
        EXPECT_EQ(testing::read_file(log).find("el-e2e-key"), std::string::npos);
    }
    // The ordinary synthesiser runs once for each fallback, twice in all, and never for the case
    // that got premium audio. The argument after --voice shows that the fallback has its own voice
    // and does not pass on the premium one.
    auto runs = box.edge_runs();
    ASSERT_EQ(runs.size(), fallbacks);
    for (const auto& r : runs) EXPECT_EQ(r[1], "en-US-ChristopherNeural");
}

}  // namespace
}  // namespace qv::voice
