// The speech model download against a loopback HTTPS hub with a test CA.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/env.hpp"
#include "util/http_client.hpp"
#include "voice/model_download.hpp"
#include "voice/model_paths.hpp"
#include "tools/support/test_tls.hpp"
#include "voice/voice_support.hpp"

namespace qv::voice {
namespace {

namespace fs = std::filesystem;
using testing::FakeHub;
using testing::TempHome;

// The two size limits the downloader itself uses, 50 MiB and 600 MiB, so the edge cases below
// (kMin, kMin - 1, kMax + 1) move with them.
constexpr std::size_t kMin = kModelMinBytes;
constexpr std::size_t kMax = kModelMaxBytes;

// A hub route described by one key, "generate": the hub makes a body of that many bytes itself.
// The inner braces hold a string and a value, which the JSON library reads as an object member and
// not as a list.
nlohmann::json generated(std::size_t size) { return {{"generate", size}}; }

TEST(ModelPaths, MainModelLivesInTheHomeModelFolder) {
    TempHome home;
    const fs::path p = speech_model_path();
    EXPECT_EQ(p, home.path() / "Tovinreach" / "models" / "ggml-small.en.bin");
    EXPECT_TRUE(fs::is_directory(p.parent_path()));
}

// Covers both outcomes of find_speech_model: an error when neither file is on disk, then the base
// model once it lies in the same folder as the main one.
TEST(ModelPaths, FallbackModelIsTheBaseModelBesideIt) {
    TempHome home;
    const fs::path main = speech_model_path();
    auto none = find_speech_model(main);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "No Whisper model available — download failed and no fallback on disk");

    // 3 * 1048576 + 600000 is 3745728 bytes, about 3.57 MiB. The console line must say 4 MB, so
    // the size is rounded to the nearest whole number; cutting off the fraction would give 3.
    testing::write_file(main.parent_path() / "ggml-base.en.bin", std::string(3 * 1048576 + 600000, 'x'));
    ::testing::internal::CaptureStdout();
    auto found = find_speech_model(main);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "✅ Using fallback base.en model (4 MB)\n");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, main.parent_path() / "ggml-base.en.bin");
}

TEST(ModelDownload, PresentModelIsUsedWithoutTheNetwork) {
    TempHome home;
    testing::write_file(testing::model_folder(home) / "ggml-small.en.bin", "already here");
    // No source is configured at all: the file alone answers.
    auto p = ensure_speech_model();
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(*p, speech_model_path());
}

// The three rows fix the order of the checks. The first lacks both values and is told about the
// address, the second has an address but no digest, and the third has a digest of six digits
// instead of 64. Each is refused with no file at the model path.
TEST(ModelDownload, RefusedUntilAddressAndDigestAreSet) {
    TempHome home;
    struct Case {
        std::string url, sha, error;
    };
    const std::vector<Case> cases = {
        {"", "",
         "Speech recognition is not set up on this computer: it has no address to download its "
         "speech model (ggml-small.en.bin) from"},
        {"https://localhost:1/ggml-small.en.bin", "",
         "Speech recognition is not set up on this computer: its speech model (ggml-small.en.bin) "
         "has no SHA-256 to be checked against, and it is never downloaded unchecked"},
        {"https://localhost:1/ggml-small.en.bin", "abc123",
         "The SHA-256 of the speech model set on this computer is not 64 hexadecimal digits"},
    };
    for (const auto& c : cases) {
        testing::set_model_source(home, c.url, c.sha);
        auto p = ensure_speech_model();
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error(), c.error);
        EXPECT_FALSE(fs::exists(speech_model_path()));
    }
}

TEST(ModelDownload, CheckedDownloadIsRenamedIntoPlace) {
    TempHome home;
    // The smallest body that counts as complete; the digest in upper case.
    FakeHub hub(nlohmann::json{{"/ggml-small.en.bin", generated(kMin)}});
    std::string sha = testing::generated_body_sha256(kMin);
    // The cast to unsigned char is there because std::toupper is undefined for negative values
    // other than EOF, and plain char may be signed. The upper-case digest must still match, so the
    // comparison cannot depend on letter case.
    for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    testing::set_model_source(home, hub.url("/ggml-small.en.bin"), sha);
    auto p = ensure_speech_model();
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(*p, speech_model_path());
    EXPECT_EQ(fs::file_size(*p), kMin);
    EXPECT_EQ(testing::leftover_part_files(home), 0);
    // One request for the whole download: no separate request to learn the size and no second
    // attempt.
    EXPECT_EQ(hub.requests(), 1);
}

// Each row makes one check refuse the download, and all share the same ending: an error, no file
// at the model path and no part file.
TEST(ModelDownload, FailuresLeaveNoModelAndNoPartFile) {
    struct Case {
        std::string name;
        nlohmann::json route;
        std::size_t digest_of;  // size of the generated body the digest is taken from
        // Only the beginning is compared, as the rest of some messages varies, such as the digest
        // that was computed or the reason a transfer broke off.
        std::string error_start;
    };
    // In the two size rows the digest belongs to the very body sent, so only the size can be the
    // reason for the refusal. The wrong digest row turns this round: kMin bytes are large enough,
    // but the digest is that of kMin + 1 bytes. The cut row stops 4096 bytes past the minimum out
    // of 2 * kMin, so a check of the minimum alone would let it through; the broken transfer
    // itself has to be noticed.
    const std::vector<Case> cases = {
        {"404", {{"status", 404}, {"body", "gone"}}, kMin, "Speech model download failed: HTTP 404 Not Found"},
        {"below 50 MiB", generated(kMin - 1), kMin - 1, "Speech model download was incomplete"},
        // Streamed from a generator: never held whole in memory on either side.
        {"over 600 MiB", generated(kMax + 1), kMax + 1, "Speech model download exceeded its size limit"},
        {"wrong digest", generated(kMin), kMin + 1, "The downloaded speech model's SHA-256 is "},
        {"cut halfway", {{"generate", 2 * kMin}, {"cut_after", kMin + 4096}}, 2 * kMin,
         "Speech model download failed: "},
    };
    for (const auto& c : cases) {
        // A new home and hub for each row, so a file left by one case cannot be counted against
        // the next.
        TempHome home;
        FakeHub hub(nlohmann::json{{"/m.bin", c.route}});
        testing::set_model_source(home, hub.url("/m.bin"), testing::generated_body_sha256(c.digest_of));
        auto p = ensure_speech_model();
        ASSERT_FALSE(p) << c.name;
        // rfind with position 0 looks at the start of the string only, which makes this a test for
        // a prefix.
        EXPECT_EQ(p.error().rfind(c.error_start, 0), 0u) << c.name << ": " << p.error();
        EXPECT_FALSE(fs::exists(speech_model_path())) << c.name;
        EXPECT_EQ(testing::leftover_part_files(home), 0) << c.name;
    }
}

// Whichever caller comes second must wait for the first or find its finished file. Both orders end
// in the same path and a single request, so the test does not depend on how the threads are
// scheduled.
TEST(ModelDownload, TwoCallersTogetherDownloadOnce) {
    TempHome home;
    FakeHub hub(nlohmann::json{{"/m.bin", generated(kMin)}});
    testing::set_model_source(home, hub.url("/m.bin"), testing::generated_body_sha256(kMin));
    // std::launch::async forces a thread for each call. With the default policy the call may be
    // put off until get(), and the two would then run one after the other.
    auto a = std::async(std::launch::async, [] { return ensure_speech_model(); });
    auto b = std::async(std::launch::async, [] { return ensure_speech_model(); });
    auto ra = a.get();
    auto rb = b.get();
    ASSERT_TRUE(ra) << ra.error();
    ASSERT_TRUE(rb) << rb.error();
    EXPECT_EQ(*ra, *rb);
    EXPECT_EQ(hub.requests(), 1);
}

// Here download_speech_model returns the body in memory and store_speech_model checks and places
// it, two steps that ensure_speech_model covers in one call.
TEST(ModelDownload, WholeBodyPathRefusesErrorsAndStoresThroughTheSameChecks) {
    TempHome home;
    FakeHub hub(nlohmann::json{{"/m.bin", generated(kMin)}, {"/missing", {{"status", 503}, {"body", "busy"}}}});
    testing::set_model_source(home, hub.url("/missing"), testing::generated_body_sha256(kMin));
    auto source = speech_model_source();
    ASSERT_TRUE(source) << source.error();
    auto client = speech_model_client(*source);
    ASSERT_TRUE(client);

    auto failed = download_speech_model(*client, *source);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Speech model download failed: HTTP 503 Service Unavailable");

    // Only the address changes. The digest in the source is already that of the kMin body, and the
    // same client serves both requests.
    source->url = hub.url("/m.bin");
    auto body = download_speech_model(*client, *source);
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(body->size(), kMin);
    // A cut copy is refused and leaves nothing; the whole one goes into place.
    auto cut = store_speech_model(std::string_view(*body).substr(0, kMin / 2), *source);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), "Speech model download was incomplete");
    EXPECT_FALSE(fs::exists(speech_model_path()));
    // The same source is used again after the refusal, so a refused body must not stand in the way
    // of a good one.
    auto stored = store_speech_model(*body, *source);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(fs::file_size(*stored), kMin);
    EXPECT_EQ(testing::leftover_part_files(home), 0);
}

TEST(HttpClientTimeouts, IdleTransferEndsWhileASlowOneGoesOn) {
    // A body that stops arriving is ended by the idle limit, not by a limit
    // on the whole transfer.
    FakeHub hub(nlohmann::json{{"/stall", {{"stall_body", true}, {"body", "partial"}}}});
    http::ClientOptions o;
    // The hub's certificate comes from the test CA, so the client has to be given that CA before
    // it can accept the connection.
    o.ca_file = testing::test_tls().ca_cert.string();
    // Ten seconds to connect is far above the 500 ms idle limit, so the 500 milliseconds named in
    // the error can only come from the idle limit.
    o.connect_timeout = std::chrono::seconds(10);
    o.idle_timeout = std::chrono::milliseconds(500);
    auto client = http::Client::create(o);
    ASSERT_TRUE(client);
    std::string got;
    // The receiver gets the body piece by piece and returns true to go on. What arrived before the
    // stall has already been handed over by the time the transfer fails, so a caller has to look
    // at completed before it treats the text as whole.
    auto ex = client->get(hub.url("/stall"), nullptr, [&](std::string_view p) {
        got.append(p);
        return true;
    });
    EXPECT_FALSE(ex.completed);
    EXPECT_TRUE(ex.timed_out);
    EXPECT_EQ(ex.error, "operation timed out: nothing arrived for 500 milliseconds");
    EXPECT_EQ(got, "partial");
}

}  // namespace
}  // namespace qv::voice
