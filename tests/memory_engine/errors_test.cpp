// The memory error texts against the table the page reads, and the pure
// helpers under the commands: names, sizes, exit codes, the folder rule and
// the setup lock.
#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "memory_engine/local_server.hpp"
#include "memory_engine/memory_error.hpp"
#include "memory_engine/model_ops.hpp"
#include "memory_engine/model_path.hpp"

namespace qv::memory_engine {
namespace {

using nlohmann::json;

// One table row: the first three fields are the arguments of memory_error_text in order, the last
// is the whole sentence. Rows are filled by position, so reordering the fields would silently swap
// strings of the same type.
struct TextCase {
    std::string area, code, message, expected;
};

// The expected sentences are written out in full instead of being joined from the constants, so a
// change to the bracketed prefix or to a message constant shows up here. The shape is
// `[memory:area:code] message`: area `model` with code `worker_failed` gives
// `[memory:model:worker_failed] ` and then the text. One code may carry several messages, which is
// why `invalid_response` and `model_path_unwritable` have more than one row.
TEST(MemoryErrorText, EveryAreaCodeAndMessageReadsAsThePageExpects) {
    // Row order matters: the last check of this test picks the process_exited row by its index, 13
    // counting from zero. A row inserted above it moves that index, so add new rows below it or
    // adjust the number.
    const TextCase cases[] = {
        {"service", "http_client", std::string(msg::kHttpClient),
         "[memory:service:http_client] Cannot initialize local memory connection."},
        {"service", "unreachable", std::string(msg::kUnreachable),
         "[memory:service:unreachable] Ollama is not responding on local port 11434. Retry memory "
         "setup."},
        {"service", "api_status", std::string(msg::kApiStatus),
         "[memory:service:api_status] Local port 11434 did not return a working Ollama API."},
        {"service", "invalid_response", std::string(msg::kInvalidData),
         "[memory:service:invalid_response] The local memory service returned invalid data."},
        {"service", "invalid_response", std::string(msg::kNotCompatible),
         "[memory:service:invalid_response] Port 11434 is not a compatible Ollama service."},
        {"service", "setup_lock", std::string(msg::kSetupLockStart),
         "[memory:service:setup_lock] Memory setup was interrupted. Retry setup."},
        {"service", "setup_lock", std::string(msg::kSetupLockFolder),
         "[memory:service:setup_lock] Memory configuration was interrupted. Retry."},
        {"service", "not_installed", std::string(msg::kNotInstalled),
         "[memory:service:not_installed] No working Ollama installation was found. Retry memory "
         "setup to install it."},
        {"service", "log_unwritable", std::string(msg::kLogFolder),
         "[memory:service:log_unwritable] Cannot create the local memory log folder. Check "
         "permissions."},
        {"service", "log_unwritable", std::string(msg::kLogFile),
         "[memory:service:log_unwritable] Cannot write the local memory service log. Check "
         "permissions."},
        {"service", "log_unwritable", std::string(msg::kLogHandle),
         "[memory:service:log_unwritable] Cannot initialize memory diagnostics."},
        {"service", "spawn_failed", msg::spawn_failed("NotFound"),
         "[memory:service:spawn_failed] Cannot start Ollama (NotFound). Check operating-system "
         "permissions or reinstall Ollama."},
        {"service", "startup_timeout", std::string(msg::kStartupTimeout),
         "[memory:service:startup_timeout] Ollama did not become ready within 45 seconds. Inspect "
         "the local Ollama server.log, check port 11434, and retry."},
        {"service", "process_exited", msg::process_exited(1),
         "[memory:service:process_exited] Ollama exited during startup (exit code: 1). Inspect the "
         "local Ollama server.log; check port 11434 and operating-system support, then retry."},
        {"service", "model_path_unreadable", std::string(msg::kModelPathUnreadable),
         "[memory:service:model_path_unreadable] Cannot read the configured model folder. Set a "
         "valid model folder in Settings, then retry."},
        {"service", "model_path_invalid", std::string(msg::kModelPathBadFile),
         "[memory:service:model_path_invalid] The saved model-folder configuration is invalid. "
         "Choose the model folder again in Settings."},
        {"service", "model_path_invalid", std::string(msg::kModelPathNotAbsolute),
         "[memory:service:model_path_invalid] The saved model folder must be an absolute folder "
         "path. Choose it again in Settings."},
        {"service", "model_path_invalid", std::string(msg::kModelPathRejected),
         "[memory:service:model_path_invalid] Choose an absolute model-folder path without control "
         "characters."},
        {"service", "model_path_invalid", std::string(msg::kModelPathEncode),
         "[memory:service:model_path_invalid] Cannot encode the model-folder setting."},
        {"service", "model_path_unwritable", std::string(msg::kModelFolderCreate),
         "[memory:service:model_path_unwritable] Cannot create the model folder. Check permissions "
         "and available disk space."},
        {"service", "model_path_unwritable", std::string(msg::kModelFolderNotWritable),
         "[memory:service:model_path_unwritable] The selected model folder is not writable. Choose "
         "another folder."},
        {"service", "model_path_unwritable", std::string(msg::kEngineFolderCreate),
         "[memory:service:model_path_unwritable] Cannot save the model-folder setting. Check your "
         "user-folder permissions."},
        {"service", "model_path_unwritable", std::string(msg::kPendingWrite),
         "[memory:service:model_path_unwritable] Cannot save the model-folder setting. Check disk "
         "space and permissions."},
        {"service", "model_path_unwritable", std::string(msg::kPreviousRemove),
         "[memory:service:model_path_unwritable] Cannot replace the previous model-folder "
         "setting."},
        {"service", "model_path_unwritable", std::string(msg::kCurrentReplace),
         "[memory:service:model_path_unwritable] Cannot replace the model-folder setting."},
        {"service", "model_path_unwritable", std::string(msg::kActivate),
         "[memory:service:model_path_unwritable] Cannot activate the model-folder setting. "
         "Previous setting was preserved."},
        {"service", "disk_full", std::string(msg::kDiskFull),
         "[memory:service:disk_full] There is not enough disk space for local memory setup. Free "
         "space on your user/model drive and retry; existing models are preserved."},
        {"service", "worker_failed", std::string(msg::kWorkerStart),
         "[memory:service:worker_failed] Memory startup was interrupted. Retry setup."},
        {"service", "worker_failed", std::string(msg::kWorkerFolder),
         "[memory:service:worker_failed] Saving the model folder was interrupted. Retry."},
        {"install", "home_unavailable", std::string(msg::kHomeUnavailable),
         "[memory:install:home_unavailable] Cannot locate your user folder."},
        {"model", "worker_failed", std::string(msg::kWorkerModelCheck),
         "[memory:model:worker_failed] Memory model check was interrupted. Retry setup."},
        {"model", "worker_failed", std::string(msg::kWorkerModelList),
         "[memory:model:worker_failed] Memory model listing was interrupted. Retry setup."},
        {"verify", "embedding_unreachable", std::string(msg::kEmbeddingUnreachable),
         "[memory:verify:embedding_unreachable] The memory model did not answer. Check available "
         "RAM and retry memory setup."},
        {"verify", "embedding_failed", msg::embedding_failed(404),
         "[memory:verify:embedding_failed] Memory embedding test returned HTTP 404. Check model "
         "installation, available memory and Ollama logs, then retry."},
        {"verify", "embedding_invalid", std::string(msg::kEmbeddingNotJson),
         "[memory:verify:embedding_invalid] Memory returned invalid embedding data. Retry model "
         "setup."},
        {"verify", "embedding_invalid", std::string(msg::kEmbeddingInvalid),
         "[memory:verify:embedding_invalid] Memory returned an empty or invalid embedding. Retry "
         "model setup."},
        {"verify", "worker_failed", std::string(msg::kWorkerVerify),
         "[memory:verify:worker_failed] Memory verification was interrupted. Retry setup."},
    };
    // The label printed on failure is only the code, which several rows share; the two compared
    // sentences tell such rows apart.
    for (const auto& c : cases)
        EXPECT_EQ(memory_error_text(c.area, c.code, c.message), c.expected) << c.code;
    // The one-argument form is the process_exited text.
    EXPECT_EQ(memory_error_text(msg::process_exited(1)), cases[13].expected);
}

// The switch of notation falls between 0x7fffffff, printed as 2147483647, and 0x80000000, printed
// in hex. Codes with the top bit set are easier to recognise in hex, as with 0xc0000005, while
// small codes such as 137 stay decimal.
TEST(MemoryErrorText, ExitCodesAreDecimalBelowTwoToTheThirtyFirstAndHexAbove) {
    const std::pair<std::uint32_t, std::string> cases[] = {
        {0, "exit code: 0"},
        {1, "exit code: 1"},
        {137, "exit code: 137"},  // a server ended by SIGKILL: 128 + 9
        {0x7fffffffu, "exit code: 2147483647"},
        {0x80000000u, "exit code: 0x80000000"},
        {0xc0000005u, "exit code: 0xc0000005"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(exit_code_text(code), text);
}

// error_kind_word gets the message text of the error, not its number, so the texts come from
// make_error_code on the running platform instead of being typed in. `executable_format_error` is
// a real system error without a word of its own here and falls back to `Other`.
TEST(MemoryErrorText, SystemErrorsMapToTheirCategoryWord) {
    const std::pair<std::errc, std::string> cases[] = {
        {std::errc::no_such_file_or_directory, "NotFound"},
        {std::errc::permission_denied, "PermissionDenied"},
        {std::errc::invalid_argument, "InvalidInput"},
        {std::errc::executable_format_error, "Other"},
    };
    for (const auto& [code, word] : cases)
        EXPECT_EQ(error_kind_word(std::make_error_code(code).message()), word);
    // Text that belongs to no system error takes the same fallback, so the caller gets a word to
    // put into the spawn_failed sentence.
    EXPECT_EQ(error_kind_word("something else entirely"), "Other");
}

// Only a colon after the last slash counts as a tag. In `registry:5000/m` the colon belongs to the
// port, so the last part `m` has no tag and `:latest` is added, while `qwen2.5:7b` stays as it is.
// Nothing else is altered: capitals and surrounding spaces are kept, and an empty name becomes
// just `:latest`.
TEST(ModelNames, NormalisingAddsTheDefaultTagOnlyWhenTheLastPartHasNone) {
    const std::pair<std::string, std::string> cases[] = {
        {"qwen2.5", "qwen2.5:latest"},
        {"qwen2.5:7b", "qwen2.5:7b"},
        {"library/qwen2.5", "library/qwen2.5:latest"},
        {"registry:5000/m", "registry:5000/m:latest"},
        {"host:5000/name", "host:5000/name:latest"},
        {"Qwen2.5", "Qwen2.5:latest"},
        {" padded ", " padded :latest"},
        {"", ":latest"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_model_name(in), out) << in;
}

// Each input is JSON source that is parsed first, so the row decides the JSON type as well as the
// value. `5.0` and `1e9` parse as floating point and the quoted digits as a string; these, a
// negative number and null all give an empty text. Sizes are divided by 1,000,000,000 and rounded
// to two places: 4661224676 gives 4.66, and 999999999 rounds up to 1.00.
TEST(ModelNames, SizesReadAsDecimalGigabytesOnlyForPlainWholeNumbers) {
    const std::pair<std::string, std::string> cases[] = {
        {"4661224676", "4.66 GB"},
        {"0", "0.00 GB"},
        {"999999999", "1.00 GB"},
        {"274302450", "0.27 GB"},
        {"5.0", ""},
        {"1e9", ""},
        {"-5", ""},
        {"\"4661224676\"", ""},
        {"null", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(model_size_text(json::parse(in)), out) << in;
}

TEST(ModelFolderRule, OnlyAbsolutePathsWithoutControlCharactersPass) {
    // The row with a zero byte passes its length, 8, because building the string from the bare
    // literal would stop at that byte and leave `/srv/a`, which is acceptable. Control characters
    // are judged as code points, not single bytes: c2 80 and c2 9f encode U+0080 and U+009F, the
    // ends of the second control range, while c2 a0 lies just past it and passes, as does the
    // accented letter. `\models` and `C:models` are refused because neither is an absolute path.
    const std::pair<std::string, bool> cases[] = {
        {"/srv/models", true},
        {"/", true},
        {"/home/u/Modèles", true},
        {"", false},
        {"models", false},
        {"./models", false},
        {"\\models", false},
        {"C:models", false},
        {"/srv/mod\tels", false},
        {"/srv/mod\nels", false},
        {std::string("/srv/a\0b", 8), false},
        {"/srv/a\x7f", false},
        {"/srv/a\xc2\x80", false},
        {"/srv/a\xc2\x9f", false},
        {"/srv/a\xc2\xa0", true},  // U+00A0 is no control character
    };
    for (const auto& [in, ok] : cases) EXPECT_EQ(check_model_folder(in), ok) << in;
}

// The vectors differ from a usable one in a single respect each, so a wrong answer points at one
// rule: length, number type, all zeros, or where the vector sits in the reply.
TEST(EmbeddingShape, OnlyAFirstVectorOf768FiniteNumbersNotAllZeroIsUsable) {
    auto vec = [](std::size_t n, double fill) { return json(std::vector<double>(n, fill)); };
    // The only value other than zero is in the last place, index 767, so a zero check that stopped
    // early would wrongly refuse this vector.
    json one_small = vec(768, 0);
    one_small[767] = 0.001;
    // One string among 767 numbers spoils the vector, even though its text looks like a number.
    json with_text = vec(768, 1);
    with_text[3] = "1";
    // Whole numbers are as good as fractions, and only the first vector counts: a second one of
    // length 3 does no harm. Lengths 767 and 769 frame the required 768. The last rows get the
    // shape wrong: an empty list, the singular key `embedding`, a flat list whose first element is
    // a number and not a vector, and a reply that is an array instead of an object.
    const std::pair<json, bool> cases[] = {
        {{{"embeddings", {one_small}}}, true},
        {{{"embeddings", {json(std::vector<int>(768, 2))}}}, true},
        {{{"embeddings", {vec(768, 1), vec(3, 0)}}}, true},
        {{{"embeddings", {vec(768, 0)}}}, false},
        {{{"embeddings", {vec(767, 1)}}}, false},
        {{{"embeddings", {vec(769, 1)}}}, false},
        {{{"embeddings", {with_text}}}, false},
        {{{"embeddings", json::array()}}, false},
        {{{"embedding", vec(768, 1)}}, false},
        {{{"embeddings", vec(768, 1)}}, false},
        {json::array(), false},
    };
    // The reply is cut to 60 characters in the failure message, as a full one would print hundreds
    // of numbers.
    for (const auto& [reply, usable] : cases)
        EXPECT_EQ(embedding_reply_usable(reply), usable) << reply.dump().substr(0, 60);
}

// The poisoning lasts for the process's life, so it happens in a child
// process of its own.
void poison_then_check_every_holder() {
    // Each check below ends the process with its own exit code, 10 to 14, because the parent sees
    // only how the child ended. Code 0 means that all of them held.
    auto& lock = memory_setup_lock();
    // The return type has to be spelled out: a body that only throws would be deduced as void and
    // could not be stored in this std::function.
    std::function<Result<std::string>()> faulty = []() -> Result<std::string> {
        throw std::runtime_error("boom");
    };
    // The lock has to note the fault and still let the exception through. Were it swallowed or
    // turned into an error result, the next line would run and end the child with 10.
    try {
        (void)lock.run<std::string>("service", msg::kSetupLockStart, faulty);
        std::exit(10);  // the fault must reach the caller
    } catch (const std::runtime_error&) {
    }
    if (!lock.poisoned()) std::exit(11);
    // Set by the step if it is ever entered. It is read only at the very end, so one flag covers
    // both refused holders.
    bool ran = false;
    std::function<Result<std::string>()> step = [&]() -> Result<std::string> {
        ran = true;
        return std::string("done");
    };
    // Both holders pass the same message constant, so the two sentences differ only in the area,
    // which shows that the refusal is built from the arguments of the present caller and not from
    // those of the holder that failed.
    const std::pair<std::string, std::string> holders[] = {
        {"service", "[memory:service:setup_lock] Memory setup was interrupted. Retry setup."},
        {"install", "[memory:install:setup_lock] Memory setup was interrupted. Retry setup."},
    };
    for (const auto& [area, text] : holders) {
        auto r = lock.run<std::string>(area, msg::kSetupLockStart, step);
        if (r.ok() || r.error() != text) std::exit(12);
    }
    // The path is absolute and has no control characters, so the folder rule has no reason to
    // refuse it. The expected sentence is the lock's folder text, which shows that saving the
    // model folder takes the same lock and is refused as well.
    auto saved = set_ollama_models_path("/tmp/qv-never-created-models");
    if (saved.ok() ||
        saved.error() != "[memory:service:setup_lock] Memory configuration was interrupted. Retry.")
        std::exit(13);
    std::exit(ran ? 14 : 0);
}

// The `threadsafe` style runs the test program afresh for the child instead of just forking it.
// The poisoned lock ends with the child, so the parent's lock stays usable for the other tests in
// this process. The empty pattern accepts any error output; only exit code 0 is demanded.
TEST(SetupLockPoisoning, AFaultWhileHoldingItRefusesEveryLaterHolderWithItsOwnText) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(poison_then_check_every_holder(), ::testing::ExitedWithCode(0), "");
}

// Four threads go through the lock with the same step. `inside` counts the holders at work and
// `most` keeps the highest count seen. If two overlapped, the second would get 2 from the
// increment and the final check would fail.
TEST(SetupLock, HoldersRunOneAtATime) {
    auto& lock = memory_setup_lock();
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::function<Result<int>()> step = [&]() -> Result<int> {
        const int now = ++inside;
        most = std::max(most.load(), now);
        // Holding the lock for 20 ms gives the other threads time to arrive, so missing exclusion
        // would show as an overlap instead of passing by luck.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --inside;
        return 1;
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back(
            [&] { EXPECT_TRUE(lock.run<int>("service", msg::kSetupLockStart, step).ok()); });
    // The threads use the local counters and the step by reference, so they must all have ended
    // before the result is read and the locals go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(most.load(), 1);
}

}  // namespace
}  // namespace qv::memory_engine
