// The folder commands and the openers through the real command table, on
// test folders, with a fake opener first on PATH and a fake file manager on
// a private session bus.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "dialogs/dialogs.hpp"
#include "platform/process.hpp"
#include "terminal/terminal_support.hpp"
#include "terminal/workspace_folders.hpp"
#include "tools/support/fake_reply.hpp"

namespace qv::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits (bounded) until the file holds at least `lines` lines; its lines.
std::vector<std::string> wait_lines(const fs::path& file, std::size_t lines) {
    // The log is written by another process, so its lines may come some time after the command has
    // answered. On a timeout the lines read so far are returned, and the caller's comparison then
    // shows what is absent.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::vector<std::string> out;
    for (;;) {
        // Each round reads the file again from its start, so the lines of the last round must go
        // or they would count twice. A file that does not exist yet reads as no lines.
        out.clear();
        std::ifstream in(file);
        for (std::string l; std::getline(in, l);) out.push_back(l);
        if (out.size() >= lines || std::chrono::steady_clock::now() >= deadline) return out;
        std::this_thread::sleep_for(10ms);
    }
}

// Gives each test a temporary workspace and an environment in which openers and the session bus
// lead to test doubles. Tests call commands by name through ok() or failure(), then look at the
// disk or at the opener's log.
class FoldersTest : public TerminalFixture {
  protected:
    FoldersTest() {
        // The fake opener's folder goes first so that it wins the lookup. The old PATH stays
        // behind it because the session bus test still has to find dbus-daemon there.
        env_.set("PATH", std::string((std::string(QV_SOURCE_DIR) + "/tests/tools/fake-bin:")) + platform::get_env("PATH").value_or(""));
        env_.set("FAKE_OPEN_LOG", open_log_.string());
        // No file manager unless a test starts one.
        env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (ws_ / "no-bus").string());
    }

    Json ok(const std::string& name, const Json& args = Json::object()) {
        auto r = call(name, args);
        // The text after << is evaluated only when the expectation fails, so r.error() is not
        // asked of a result that holds a value. EXPECT lets the test go on, with a null value as
        // the answer.
        EXPECT_TRUE(r) << name << ": " << r.error();
        return r ? *r : Json();
    }
    std::string failure(const std::string& name, const Json& args = Json::object()) {
        auto r = call(name, args);
        EXPECT_FALSE(r) << name << " answered " << (r ? r->dump() : "");
        // An unexpected success gives an empty string, so the caller's comparison with a message
        // fails as well.
        return r ? std::string() : r.error();
    }

    // Must stay declared before open_log_, which is built from it. Both are ready when the
    // constructor body runs.
    fs::path ws_ = make_temp_dir("qv-ws-");
    fs::path open_log_ = ws_ / "opened.log";
};

TEST_F(FoldersTest, ListingHoldsRealFoldersWithUsableNamesInByteOrder) {
    // Byte order puts upper case before lower case and the UTF-8 name, which starts with 0xC3,
    // after all the ASCII ones. The hidden .git must be left out.
    for (const char* d : {"Beta", "alpha", "Alpha", ".git", "Zeta", "\xC3\xA9t\xC3\xA9"}) fs::create_directory(ws_ / d);
    // The byte 0xFF cannot occur in UTF-8, so this name could not be given back as a JSON string.
    fs::create_directory(ws_ / "bad\xFFname");
    // A link to a folder is left out even though its target is listed under its own name.
    fs::create_directory_symlink(ws_ / "Beta", ws_ / "link-to-beta");
    fs::create_symlink(ws_ / "missing", ws_ / "dangling");
    write_file(ws_ / "notes.txt", "x");
    EXPECT_EQ(ok("list_project_folders", {{"workspaceDir", ws_.string()}}),
              Json({"Alpha", "Beta", "Zeta", "alpha", "\xC3\xA9t\xC3\xA9"}));
}

TEST_F(FoldersTest, ListingOfNothingIsEmptyAndOfAFileIsAnError) {
    // An empty setting and a folder that is not there both count as having no projects; only a
    // path that exists but cannot be listed as a folder is an error.
    EXPECT_EQ(ok("list_project_folders", {{"workspaceDir", ""}}), Json::array());
    EXPECT_EQ(ok("list_project_folders", {{"workspaceDir", (ws_ / "missing").string()}}), Json::array());
    write_file(ws_ / "file", "x");
    EXPECT_EQ(failure("list_project_folders", {{"workspaceDir", (ws_ / "file").string()}}),
              "Failed to read workspace dir: Not a directory");
}

TEST_F(FoldersTest, ScaffoldWritesTheTemplateAndKeepsAnEditedProfile) {
    const std::string expected =
        "# Acme Business Profile\n\n"
        "This file is automatically injected into every AI conversation so your assistant always knows what "
        "you're working on.\n\n"
        "## About My Business\n\n- \n\n## Goals\n\n- \n\n## Key Details\n\n- \n";
    // Checks the expected text itself before the command runs: 199 bytes of fixed template,
    // including the space after each dash, plus 4 for "Acme".
    ASSERT_EQ(expected.size(), 199u + 4u);
    const fs::path project = ws_ / "Acme";
    EXPECT_EQ(ok("scaffold_project", {{"workspaceDir", ws_.string()}, {"projectName", "Acme"}}), Json(project.string()));
    for (const char* sub : {"notes", "docs", "data"}) EXPECT_TRUE(fs::is_directory(project / sub)) << sub;
    EXPECT_EQ(read_file(project / "business-profile.md"), expected);

    write_file(project / "business-profile.md", "# edited by the user\n");
    // fs::remove deletes a folder only when it is empty and throws otherwise, so this line also
    // shows that scaffolding left nothing in docs. The second run must make the folder again
    // without touching the edited profile.
    fs::remove(project / "docs");
    EXPECT_EQ(ok("scaffold_project", {{"workspaceDir", ws_.string()}, {"projectName", "Acme"}}), Json(project.string()));
    EXPECT_EQ(read_file(project / "business-profile.md"), "# edited by the user\n");
    EXPECT_TRUE(fs::is_directory(project / "docs"));
}

TEST_F(FoldersTest, ScaffoldRefusesMissingValuesAndNamesThatLeaveTheWorkspace) {
    // The workspace sits one level below ws_, so that a project named ".." would land in ws_,
    // still inside the test's own folder, where the checks at the end can see it.
    const fs::path inner = ws_ / "inner";
    fs::create_directory(inner);
    struct Case {
        std::string workspace, name, error;
    };
    const std::string required = "workspace_dir and project_name are required";
    const std::string plain = "The project name must be one folder name: no \"/\", and not \".\" or \"..\"";
    // An empty value is reported as missing before the name rule applies. The absolute path
    // matters because joining one to a folder with the / operator drops the folder: inner / "/x"
    // is "/x".
    const Case cases[] = {
        {inner.string(), "", required},
        {"", "Acme", required},
        {inner.string(), (ws_ / "elsewhere").string(), plain},
        {inner.string(), "a/b", plain},
        {inner.string(), ".", plain},
        {inner.string(), "..", plain},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure("scaffold_project", {{"workspaceDir", c.workspace}, {"projectName", c.name}}), c.error)
            << c.name;
    }
    // A name of "." would have put the sub-folders straight into inner, and ".." would have made
    // ws_/notes.
    EXPECT_TRUE(fs::is_empty(inner));
    EXPECT_FALSE(fs::exists(ws_ / "notes"));
    EXPECT_FALSE(fs::exists(ws_ / "elsewhere"));
}

TEST_F(FoldersTest, ScaffoldReportsTheSubFolderItCouldNotCreate) {
    fs::create_directory(ws_ / "Acme");
    write_file(ws_ / "Acme" / "docs", "a file in the way");
    EXPECT_EQ(failure("scaffold_project", {{"workspaceDir", ws_.string()}, {"projectName", "Acme"}}),
              "Failed to create docs: Not a directory");
    // The sub-folder made before the failure stays, while the profile is not written once a
    // sub-folder has failed.
    EXPECT_TRUE(fs::is_directory(ws_ / "Acme" / "notes"));
    EXPECT_FALSE(fs::exists(ws_ / "Acme" / "business-profile.md"));
}

TEST_F(FoldersTest, StandardFolders) {
    EXPECT_EQ(ok("get_home_dir"), Json(home_.path().string()));
    EXPECT_EQ(ok("get_runtime_profile_dir"), Json(home_.data_dir().string()));
    // Asking for the path must not create the folder.
    EXPECT_FALSE(fs::exists(home_.data_dir()));

    // With no user-dirs.dirs in this home yet, the answer falls back to Documents under the home
    // folder.
    EXPECT_EQ(ok("get_documents_dir"), Json((home_.path() / "Documents").string()));
    const fs::path dirs = home_.path() / ".config" / "user-dirs.dirs";
    fs::create_directories(dirs.parent_path());
    // The reader has to pass over the comment and the other key, put the home folder in place of
    // $HOME and keep the space in the name. My Papers is not created, so the answer does not
    // depend on the folder being there.
    write_file(dirs, "# written by the desktop\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\nXDG_DOCUMENTS_DIR=\"$HOME/My Papers\"\n");
    EXPECT_EQ(ok("get_documents_dir"), Json((home_.path() / "My Papers").string()));
    // A path without $HOME is taken as it stands. The changed answer also shows that the file is
    // read again on each call.
    write_file(dirs, "XDG_DOCUMENTS_DIR=\"/srv/papers\"\n");
    EXPECT_EQ(ok("get_documents_dir"), Json("/srv/papers"));
    // The save dialogs' Downloads folder comes from the same file.
    write_file(dirs, "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
    EXPECT_EQ(dialogs::downloads_dir(), home_.path() / "Fetched");
}

TEST_F(FoldersTest, LogsFolderIsMadeAndHandedToTheOpenerAsOneArgument) {
    const fs::path logs = home_.data_dir() / "logs";
    EXPECT_EQ(ok("open_logs_folder"), Json(logs.string()));
    EXPECT_TRUE(fs::is_directory(logs));
    // The opener logs its argument count and then the argument, hence two lines to wait for.
    EXPECT_EQ(wait_lines(open_log_, 2), (std::vector<std::string>{"argc=1", logs.string()}));
}

TEST_F(FoldersTest, LogsFolderThatCannotBeMadeIsAnError) {
    // A plain file at the parent path makes creating logs below it fail, whatever rights the test
    // runs with.
    write_file(home_.data_dir(), "a file where the data directory belongs");
    EXPECT_EQ(failure("open_logs_folder"), "Failed to create logs directory: Not a directory");
}

TEST_F(FoldersTest, RevealRefusesWhatIsNotAnExistingFileByAnAbsolutePath) {
    write_file(ws_ / "clip.mp4", "x");
    fs::create_directory(ws_ / "folder");
    fs::create_symlink(ws_ / "gone.mp4", ws_ / "dangling.mp4");
    const std::string missing = "The local media file is missing or unavailable.";
    // In turn: empty, relative although such a file exists in ws_, a folder, a missing file, a
    // link to nothing, and a relative name that a program could take for an option.
    for (const std::string& path : {std::string(""), std::string("clip.mp4"), (ws_ / "folder").string(),
                                   (ws_ / "gone.mp4").string(), (ws_ / "dangling.mp4").string(),
                                   std::string("-clip.mp4")}) {
        EXPECT_EQ(failure("reveal_media_file", {{"path", path}}), missing) << path;
    }
    EXPECT_FALSE(fs::exists(open_log_));
}

TEST_F(FoldersTest, RevealWithoutAFileManagerOpensTheFolder) {
    fs::create_directory(ws_ / "media");
    write_file(ws_ / "media" / "clip one.mp4", "x");
    fs::create_symlink(ws_ / "media" / "clip one.mp4", ws_ / "link.mp4");
    EXPECT_TRUE(ok("reveal_media_file", {{"path", (ws_ / "media" / "clip one.mp4").string()}}).is_null());
    // The bus address set by the fixture leads nowhere, so the command falls back to the opener,
    // which gets the folder holding the file and not the file itself.
    EXPECT_EQ(wait_lines(open_log_, 2), (std::vector<std::string>{"argc=1", (ws_ / "media").string()}));
}

TEST_F(FoldersTest, RevealAsksTheFileManagerOnTheSessionBus) {
    // A bus of our own, with the stand-in file manager on it.
    platform::SpawnOptions bus_opts;
    bus_opts.program = "dbus-daemon";
    // --nofork keeps the daemon as our direct child, so killing that child ends the bus. The
    // address is printed on descriptor 1, the pipe read below.
    bus_opts.args = {"--session", "--nofork", "--print-address=1"};
    bus_opts.env = platform::current_environment();
    bus_opts.std_out = platform::Stdio::pipe();
    auto bus = platform::spawn(bus_opts);
    ASSERT_TRUE(bus) << bus.error();
    // A failed ASSERT returns from the test at once; the bus still ends when this object is
    // destroyed.
    bus->set_kill_on_drop(true);
    auto address = bus->std_out().read_line(platform::deadline_after(20s));
    ASSERT_TRUE(address && !address->data.empty());
    // The line read may still carry its line ending, which must not become part of the address.
    std::string addr = address->data;
    while (!addr.empty() && (addr.back() == '\n' || addr.back() == '\r')) addr.pop_back();
    env_.set("DBUS_SESSION_BUS_ADDRESS", addr);

    const fs::path shown = ws_ / "shown.log";
    platform::SpawnOptions fm_opts;
    fm_opts.program = (std::string(QV_BINARY_DIR) + "/tests/tools/qv-fake-file-manager");
    fm_opts.args = {shown.string()};
    // Taken after the new bus address was set, so the file manager inherits it; the environment
    // copied for the daemon was older.
    fm_opts.env = platform::current_environment();
    fm_opts.std_out = platform::Stdio::pipe();
    auto fm = platform::spawn(fm_opts);
    ASSERT_TRUE(fm) << fm.error();
    fm->set_kill_on_drop(true);
    // The command is called only after this line has come, so it does not meet a file manager that
    // is still starting.
    auto ready = fm->std_out().read_line(platform::deadline_after(20s));
    ASSERT_TRUE(ready && ready->data == "ready\n");

    fs::create_directory(ws_ / "media");
    write_file(ws_ / "media" / "clip one.mp4", "x");
    EXPECT_TRUE(ok("reveal_media_file", {{"path", (ws_ / "media" / "clip one.mp4").string()}}).is_null());
    // The file is named by a URI, with the space written as %20 and the slashes kept.
    EXPECT_EQ(wait_lines(shown, 1),
              (std::vector<std::string>{"file://" + (ws_ / "media").string() + "/clip%20one.mp4\t"}));
    EXPECT_FALSE(fs::exists(open_log_));
}

// read_log_file against the recording fake backend: the core's argv and its
// reading of the reply.
class ReadLogTest : public FakeReplyTest {
  protected:
    // The function is static because the base class receives it before this object is fully built.
    ReadLogTest() : FakeReplyTest(&terminal_commands) {}
    static void terminal_commands(router::CommandTable& t) {
        for (const auto& name : {"read_log_file"}) {
            // The entry is copied from the real command table, so the test runs the real command
            // body. A name the table does not hold is skipped.
            const auto* spec = router::command_table().find(name);
            if (spec) t.add(spec->name, spec->kind, spec->body);
        }
    }
};

TEST_F(ReadLogTest, AsksTheBackendAndReadsItsEnvelope) {
    struct Case {
        std::string reply;
        bool ok;
        Json value;
    };
    // Data that is absent or not a string reads as empty text and still succeeds. Success must be
    // the boolean true: the string "true" counts as a failure, here one without an error text.
    const Case cases[] = {
        {R"({"success":true,"data":"line one\nline two\n"})", true, "line one\nline two\n"},
        {R"({"success":true,"data":{"text":"x"}})", true, ""},
        {R"({"success":true})", true, ""},
        {R"({"success":false,"error":"disk on fire"})", false, "disk on fire"},
        {R"({"success":false})", false, "Unknown error"},
        {R"({"success":"true","data":"x"})", false, "Unknown error"},
    };
    for (const auto& c : cases) {
        reply_with(c.reply);
        Answer a = call("read_log_file");
        EXPECT_EQ(a.ok, c.ok) << c.reply;
        EXPECT_EQ(a.value, c.value) << c.reply;
    }
    reply_with("not json");
    Answer bad = call("read_log_file");
    EXPECT_FALSE(bad.ok);
    // rfind with position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(bad.value.get<std::string>().rfind("Parse error: ", 0), 0u) << bad.value;
    const auto seen = requests();
    // Six cases and the unreadable reply make seven requests, so a failed reply is not followed by
    // a second try.
    ASSERT_EQ(seen.size(), std::size(cases) + 1);
    for (const auto& r : seen) EXPECT_EQ(r.args, Json({"read-log-file"}));
}

TEST(ReadLogEndToEnd, TheRealBundleGivesTheLogTail) {
    TempHome home;
    fs::create_directories(home.data_dir() / "logs");
    write_file(home.data_dir() / "logs" / "app-lifecycle.jsonl", "{\"event\":\"start\"}\n");
    BackendTree tree(real_bundle_dir());
    auto replies = invoke_all({{"read_log_file", Json::object()}});
    ASSERT_EQ(replies.size(), 1u);
    // The program's own start-up lines follow ours.
    ASSERT_TRUE(replies[0].contains("ok")) << replies[0];
    // The check above must stop the test on an error reply, since reading an absent key here would
    // give null, which does not convert to a string.
    const std::string text = replies[0]["ok"];
    EXPECT_EQ(text.rfind("{\"event\":\"start\"}\n", 0), 0u) << text;
    EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace qv::testing
