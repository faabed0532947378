// Choosing the model folder: the folder rule, the write test, the swap of
// model-path.json through its pending and previous files, and the folder in
// effect.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "memory_engine/memory_support.hpp"
#include "memory_engine/model_path.hpp"
#include "platform/process_info.hpp"

namespace qv::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The answer when no server is running; the other text is kSavedWhileRunning.
const std::string kSaved =
    "Model folder saved. QV will use it when starting Ollama. Existing model files were not moved.";

// Names the three files of the swap inside the engine folder of the private home, so tests can
// plant or inspect each stage.
class ModelFolder : public MemoryEngineTest {
  protected:
    fs::path setting() const { return engine_dir() / "model-path.json"; }
    fs::path previous() const { return engine_dir() / "model-path.json.previous"; }
    fs::path pending() const { return engine_dir() / "model-path.json.pending"; }
};

TEST_F(ModelFolder, RefusedPathsCreateNothing) {
    const std::string rejected =
        "[memory:service:model_path_invalid] Choose an absolute model-folder path without control "
        "characters.";
    // Covers the empty path, relative paths, Windows forms that are not absolute here, and control
    // characters. The bytes C2 85 are U+0085 in UTF-8, a control character that a check for ASCII
    // controls alone would let through.
    for (std::string path : {"", "models", "./models", "\\models", "C:models", "/srv/a\tb",
                             "/srv/a\nb", "/srv/a\xc2\x85"}) {
        EXPECT_EQ(call_error("set_ollama_models_path", {{"path", path}}), rejected) << path;
    }
    // The path is judged before any folder is made: neither the engine folder nor a "models"
    // folder under the home may appear.
    EXPECT_FALSE(fs::exists(engine_dir()));
    EXPECT_FALSE(fs::exists(home_->path() / "models"));
}

TEST_F(ModelFolder, AFolderThatCannotBeMadeOrWrittenIsRefused) {
    const fs::path file = work_ / "a-file";
    write_file(file, "x");
    const fs::path taken = work_ / "taken";
    fs::create_directories(taken);
    // Occupies the name that the write test uses, which holds the process id. The command runs in
    // this process, so the ids agree. Permission bits would not do here, since root ignores them.
    write_file(taken / (".dravik-write-check-" + std::to_string(platform::current_pid())), "");
    const std::string cannot_create =
        "[memory:service:model_path_unwritable] Cannot create the model folder. Check permissions "
        "and available disk space.";
    const std::string not_writable =
        "[memory:service:model_path_unwritable] The selected model folder is not writable. Choose "
        "another folder.";
    // The first two fail while the folder is being made, because a plain file stands in the way.
    // The last two already exist as folders and fail only at the write test, hence the other text.
    const std::pair<fs::path, std::string> cases[] = {
        {file, cannot_create},
        {file / "below", cannot_create},
        {taken, not_writable},
        // The kernel's process folder takes no new files, even from root.
        {"/proc/self", not_writable},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(call_error("set_ollama_models_path", {{"path", path.string()}}), expected)
            << path;
    EXPECT_FALSE(fs::exists(setting()));
}

TEST_F(ModelFolder, SavingSwapsThroughPendingAndKeepsOnePreviousSetting) {
    const fs::path first = work_ / "first models";
    // On this platform the backslash is an ordinary character of the name, and it shows whether
    // the setting is escaped as JSON.
    const fs::path second = work_ / "second\\models";
    auto one = call("set_ollama_models_path", {{"path", first.string()}});
    ASSERT_TRUE(one.ok) << one.value;
    EXPECT_EQ(one.value, json(kSaved));
    EXPECT_TRUE(fs::is_directory(first));
    EXPECT_EQ(read_file(setting()), json(first.string()).dump());
    // The first save has no older setting to keep.
    EXPECT_FALSE(fs::exists(previous()));
    EXPECT_FALSE(fs::exists(pending()));
    // The write test leaves nothing behind.
    EXPECT_TRUE(fs::is_empty(first));

    ASSERT_TRUE(call("set_ollama_models_path", {{"path", second.string()}}).ok);
    // The folder name has one backslash, JSON writes it as two, and the literal here needs four to
    // spell those two.
    EXPECT_EQ(read_file(setting()), "\"" + (work_ / "second\\\\models").string() + "\"");
    EXPECT_EQ(read_file(previous()), json(first.string()).dump());
    EXPECT_FALSE(fs::exists(pending()));
    EXPECT_EQ(call("get_ollama_models_path").value, json(second.string()));
}

TEST_F(ModelFolder, SavingWhileAServerAnswersSaysItWasLeftRunning) {
    // Must be up before the command runs, since the answer depends on whether something replies on
    // the port at that time.
    FakeOllamaServer server(port_);
    ASSERT_TRUE(server.ready());
    auto r = call("set_ollama_models_path", {{"path", (work_ / "m").string()}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, json(std::string(memory_engine::kSavedWhileRunning)));
}

TEST_F(ModelFolder, AFullDiskWhileWritingThePendingFileLeavesTheSettingAsItWas) {
    fs::create_directories(engine_dir());
    write_file(setting(), "\"/srv/old\"");
    // Each write to /dev/full fails for lack of space. With the link in the pending file's place,
    // the new content hits that error while the real setting is a separate file.
    fs::create_symlink("/dev/full", pending());
    EXPECT_EQ(call_error("set_ollama_models_path", {{"path", (work_ / "m").string()}}),
              "[memory:service:disk_full] There is not enough disk space for local memory setup. "
              "Free space on your user/model drive and retry; existing models are preserved.");
    EXPECT_EQ(read_file(setting()), "\"/srv/old\"");
    // The old setting moves aside only after the pending file is written, so a failed write leaves
    // no previous file.
    EXPECT_FALSE(fs::exists(previous()));
}

TEST_F(ModelFolder, ReadingTheSettingChecksItsJsonAndItsFolder) {
    const std::string bad_file =
        "[memory:service:model_path_invalid] The saved model-folder configuration is invalid. "
        "Choose the model folder again in Settings.";
    const std::string not_absolute =
        "[memory:service:model_path_invalid] The saved model folder must be an absolute folder "
        "path. Choose it again in Settings.";
    struct Case {
        std::string content;
        std::string error;  // empty: read as `folder`
        std::string folder;
    };
    const Case cases[] = {
        {"42", bad_file, ""},
        {"{\"path\":\"/srv\"}", bad_file, ""},
        {"\"/srv/m\" trailing", bad_file, ""},
        {"", bad_file, ""},
        {"\"models\"", not_absolute, ""},
        {"\"/srv/a\\u0007b\"", not_absolute, ""},
        {"  \"/srv/m\"\n", "", "/srv/m"},
        {"\" /srv/space\"", not_absolute, ""},
    };
    fs::create_directories(engine_dir());
    for (const auto& c : cases) {
        write_file(setting(), c.content);
        // Calls the reader directly, because get_ollama_models_path falls back on a bad setting
        // and would hide these errors.
        auto r = memory_engine::read_model_path_setting(engine_dir());
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << c.content << ": " << r.error();
            EXPECT_EQ(r->value_or(""), c.folder);
        } else {
            ASSERT_FALSE(r.ok()) << c.content;
            EXPECT_EQ(r.error(), c.error) << c.content;
        }
    }
    fs::remove(setting());
    auto none = memory_engine::read_model_path_setting(engine_dir());
    ASSERT_TRUE(none.ok());
    // A missing file is a success without a value, which callers can tell from a damaged one.
    EXPECT_FALSE(none->has_value());
    // A folder in the file's place cannot be read as a file, even by root, and gives the
    // unreadable error instead of the invalid one.
    fs::create_directory(setting());
    auto unreadable = memory_engine::read_model_path_setting(engine_dir());
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(
        unreadable.error(),
        "[memory:service:model_path_unreadable] Cannot read the configured model folder. Set a "
        "valid model folder in Settings, then retry.");
}

TEST_F(ModelFolder, TheFolderInEffectFallsBackToTheEnvironmentThenTheDefault) {
    const std::string fallback = (home_->path() / ".ollama/models").string();
    struct Case {
        std::optional<std::string> setting;  // file content
        std::optional<std::string> env;
        std::string expected;
    };
    // A good saved folder wins over the environment. A bad one is passed over without an error:
    // "relative" gives /srv/env, and "not json" with no variable gives the default. A blank
    // variable or one that is not UTF-8 counts as unset, but " /srv/m " comes back with its
    // spaces.
    const Case cases[] = {
        {std::nullopt, std::nullopt, fallback}, {"\"/srv/saved\"", "/srv/env", "/srv/saved"},
        {"not json", std::nullopt, fallback},   {"\"relative\"", "/srv/env", "/srv/env"},
        {std::nullopt, "   ", fallback},        {std::nullopt, " /srv/m ", " /srv/m "},
        {std::nullopt, "\xff\xfe", fallback},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        // Clears the file of the case before, which would otherwise decide the cases that have no
        // setting.
        fs::remove_all(engine_dir(), ec);
        if (c.setting) {
            fs::create_directories(engine_dir());
            write_file(setting(), *c.setting);
        }
        if (c.env)
            env_.set("OLLAMA_MODELS", *c.env);
        else
            env_.unset("OLLAMA_MODELS");
        auto r = call("get_ollama_models_path");
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.value, json(c.expected))
            << c.setting.value_or("<none>") << " / " << c.env.value_or("<unset>");
    }
}

}  // namespace
}  // namespace qv::testing
