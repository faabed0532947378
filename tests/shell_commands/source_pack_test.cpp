/*
 * Downloads source packs from a local TLS server and checks the returned error or size together
 * with what is left on disk. One server is started for the whole suite, while each test gets its
 * own temporary folder and the environment variables that direct the client to that server. Most
 * tests call the download function in this process; the last two send the same kinds of request
 * through the page command. A recurring rule is that a failed download leaves an existing
 * destination as it was and no part file beside it.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "shell_commands/shell_commands_support.hpp"
#include "shell_commands/source_pack.hpp"

namespace qv::shell_commands {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// 23 bytes: the four-byte signature of a ZIP entry and 19 bytes of text. This is the size the
// successful downloads report.
const std::string kZip = std::string("PK\x03\x04", 4) + "rest of the archive";

// Each route stands for one outcome. The bodies "PK!!" and "PK" lie on either side of the minimum
// length, and the cut route stops after 1000 of its 200023 bytes.
json pack_routes() {
    return {
        {"/source-pack/good.zip", {{"body", kZip}}},
        {"/source-pack/four.zip", {{"body", "PK!!"}}},
        {"/source-pack/page.zip", {{"body", "<html>nope</html>"}}},
        {"/source-pack/short.zip", {{"body", "PK"}}},
        {"/source-pack/missing.zip", {{"status", 404}, {"body", "gone"}}},
        {"/source-pack/cut.zip", {{"body", kZip + std::string(200000, 'z')}, {"cut_after", 1000}}},
        {"/source-pack/big.zip", {{"generate", 5000000}}},
    };
}

// The server is static because starting node for each test would be slow; its routes are only
// read, so tests can share it. The folder and the environment are renewed per test, so no file
// carries over.
class SourcePack : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_ = new testing::FakeReleaseServer(pack_routes_with_redirect());
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static json pack_routes_with_redirect() {
        json r = pack_routes();
        // The redirect target is served too: a client that followed the
        // redirect would get a valid pack.
        r["/source-pack/moved.zip"] = {
            {"status", 302},
            {"headers", {{"location", "https://other.localhost:{PORT}/source-pack/good.zip"}}}};
        return r;
    }

    void SetUp() override {
        // The download function runs in this process, so the variables have to be set here and
        // stay set until TearDown. A pointer is used because they depend on the server, which is
        // known only at this point.
        env_ = std::make_unique<testing::ScopedEnv>(testing::release_env(*server_));
        dir_ = testing::make_temp_dir("qv-pack-");
        dest_ = dir_ / "pack.zip";
    }
    void TearDown() override {
        env_.reset();
        fs::remove_all(dir_);
    }
    std::string url(const std::string& path) const { return server_->origin() + path; }

    static testing::FakeReleaseServer* server_;
    std::unique_ptr<testing::ScopedEnv> env_;
    fs::path dir_;
    fs::path dest_;
};
testing::FakeReleaseServer* SourcePack::server_ = nullptr;

TEST_F(SourcePack, RefusesUrlsAndDestinationsBeforeDownloading) {
    const std::string good_dest = dest_.string();
    struct Case {
        std::string url;
        std::string dest;
        std::string error;
    };
    const std::string check = "The Source Pack download URL did not pass the security check.";
    const std::string dest_rule = "Choose an absolute .zip destination for the Source Pack.";
    const int port = server_->port();
    const std::string p = ":" + std::to_string(port);
    // The first two strings are not absolute URLs and get the "Invalid" message; the other bad
    // URLs parse but break a rule on scheme, host or path. Dots are tried plain, as %2E and mixed,
    // and the backslash case tests a URL whose host different parsers read differently. The
    // destination cases use a good URL, so only the destination can be the cause.
    const std::vector<Case> cases = {
        {"not a url", good_dest, "Invalid Source Pack URL"},
        {"/source-pack/good.zip", good_dest, "Invalid Source Pack URL"},
        {"http://storage.localhost" + p + "/source-pack/good.zip", good_dest, check},
        {"https://storage.example.com" + p + "/source-pack/good.zip", good_dest, check},
        {"https://localhost" + p + "/source-pack/good.zip", good_dest, check},
        {"https://storage.localhost.evil.test" + p + "/source-pack/good.zip", good_dest, check},
        {"https://storage.localhost" + p + "/source-pack", good_dest, check},
        {"https://storage.localhost" + p + "/source-packgood.zip", good_dest, check},
        {"https://storage.localhost" + p + "/Source-Pack/good.zip", good_dest, check},
        {"https://storage.localhost" + p + "/source-pack/../secret.zip", good_dest, check},
        {"https://storage.localhost" + p + "/source-pack/%2E%2e/secret.zip", good_dest, check},
        {"https://storage.localhost" + p + "/source-pack/.%2e", good_dest, check},
        {"https://evil.test\\@storage.localhost" + p + "/source-pack/good.zip", good_dest, check},
        {"https://127.0.0.1" + p + "/source-pack/good.zip", good_dest, check},
        {url("/source-pack/good.zip"), "pack.zip", dest_rule},
        {url("/source-pack/good.zip"), (dir_ / "pack.zip.part").string(), dest_rule},
        {url("/source-pack/good.zip"), (dir_ / "pack.tar").string(), dest_rule},
        {url("/source-pack/good.zip"), (dir_ / ".zip").string(), dest_rule},
        {url("/source-pack/good.zip"), (dir_ / "gone" / "pack.zip").string(),
         "The selected download folder no longer exists."},
    };
    for (const auto& c : cases) {
        auto r = download_source_pack(c.url, c.dest);
        ASSERT_FALSE(r) << c.url << " -> " << c.dest;
        EXPECT_EQ(r.error(), c.error) << c.url << " -> " << c.dest;
    }
    // Neither a destination nor a part file may have been created by any of the refused calls.
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(SourcePack, UpperCaseHostAndZipExtensionPass) {
    // Scheme, host and extension are compared without regard to case, unlike the path:
    // /Source-Pack/ is refused in the test above. The returned path keeps the caller's spelling.
    const fs::path upper = dir_ / "PACK.ZIP";
    auto r = download_source_pack(
        "HTTPS://Storage.LOCALHOST:" + std::to_string(server_->port()) + "/source-pack/good.zip",
        upper.string());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->path, upper.string());
    EXPECT_EQ(testing::read_file(upper), kZip);
}

TEST_F(SourcePack, ReplacesAnExistingFileWhole) {
    testing::write_file(dest_, "the old pack");
    // A part file of an interrupted earlier run.
    testing::write_file(dir_ / "pack.zip.part", "stale");
    auto r = download_source_pack(url("/source-pack/good.zip"), dest_.string());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->path, dest_.string());
    // Equal size and content show that neither the old pack nor the stale part file was appended
    // to.
    EXPECT_EQ(r->bytes, kZip.size());
    EXPECT_EQ(testing::read_file(dest_), kZip);
    EXPECT_FALSE(fs::exists(dir_ / "pack.zip.part"));
}

TEST_F(SourcePack, StreamsALargeBody) {
    auto r = download_source_pack(url("/source-pack/big.zip"), dest_.string());
    ASSERT_TRUE(r) << r.error();
    // The size is checked twice, once as reported and once on disk, so a body lost between
    // receiving and writing would show.
    EXPECT_EQ(r->bytes, 5000000u);
    EXPECT_EQ(fs::file_size(dest_), 5000000u);
}

TEST_F(SourcePack, FailuresKeepTheOldFileAndLeaveNoPart) {
    struct Case {
        std::string path;
        std::string error;  // exact, or a prefix when it ends with ": "
    };
    const std::vector<Case> cases = {
        {"/source-pack/missing.zip", "Source Pack download failed: HTTP 404 Not Found"},
        {"/source-pack/page.zip", "The downloaded file is not a valid ZIP archive."},
        {"/source-pack/short.zip", "The downloaded Source Pack is incomplete."},
        {"/source-pack/cut.zip", "Source Pack download was interrupted: "},
        {"/source-pack/moved.zip",
         "Source Pack download failed: HTTP 302 Found (redirect not followed)"},
    };
    // Both files are written anew for each case, so every failure has an old pack to preserve and
    // a stale part file to clear.
    for (const auto& c : cases) {
        testing::write_file(dest_, "the old pack");
        testing::write_file(dir_ / "pack.zip.part", "stale");
        auto r = download_source_pack(url(c.path), dest_.string());
        ASSERT_FALSE(r) << c.path;
        // A trailing space marks a prefix. The message must then be longer than the prefix, which
        // makes sure a reason follows it.
        if (c.error.back() == ' ') {
            EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
            EXPECT_GT(r.error().size(), c.error.size());
        } else {
            EXPECT_EQ(r.error(), c.error);
        }
        EXPECT_EQ(testing::read_file(dest_), "the old pack") << c.path;
        EXPECT_FALSE(fs::exists(dir_ / "pack.zip.part")) << c.path;
    }
}

TEST_F(SourcePack, AnyBodyStartingWithPkIsAccepted) {
    // Four bytes are enough, and the two after PK are not compared with the usual signature:
    // "PK!!" passes, while the two-byte "PK" is reported as incomplete.
    auto r = download_source_pack(url("/source-pack/four.zip"), dest_.string());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->bytes, 4u);
}

TEST_F(SourcePack, ServerCertificateIsChecked) {
    // Takes away only the CA file, on top of the fixture's variables. The test certificate then
    // has no known issuer, so the connection must fail. Being local, this override ends before
    // TearDown drops the fixture's own.
    testing::ScopedEnv no_ca(std::map<std::string, std::optional<std::string>>{
        {"DRAVIK_RELEASE_STORAGE_CA_FILE", std::nullopt}});
    auto r = download_source_pack(url("/source-pack/good.zip"), dest_.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Source Pack download failed: ", 0), 0u) << r.error();
    EXPECT_FALSE(fs::exists(dest_));
}

TEST_F(SourcePack, DestinationIsAFolder) {
    // The folder's name ends in .zip and its parent exists, so the destination check passes and
    // the download runs. Only the last step, putting the finished file in place, fails, and it
    // must still remove the part file.
    fs::create_directory(dest_);
    auto r = download_source_pack(url("/source-pack/good.zip"), dest_.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Unable to finalize the Source Pack download: ", 0), 0u) << r.error();
    EXPECT_TRUE(fs::is_directory(dest_));
    EXPECT_FALSE(fs::exists(dir_ / "pack.zip.part"));
}

TEST_F(SourcePack, ThroughThePageCommand) {
    auto env = testing::release_env(*server_);
    // The variables are handed over explicitly because the command runs in another process.
    auto bad = testing::invoke(
        "download_source_pack_file",
        {{"url", "http://storage.localhost/source-pack/good.zip"}, {"destination", dest_.string()}},
        env);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.value, "The Source Pack download URL did not pass the security check.");
    auto relative =
        testing::invoke("download_source_pack_file",
                        {{"url", url("/source-pack/good.zip")}, {"destination", "pack.zip"}}, env);
    EXPECT_EQ(relative.value, "Choose an absolute .zip destination for the Source Pack.");
    auto missing =
        testing::invoke("download_source_pack_file", {{"url", url("/source-pack/good.zip")}}, env);
    // A missing key is answered with an argument error that names the key and the command, not
    // with one of the download's own messages.
    EXPECT_EQ(missing.value,
              "invalid args `destination` for command `download_source_pack_file`: command "
              "download_source_pack_file missing required key destination");

    auto good = testing::invoke(
        "download_source_pack_file",
        {{"url", url("/source-pack/good.zip")}, {"destination", dest_.string()}}, env);
    ASSERT_TRUE(good.ok) << good.value;
    EXPECT_EQ(good.value, json({{"path", dest_.string()}, {"bytes", kZip.size()}}));
}

TEST_F(SourcePack, EdgeCasesThroughThePageCommand) {
    auto env = testing::release_env(*server_);
    const std::string p = ":" + std::to_string(server_->port());
    const std::string check = "The Source Pack download URL did not pass the security check.";
    const std::string dest_rule = "Choose an absolute .zip destination for the Source Pack.";
    struct Case {
        std::string url;
        std::string dest;
        std::string error;  // empty: succeeds with the good pack
    };
    const std::string dest = dest_.string();
    // Names that merely end in "localhost", such as evil-localhost, are refused: the dot before
    // the domain is required. Destinations cover a relative path, a wrong last extension, a bare
    // ".zip" and a folder that is gone.
    const std::vector<Case> cases = {
        {"http://storage.localhost" + p + "/source-pack/good.zip", dest, check},
        {"https://localhost" + p + "/source-pack/good.zip", dest, check},
        {"https://storagelocalhost" + p + "/source-pack/good.zip", dest, check},
        {"https://evil-localhost" + p + "/source-pack/good.zip", dest, check},
        {"https://storage.localhost" + p + "/source-pack", dest, check},
        // Passes the URL rules; the storage has nothing there.
        {"https://storage.localhost" + p + "/source-pack/", dest,
         "Source Pack download failed: HTTP 404 Not Found"},
        {"HTTPS://STORAGE.LOCALHOST" + p + "/source-pack/good.zip", dest, ""},
        {url("/source-pack/good.zip"), (dir_ / "pack.ZIP").string(), ""},
        {url("/source-pack/good.zip"), (dir_ / "pack.zip.txt").string(), dest_rule},
        {url("/source-pack/good.zip"), "sub/pack.zip", dest_rule},
        {url("/source-pack/good.zip"), (dir_ / ".zip").string(), dest_rule},
        {url("/source-pack/good.zip"), (dir_ / "deleted" / "pack.zip").string(),
         "The selected download folder no longer exists."},
        {url("/source-pack/missing.zip"), dest, "Source Pack download failed: HTTP 404 Not Found"},
        {url("/source-pack/short.zip"), dest, "The downloaded Source Pack is incomplete."},
        {url("/source-pack/page.zip"), dest, "The downloaded file is not a valid ZIP archive."},
    };
    // The folder the dialog chose, deleted since.
    fs::create_directory(dir_ / "deleted");
    // Leaves a path that is absolute and well formed but has no parent folder, so it gets past the
    // extension rule and fails on the folder.
    fs::remove(dir_ / "deleted");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " -> " + c.dest);
        const fs::path target(c.dest);
        // True only if the parent folder exists as well, since the old pack can be written only
        // then. This leaves out sub/pack.zip and the deleted folder.
        const bool absolute = target.is_absolute() && fs::exists(target.parent_path());
        if (absolute) testing::write_file(target, "the old pack");
        // Only a call that gets as far as the download clears a stale part file.
        const bool downloads = c.error.empty() || c.error.rfind("Source Pack", 0) == 0 ||
                               c.error.rfind("The downloaded", 0) == 0;
        // Replaces the last extension whatever its case, so both pack.zip and pack.ZIP give
        // pack.zip.part. That is the name the download has to clear.
        const fs::path part = fs::path(c.dest).replace_extension("zip.part");
        // The URL refusal begins with "The Source Pack", which matches neither prefix above, so
        // refused calls get no stale file and are not expected to clear one.
        if (downloads) testing::write_file(part, "stale");
        auto r = testing::invoke("download_source_pack_file", {{"url", c.url}, {"destination", c.dest}},
                                 env);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok) << r.value;
            EXPECT_EQ(r.value, json({{"path", c.dest}, {"bytes", kZip.size()}}));
            EXPECT_EQ(testing::read_file(target), kZip);
        } else {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.value, c.error);
            if (absolute) {
                // Holds for refusals and failed downloads alike: the file that was there before
                // the call is untouched.
                EXPECT_EQ(testing::read_file(target), "the old pack");
            }
        }
        if (downloads) {
            EXPECT_FALSE(fs::exists(part));
        }
        // Several cases share one destination, so it is removed before the next case writes its
        // own old pack.
        if (absolute) fs::remove(target);
    }
    // The command must report the missing folder, not create it again.
    EXPECT_FALSE(fs::exists(dir_ / "deleted"));
}

}  // namespace
}  // namespace qv::shell_commands
