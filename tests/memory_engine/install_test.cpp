// The managed engine installation through the real router, against a
// loopback HTTPS release host with the test CA: good archives (tar and zip)
// swap `current` and keep `previous`; every bad download or archive leaves
// the engine folder exactly as it was and gives its sentence.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "memory_engine/engine.hpp"
#include "memory_engine/memory_support.hpp"
#include "platform/process_info.hpp"
#include "tools/support/node_fake.hpp"
#include "tools/support/test_tls.hpp"
#include "util/base64.hpp"

namespace qv::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kProgress = "ollama-install-progress";
constexpr const char* kDownload = "ollama-install-download-progress";
// Also the last part of the served paths: the engine is fetched from the release folder, a slash
// and this asset name, so route and setting must agree.
constexpr const char* kTgz = "ollama-linux-amd64.tgz";

std::string install_text(const std::string& code, const std::string& message) {
    return "[memory:install:" + code + "] " + message;
}

// Gives the digest in the form the ollamaReleaseSha256 setting takes, computed over exactly the
// bytes that are served.
std::string hex_sha256(const std::string& bytes) {
    util::Sha256Stream d;
    d.update(bytes);
    return d.hex_digest();
}

json file_entry(const std::string& name, const std::string& text) {
    return json{{"name", name}, {"text", text}};
}
// The program is a shell script standing in for the engine, so it can really be run after
// unpacking. The octal mode 0755 is written to the JSON as the number 493 and makes the script
// executable.
json program_entry(const std::string& name = "ollama") {
    return json{
        {"name", name}, {"copy", (std::string(QV_SOURCE_DIR) + "/tests/tools/fake_ollama.sh")}, {"mode", 0755}};
}
// The fake engine program and a version file that tells installs apart.
json engine_entries(const std::string& version) {
    // The leading `./` and the folder entries are part of the test: harmless names of this kind
    // have to be accepted and unpacked.
    return json::array({json{{"name", "./"}, {"type", "dir"}}, program_entry("./ollama"),
                        json{{"name", "lib/ollama/"}, {"type", "dir"}},
                        file_entry("lib/ollama/VERSION", version)});
}

// Every file and folder under `dir` with what each file holds.
std::map<std::string, std::string> tree(const fs::path& dir) {
    // The result maps relative paths to contents, so two snapshots compare equal only if no entry
    // was added, removed, retyped or changed. Permissions and times are not part of it.
    std::map<std::string, std::string> out;
    std::error_code ec;
    // A folder that does not exist gives an empty map, the same as an empty folder.
    if (!fs::exists(dir, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), dir).string();
        // Links are tested first because is_regular_file follows them: a link to a file would
        // otherwise be recorded as that file's contents and its target would go unnoticed.
        if (it->is_symlink(ec))
            out[rel] = "-> " + fs::read_symlink(it->path(), ec).string();
        else if (it->is_regular_file(ec))
            out[rel] = read_file(it->path());
        else
            out[rel] = "<dir>";
    }
    return out;
}

// The usual path through the helpers is make_archive, serve, set_release, install. serve has to
// come before set_release, since the release address contains the port that the host reports only
// once it runs.
class InstallCommand : public MemoryAppTest {
  protected:
    // The base goes first because it sets up what this method changes. PATH is cut down to the
    // system folders so that an engine installed on the machine running the tests does not count
    // as found.
    void SetUp() override {
        MemoryAppTest::SetUp();
        // No engine anywhere the lookup looks, and nothing between us and the
        // release host.
        env_.set("PATH", "/usr/bin:/bin");
        for (const char* proxy :
             {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            env_.unset(proxy);
        // The loopback host's certificate is signed by the test CA, which the download has to be
        // told to accept.
        env_.set("DRAVIK_OLLAMA_RELEASE_CA_FILE", test_tls().ca_cert.string());
    }

    // Writes the archive described by `entries` and answers its bytes.
    std::string make_archive(const std::string& format, const json& entries) {
        // The entries go through a JSON file to the Python script, which writes the archive. Both
        // file names are reused by later calls, so the bytes are returned and callers keep those
        // instead of the path.
        const fs::path spec = work_ / "spec.json";
        const fs::path out = work_ / ("archive." + format);
        write_file(spec, json{{"format", format}, {"entries", entries}}.dump());
        auto r = run_program({"/usr/bin/python3", (std::string(QV_SOURCE_DIR) + "/tests/tools/make_archive.py"),
                              spec.string(), out.string()});
        // EXPECT is used because ASSERT cannot stand in a function that returns a value. After a
        // failure here the bytes returned are not a usable archive.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return read_file(out);
    }

    // Serves `routes` (path -> route of fake_release_server.js).
    void serve(const json& routes) {
        // Each call replaces the host and its whole route table, so routes from an earlier call
        // are gone. A test that needs several archives at once has to pass them together.
        const fs::path file = work_ / "routes.json";
        write_file(file, routes.dump());
        release_.reset();
        release_.emplace(
            std::vector<std::string>{(std::string(QV_SOURCE_DIR) + "/tests/tools/fake_release_server.js"), "--cert",
                                     test_tls().server_cert.string(), "--key",
                                     test_tls().server_key.string(), "--routes", file.string()},
            "fake release host");
        ASSERT_EQ(release_->error(), "");
        // No port is given on the command line; the host names the one it listens on in its first
        // line of output. The line ending is stripped because the text is pasted into addresses.
        port_text_ = release_->first_line();
        while (!port_text_.empty() && (port_text_.back() == '\n' || port_text_.back() == '\r'))
            port_text_.pop_back();
    }
    std::string origin() const { return "https://127.0.0.1:" + port_text_; }

    // Writes the whole settings file anew, so nothing carries over from the previous release. An
    // empty digest leaves the key out altogether, and `folder` has to begin with a slash because
    // it is appended directly to the port.
    void set_release(const std::string& folder, const std::string& asset,
                     const std::string& sha256) {
        json config = json::object();
        config["ollamaReleaseUrl"] = origin() + folder;
        config["ollamaReleaseAsset"] = asset;
        if (!sha256.empty()) config["ollamaReleaseSha256"] = sha256;
        fs::create_directories(home_->data_dir());
        write_file(home_->data_dir() / "config.json", config.dump(2));
    }

    // Without force the argument object stays empty, so the command's default for a missing
    // forceReinstall is what gets tested.
    CommandReply install(bool force) {
        return run("install_ollama", force ? json{{"forceReinstall", true}} : json::object());
    }

    // A full installation of `version` from a tar served at /good/<version>.
    void install_good(const std::string& version, bool force) {
        // The version is both the folder in the address and the content of the VERSION file, so
        // current_version can later tell which archive was unpacked. A failed ASSERT leaves only
        // this helper, not the test that called it.
        const std::string archive = make_archive("tgz", engine_entries(version));
        serve({{"/good/" + version + "/" + kTgz, {{"body_b64", util::base64_encode(archive)}}}});
        set_release("/good/" + version, kTgz, hex_sha256(archive));
        auto reply = install(force);
        ASSERT_TRUE(reply.ok) << reply.value;
        ASSERT_EQ(reply.value, "installed");
    }

    // Reads the file from the unpacked archive, so this tells which archive is in `current`
    // whatever the command answered.
    std::string current_version() const {
        return read_file(engine_dir() / "current" / "lib" / "ollama" / "VERSION");
    }
    std::string previous_version() const {
        return read_file(engine_dir() / "previous" / "lib" / "ollama" / "VERSION");
    }

    // Optional because the host starts in serve and is replaced there; a test that never calls
    // serve runs without one.
    std::optional<NodeFake> release_;
    std::string port_text_;
};

// Three installs in a row show how the folders rotate. After `one` there is no previous; after
// `two` the pair is current two, previous one; after `three` it is three and two, and `one` is
// gone.
TEST_F(InstallCommand, AGoodInstallSwapsCurrentKeepsPreviousAndRollsForwardAgain) {
    // One redirect on the way, as release folders answer.
    const std::string one = make_archive("tgz", engine_entries("one"));
    // The routes are written before the host has a port, so the redirect carries `{PORT}` for the
    // host to fill in. The explicit content-length supplies the total that the download events
    // report.
    serve({{"/latest/" + std::string(kTgz),
            {{"status", 302},
             {"headers", {{"location", "https://127.0.0.1:{PORT}/assets/one.tgz"}}}}},
           {"/assets/one.tgz",
            {{"body_b64", util::base64_encode(one)},
             {"headers", {{"content-length", one.size()}}}}}});
    // The setting holds the digest of the archive at the end of the redirect, not of anything the
    // first answer contains.
    set_release("/latest", kTgz, hex_sha256(one));
    auto reply = install(false);
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value, "installed");

    EXPECT_EQ(events_named(kProgress),
              (std::vector<json>{{{"message",
                                   "Downloading the official Ollama engine to your user folder. No "
                                   "administrator access is required."},
                                  {"status", "downloading"}},
                                 {{"message", "Memory engine installed and validated."},
                                  {"status", "installed"}}}));
    // Exactly two download events are expected: one before any bytes, 0 of the size, and one when
    // the size is reached.
    const json size = one.size();
    EXPECT_EQ(events_named(kDownload), (std::vector<json>{{{"completed", 0}, {"total", size}},
                                                          {{"completed", size}, {"total", size}}}));
    // The download events come between the two progress events.
    const auto all = shell_->events();
    // Two progress and two download events make four. This is an ASSERT because front and back on
    // an empty list would be undefined.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all.front().first, kProgress);
    EXPECT_EQ(all.back().first, kProgress);

    EXPECT_EQ(current_version(), "one");
    // The marker file lies inside `current` and is not among the archive's entries, so the
    // installation itself must have written it.
    EXPECT_EQ(read_file(engine_dir() / "current" / ".dravik-install-complete"), "1");
    EXPECT_FALSE(fs::exists(engine_dir() / "previous"));
    // No working folder and no downloaded archive may stay behind. rfind with position 0 matches
    // only at the start, so it catches names beginning with `install-`, while find looks for
    // `download.` at any depth.
    for (const auto& [name, _] : tree(engine_dir())) {
        EXPECT_EQ(name.rfind("install-", 0), std::string::npos) << name;
        EXPECT_EQ(name.find("download."), std::string::npos) << name;
    }
    EXPECT_EQ(memory_engine::find_ollama_executable(), engine_dir() / "current" / "ollama");

    // Installed now: without forcing, nothing is fetched.
    const auto events_before = shell_->events().size();
    // The digest and address are still set and the host is still up, so an unchanged event count
    // means the command stopped before its first progress event.
    reply = install(false);
    EXPECT_EQ(reply.value, "already_installed");
    EXPECT_EQ(shell_->events().size(), events_before);

    // A zip rolls forward: the old current becomes previous.
    json zip_entries = json::array({program_entry(), file_entry("lib/ollama/VERSION", "two")});
    const std::string two = make_archive("zip", zip_entries);
    serve({{"/rel/ollama-windows-amd64.zip", {{"body_b64", util::base64_encode(two)}}}});
    // This folder ends in a slash while the earlier one did not. Both forms have to lead to the
    // served path, here `/rel/ollama-windows-amd64.zip`, without a doubled slash.
    set_release("/rel/", "ollama-windows-amd64.zip", hex_sha256(two));
    reply = install(true);
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(current_version(), "two");
    EXPECT_EQ(previous_version(), "one");

    // And once more, with the program under bin/: the oldest copy goes.
    const std::string three = make_archive(
        "tgz",
        json::array({program_entry("bin/ollama"), file_entry("lib/ollama/VERSION", "three")}));
    serve({{"/three/" + std::string(kTgz), {{"body_b64", util::base64_encode(three)}}}});
    set_release("/three", kTgz, hex_sha256(three));
    reply = install(true);
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(current_version(), "three");
    EXPECT_EQ(previous_version(), "two");
    // The archive had the program at `bin/ollama`, yet it is found directly under `current`, so
    // the installation moves or copies it to the place the lookup expects.
    EXPECT_EQ(memory_engine::find_ollama_executable(), engine_dir() / "current" / "ollama");
}

// A working installation comes first and its snapshot is the yardstick: after each failure the
// folder must match it, including the marker and the absence of leftovers. Every attempt is
// forced, since otherwise the command would answer already_installed and fetch nothing.
TEST_F(InstallCommand, EachBadDownloadOrArchiveLeavesTheEngineFolderAsItWas) {
    install_good("one", false);
    const auto before = tree(engine_dir());
    // Guards the comparison itself: if the first installation had failed, the snapshot could be
    // empty and the checks below would prove nothing.
    ASSERT_TRUE(before.count("current/ollama"));

    // The process id keeps test runs side by side from seeing each other's file.
    const std::string abs = "/tmp/qv-install-abs-" + std::to_string(platform::current_pid());
    const std::string unsafe = install_text(
        "unsafe_archive", "Engine archive contains an unsafe path. Installation stopped.");
    struct Case {
        std::string name;
        std::string format;
        json entries;
        std::string text;
    };
    // Puts a good program next to the bad entry, so the refusal can come only from the bad entry
    // and not from a missing engine.
    auto with_program = [](json bad) { return json::array({program_entry(), std::move(bad)}); };
    // The hard link points at a file inside the archive and is still refused, so being a link is
    // enough. `./download.tar` stays inside the folder too, but is refused as a name. `a/../../b`
    // climbs one level more than it descends and ends outside. The no-binary row skips the helper
    // because the missing program is what it tests.
    const std::vector<Case> cases = {
        {"dotdot", "tgz", with_program(file_entry("../x", "out")), unsafe},
        {"absolute", "tgz", with_program(file_entry(abs, "out")), unsafe},
        {"climb", "tgz", with_program(file_entry("a/../../b", "out")), unsafe},
        {"drive", "zip", with_program(file_entry("C:x", "out")), unsafe},
        {"backslash", "zip", with_program(file_entry("a\\..\\..\\c", "out")), unsafe},
        {"symlink", "tgz",
         with_program({{"name", "lib/up"}, {"type", "symlink"}, {"target", "../../.."}}), unsafe},
        {"zip-symlink", "zip",
         with_program({{"name", "lib/up"}, {"type", "symlink"}, {"target", "/etc"}}), unsafe},
        {"hardlink", "tgz",
         with_program({{"name", "lib/hard"}, {"type", "hardlink"}, {"target", "ollama"}}), unsafe},
        {"own-name", "tgz", with_program(file_entry("./download.tar", "over the archive")), unsafe},
        {"no-binary", "tgz", json::array({file_entry("lib/ollama/VERSION", "x")}),
         install_text(
             "binary_invalid",
             "The downloaded memory engine cannot run. Check operating-system support and retry.")},
    };
    // One host serves every case's archive under a folder of its own.
    json routes = json::object();
    // The digests are the true ones, so each archive gets past the checksum and the refusal comes
    // from looking at its entries.
    std::map<std::string, std::string> digests;
    // The asset name follows the format: zip cases are served as `engine.zip`, the others under
    // the usual tar name.
    const auto asset_of = [](const Case& c) { return c.format == "zip" ? "engine.zip" : kTgz; };
    for (const auto& c : cases) {
        const std::string archive = make_archive(c.format, c.entries);
        routes["/" + c.name + "/" + asset_of(c)] = {{"body_b64", util::base64_encode(archive)}};
        digests[c.name] = hex_sha256(archive);
    }
    serve(routes);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_release("/" + c.name, asset_of(c), digests[c.name]);
        auto reply = install(true);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value, c.text);
        EXPECT_EQ(tree(engine_dir()), before);
        // Staging folders sit directly under the engine folder, so an entry `../x` that got
        // through would land here. The snapshot above covers these three names as well; the
        // separate checks name the file that escaped.
        EXPECT_FALSE(fs::exists(engine_dir() / "x"));
        EXPECT_FALSE(fs::exists(engine_dir() / "b"));
        EXPECT_FALSE(fs::exists(engine_dir() / "c"));
        // This path lies outside the engine folder, where the snapshot cannot see it, so it needs
        // its own check.
        EXPECT_FALSE(fs::exists(abs));
    }

    // Downloads that go wrong before anything is unpacked.
    const std::string good = make_archive("tgz", engine_entries("two"));
    // Each route breaks one stage: the archive under `/digest` is good but the setting will not
    // match, `/short` closes after half the bytes, `/damaged` sends text that is no archive, and
    // `/failing` answers 500. `/missing` in the table below has no route here, so the host answers
    // 404.
    serve({{"/digest/" + std::string(kTgz), {{"body_b64", util::base64_encode(good)}}},
           {"/short/" + std::string(kTgz),
            {{"body_b64", util::base64_encode(good)}, {"cut_after", good.size() / 2}}},
           {"/empty/" + std::string(kTgz), {{"body", ""}}},
           {"/damaged/" + std::string(kTgz), {{"body", "not an archive at all"}}},
           {"/failing/" + std::string(kTgz), {{"status", 500}, {"body", "oops"}}}});
    struct Download {
        std::string folder;
        std::string sha256;
        std::string text;
    };
    // Apart from the `/digest` row, the digests do not cause the failure: `/damaged` has the true
    // digest of its text, so the checksum passes and unpacking reports the fault. `/short` has the
    // digest of the full archive, and the interruption must be reported instead of a mismatch.
    const std::vector<Download> downloads = {
        {"/digest", std::string(64, 'a'),
         install_text("digest_mismatch",
                      "The downloaded Ollama archive does not match the ollamaReleaseSha256 "
                      "setting. Nothing was unpacked or run; check the setting and retry.")},
        {"/short", hex_sha256(good),
         install_text(
             "download_interrupted",
             "Engine download was interrupted. Retry; incomplete files will not be used.")},
        {"/empty", hex_sha256(""),
         install_text("download_incomplete", "Incomplete memory engine download. Retry setup.")},
        {"/damaged", hex_sha256("not an archive at all"),
         install_text("archive_invalid", "Downloaded engine archive is damaged. Retry setup.")},
        {"/failing", hex_sha256(good),
         install_text("download_status",
                      "Official Ollama download returned HTTP 500. Retry later.")},
        {"/missing", hex_sha256(good),
         install_text("download_status",
                      "Official Ollama download returned HTTP 404. Retry later.")},
    };
    for (const auto& d : downloads) {
        SCOPED_TRACE(d.folder);
        set_release(d.folder, kTgz, d.sha256);
        auto reply = install(true);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value, d.text);
        EXPECT_EQ(tree(engine_dir()), before);
    }
    EXPECT_EQ(memory_engine::find_ollama_executable(), engine_dir() / "current" / "ollama");
}

// The host has no routes and serves only to supply a real port. Each bad setting must be reported
// without a progress event and before the engine folder is created.
TEST_F(InstallCommand, ReleaseSettingsAreCheckedBeforeAnythingIsFetched) {
    serve(json::object());
    struct Case {
        json config;
        std::string text;
    };
    // Each row leaves one thing to object to. The third has 64 valid digits, in capitals, so only
    // the `http` scheme is wrong; the last has a good digest and no address, so only the asset
    // name with its `../` remains. The first two differ in the message: no digest at all, and one
    // of 3 characters where 64 are needed.
    const std::vector<Case> cases = {
        {json{{"ollamaReleaseUrl", origin() + "/x"}},
         install_text("digest_missing",
                      "Set ollamaReleaseSha256 in the settings to the SHA-256 of the Ollama "
                      "release archive; the engine is not installed unchecked.")},
        {json{{"ollamaReleaseUrl", origin() + "/x"}, {"ollamaReleaseSha256", "abc"}},
         install_text("digest_missing",
                      "The ollamaReleaseSha256 setting must be 64 hexadecimal digits.")},
        {json{{"ollamaReleaseUrl", "http://127.0.0.1:" + port_text_ + "/x"},
              {"ollamaReleaseSha256", std::string(64, 'A')}},
         install_text("release_setting",
                      "The ollamaReleaseUrl setting must be an https address of the Ollama release "
                      "folder.")},
        {json{{"ollamaReleaseAsset", "../ollama.tgz"},
              {"ollamaReleaseSha256", std::string(64, 'a')}},
         install_text("release_setting",
                      "The ollamaReleaseAsset setting must be a plain file name such as "
                      "ollama-linux-amd64.tgz.")},
    };
    fs::create_directories(home_->data_dir());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config.dump());
        // Written directly instead of through set_release, which builds its address from origin
        // and so could not produce the `http` row or leave the address out.
        write_file(home_->data_dir() / "config.json", c.config.dump());
        EXPECT_EQ(install(false).value, c.text);
    }
    EXPECT_TRUE(shell_->events().empty());
    EXPECT_FALSE(fs::exists(engine_dir()));
}

// A server answering on the port is enough to count as installed, even with no engine folder.
// Without force that is a success; with force it is refused, because replacing files under a
// running engine is not done. Neither way sends an event or creates `current`.
TEST_F(InstallCommand, ARunningOrFoundEngineIsLeftAlone) {
    FakeOllamaServer server(port_);
    ASSERT_TRUE(server.ready());
    EXPECT_EQ(install(false).value, "already_installed");
    EXPECT_EQ(
        install(true).value,
        install_text("engine_in_use",
                     "Ollama is already running. Reinstall will not stop or replace an active "
                     "engine. Quit Ollama yourself, then retry Reinstall Engine."));
    EXPECT_TRUE(shell_->events().empty());
    EXPECT_FALSE(fs::exists(engine_dir() / "current"));
    // The flag has to be a JSON boolean: the string `yes` makes the command fail instead of
    // counting as true or being ignored.
    EXPECT_FALSE(run("install_ollama", json{{"forceReinstall", "yes"}}).ok);
}

// An engine found through PATH, outside the managed folder and with no server running, also ends
// the command before any event.
TEST_F(InstallCommand, AnEngineOnPathCountsAsInstalled) {
    put_fake_on_path();
    EXPECT_EQ(install(false).value, "already_installed");
    EXPECT_TRUE(shell_->events().empty());
}

// A small file system of its own under the engine folder: a download or an
// unpacking that fills it gives the disk-full sentence and the old engine
// keeps working.
class InstallOnFullDisk : public InstallCommand {
  protected:
    // The file system is mounted over the freshly created engine folder, so only writes below it
    // meet the limit of 384 KiB, while the archives made in the work folder are unaffected.
    // Mounting needs rights that a test machine may not grant; the test is then skipped instead of
    // failed.
    void SetUp() override {
        InstallCommand::SetUp();
        fs::create_directories(engine_dir());
        auto r = run_program(
            {"mount", "-t", "tmpfs", "-o", "size=384k,mode=0700", "tmpfs", engine_dir().string()});
        if (r.exit_code != 0) GTEST_SKIP() << "cannot mount a small file system here: " << r.err;
        mounted_ = true;
    }
    void TearDown() override {
        // TearDown runs after a skip too, so the flag keeps it from unmounting something that was
        // never mounted. Unmounting comes before the base's cleanup, and `-l` detaches the file
        // system even if something still has a file open on it.
        if (mounted_) (void)run_program({"umount", "-l", engine_dir().string()});
        InstallCommand::TearDown();
    }
    bool mounted_ = false;
};

// The disk can fill at two stages, while downloading and while unpacking, and both must give the
// same sentence and leave the same folder. The small engine `one` fits and is the installation
// that has to survive.
TEST_F(InstallOnFullDisk, AFullDiskGivesItsSentenceAndTheOldEngineStays) {
    install_good("one", false);
    const auto before = tree(engine_dir());
    const std::string full = install_text(
        "disk_full",
        "There is not enough disk space for local memory setup. Free space on your user/model "
        "drive and retry; existing models are preserved.");

    // The download itself does not fit.
    json big = engine_entries("big");
    // Random bytes do not compress, so the archive stays at about 1 MiB and cannot fit into 384
    // KiB even before unpacking.
    big.push_back({{"name", "lib/ollama/noise"}, {"random", 1024 * 1024}});
    const std::string download = make_archive("tgz", big);
    // The download fits, what it unpacks to does not.
    json bomb = engine_entries("bomb");
    // Zeros compress to almost nothing: the archive stays under 64 KiB and downloads without
    // trouble, but its 2 MiB of content is more than five times the whole file system.
    bomb.push_back({{"name", "lib/ollama/zeros"}, {"zeros", 2 * 1024 * 1024}});
    const std::string unpack = make_archive("tgz", bomb);
    // Makes sure the second case really gets past the download; a larger archive could fail at the
    // first stage and give the same sentence for the wrong reason.
    ASSERT_LT(unpack.size(), 64u * 1024);
    serve({{"/big/" + std::string(kTgz), {{"body_b64", util::base64_encode(download)}}},
           {"/bomb/" + std::string(kTgz), {{"body_b64", util::base64_encode(unpack)}}}});
    for (const auto& [folder, archive] :
         {std::pair{"/big", download}, std::pair{"/bomb", unpack}}) {
        SCOPED_TRACE(folder);
        set_release(folder, kTgz, hex_sha256(archive));
        auto reply = install(true);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value, full);
        // Equal snapshots also mean that the partial download or half-unpacked folder was removed,
        // which gives the space back for the next attempt.
        EXPECT_EQ(tree(engine_dir()), before);
        EXPECT_EQ(memory_engine::find_ollama_executable(), engine_dir() / "current" / "ollama");
        // The command the page can call must agree with the lookup: the failed reinstall does not
        // make the old engine count as missing.
        EXPECT_EQ(call("check_ollama_installed").value, true);
    }
}

}  // namespace
}  // namespace qv::testing
