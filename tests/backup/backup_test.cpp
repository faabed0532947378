/*
 * Exercises backup and restore of a data directory, partly by running the real program with a
 * scripted dialog answer and partly by calling the functions in this process. A typical test fills
 * a temporary home, snapshots the data directory as a map from path to bytes, runs a backup or
 * restore, and compares whole maps and the sorted listing of the home folder, so leftovers show up
 * as well as losses. Archives come from the program itself, from Python's zipfile, or from
 * hand-built entries that carry wrong checksums, sizes or paths. The last tests cover file modes,
 * the manifest text and time formats, and ZIP64 output.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "backend/backend_fixtures.hpp"
#include "backup/backup.hpp"
#include "backup/zip_writer.hpp"
#include "tools/support/test_env.hpp"
#include "util/utc_time.hpp"
#include "zip_fixture_support.hpp"

namespace qv::backup {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace testing;

// The lifecycle log that every run of the program writes into the data
// directory; comparisons leave it out.
bool lifecycle_log(const std::string& rel) { return rel == "logs" || rel.rfind("logs/", 0) == 0; }

// Files (path → bytes) and folders (path/ → "") below `root`, links not followed.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> out;
    // A root that does not exist gives an empty map, the same result as an empty folder.
    if (!fs::exists(root)) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(root).generic_string();
        if (lifecycle_log(rel)) continue;
        // Links are tested first because is_directory() follows them: a link to a folder would
        // otherwise be recorded as a real folder. The "->" prefix keeps a link apart from a
        // regular file that holds the same text.
        if (it->is_symlink()) out[rel] = "->" + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) out[rel + "/"] = "";
        else out[rel] = qv::testing::read_file(it->path());
    }
    return out;
}

// Direct children only, by name. Directory order is unspecified, so the names are sorted before
// tests compare them with literal lists, where ".dravik" comes ahead of names that start with a
// letter.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Runs one command in a child process and returns its JSON reply. HOME and the dialog answer are
// set last, so they win over entries of the same name in `env`. Refused commands must also exit
// with 0: their failure is in the "err" key of the reply, not in the exit code.
json invoke(const qv::testing::TempHome& home, const std::string& command, const std::string& answer,
            std::map<std::string, std::optional<std::string>> env = {}) {
    env["HOME"] = home.path().string();
    env["QV_TEST_DIALOG_ANSWER"] = answer;
    auto r = qv::testing::run_program({QV_INVOKE, command, "{}"}, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return json::parse(r.out);
}

// Tests pass nested paths without making the folders first, so they depend on write_file creating
// the parents.
void write_at(const fs::path& p, const std::string& data) { qv::testing::write_file(p, data); }

// Builds a data directory with kept and skipped names, odd names, links and a fifo, then checks
// the archive with unzip and with the tests' own reader. The walk is judged by exact equality of
// the stored and expected maps, so an extra entry fails as surely as a lost one.
TEST(BackupCreate, KeepsAndSkipsAsATableAndWritesAStrictZip) {
    qv::testing::TempHome home;
    const fs::path data = home.data_dir();
    const fs::path outside = home.path() / "outside";
    struct Case {
        const char* path;
        bool kept;
    } cases[] = {
        {"config.json", true},
        {"distance.json", true},  // only the whole first name is a build folder
        {"targets/t.txt", true},
        {"node_modules_old/k.js", true},
        {"dist/app.js", false},
        {"target/debug/x", false},
        {"node_modules/m/index.js", false},
        {"projects/web/node_modules/p.js", true},
        {"businesses/a/dist/index.html", true},
        {"app.lock", false},
        {"sub/upload.tmp", false},
        {"cache.tmp/inner.txt", false},
        {"notes.Tmp", true},
        {"sub/name.md", true},
        {"a..b.txt", true},
        {"\xC3\xBC" "ber/gr\xC3\xBC\xC3\x9F" "e.txt", true},
    };
    // Entry name to bytes, as the archive should hold them. Whatever is created below without
    // being added here is thereby expected to be left out.
    std::map<std::string, std::string> expected;
    unsigned seed = 1;
    for (const auto& c : cases) {
        // Odd seeds write random data of a little over 70000 bytes (the first file has 70001),
        // even seeds just the path and a newline, so large and tiny entries alternate through the
        // table.
        const std::string bytes = seed % 2 ? random_bytes(70000 + seed, seed) : std::string(c.path) + "\n";
        write_at(data / c.path, bytes);
        if (c.kept) expected[c.path] = bytes;
        ++seed;
    }
    // A name that is no UTF-8 is stored with U+FFFD in its place.
    write_at(data / "bad\xFF.txt", "not utf-8");
    // The single byte FF becomes the three bytes EF BF BD, which is U+FFFD in UTF-8.
    expected["bad\xEF\xBF\xBD.txt"] = "not utf-8";
    // Not added to `expected`: folders that hold no files get no entry of their own.
    fs::create_directories(data / "empty" / "deeper");
    // A link to a folder outside is stored as that folder; a link back into
    // the walk and a broken link are left out; a fifo is never opened.
    write_at(outside / "shared.txt", "shared");
    fs::create_directory_symlink(outside, data / "linked");
    expected["linked/shared.txt"] = "shared";
    fs::create_directory_symlink(data, data / "sub" / "loop");
    fs::create_symlink(data / "gone", data / "broken");
    // Opening a fifo for reading blocks until a writer appears, so a walk that tried to read this
    // one would hang the test instead of failing it.
    ASSERT_EQ(mkfifo((data / "pipe").c_str(), 0600), 0);

    const fs::path archive = home.path() / "out" / "b.zip";
    fs::create_directories(archive.parent_path());
    const auto before = std::chrono::system_clock::now();
    json r = invoke(home, "backup_create", archive.string());
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    EXPECT_EQ(r["ok"]["path"], archive.string());
    // A lower bound only, because the log files of the run may be counted too and `expected` does
    // not list them.
    EXPECT_GE(r["ok"]["file_count"], expected.size());
    EXPECT_EQ(r["ok"]["size_bytes"], fs::file_size(archive));

    // A second, independent reader: unzip -t unpacks each entry in memory and compares its
    // checksum.
    auto t = qv::testing::run_program({"unzip", "-t", "-q", archive.string()});
    EXPECT_EQ(t.exit_code, 0) << t.out << t.err;

    auto entries = read_our_zip(archive);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].name, kManifestName);
    // Fixes the key order, the two-space indent and the lack of a final newline, since regex_match
    // must cover the whole text. The fraction of a second may be absent or have exactly 3, 6 or 9
    // digits.
    const std::regex shape(
        "\\{\n  \"app\": \"quorvel\",\n  \"version\": 1,\n  \"created_at\": "
        "\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{3}|\\.\\d{6}|\\.\\d{9})?\\+00:00\",\n"
        "  \"app_version\": \"" QV_APP_VERSION "\"\n\\}");
    EXPECT_TRUE(std::regex_match(entries[0].data, shape)) << entries[0].data;
    // Starts at index 1 because entry 0 is the manifest, checked just above.
    std::map<std::string, std::string> stored;
    for (size_t i = 1; i < entries.size(); ++i)
        if (!lifecycle_log(entries[i].name)) stored[entries[i].name] = entries[i].data;
    EXPECT_EQ(stored, expected);
    // One UTC moment for every entry.
    const auto settings = entry_settings_at(before);
    // The date is compared with the moment taken before the run, but the time only with the first
    // entry: DOS times step by two seconds, and the program may start its backup in a later step
    // than `before`.
    for (const auto& e : entries) {
        EXPECT_EQ(e.dos_date, settings.dos_date) << e.name;
        EXPECT_EQ(e.dos_time, entries[0].dos_time) << e.name;
    }
}

// Covers both a new archive and one that replaces an older file of the same name. The old file
// already lies in the walked tree when the backup begins, so it could slip in as ordinary data.
TEST(BackupCreate, AnArchiveInsideTheDataDirectoryLeavesItselfOut) {
    for (bool existed : {false, true}) {
        qv::testing::TempHome home;
        write_at(home.data_dir() / "a.txt", "a");
        const fs::path archive = home.data_dir() / "saves" / "mine.zip";
        if (existed) write_at(archive, "old");
        else fs::create_directories(archive.parent_path());
        json r = invoke(home, "backup_create", archive.string());
        ASSERT_TRUE(r.contains("ok")) << r.dump();
        // A vector rather than a map, so the order is checked as well: the manifest has to come
        // first.
        std::vector<std::string> names;
        for (const auto& e : read_our_zip(archive))
            if (!lifecycle_log(e.name)) names.push_back(e.name);
        // Neither saves/mine.zip nor its folder appears, as the folder holds nothing else.
        EXPECT_EQ(names, (std::vector<std::string>{kManifestName, "a.txt"}));
    }
}

// Checks that cancelling either dialog gives an error reply and changes nothing on disk, and that
// a backup without a data directory fails with the path in its message.
TEST(BackupCommands, CancelsAndAMissingDataDirectory) {
    qv::testing::TempHome home;
    const auto log = home.path() / "dialogs.log";
    {
        // Checked before any dialog (in this process, which shows none).
        auto missing = backup_create();
        // The data directory does not exist yet; the write of keep.txt further down creates it, so
        // this block has to stay first.
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(), "No data directory to back up at " + home.data_dir().string());
    }

    write_at(home.data_dir() / "keep.txt", "k");
    json r = invoke(home, "backup_create", "cancel", {{"QV_TEST_DIALOG_LOG", log.string()}});
    EXPECT_EQ(r, json({{"err", "Backup cancelled"}}));
    // The log holds one JSON object per line, and the first line describes the save dialog.
    const auto spec = json::parse(qv::testing::read_file(log).substr(0, qv::testing::read_file(log).find('\n')));
    EXPECT_EQ(spec["kind"], "save");
    EXPECT_TRUE(std::regex_match(spec["fileName"].get<std::string>(),
                                 std::regex("dravik-backup-\\d{4}-\\d\\d-\\d\\d-\\d{6}\\.zip")));
    EXPECT_EQ(spec["filters"], json::parse(R"([{"name":"ZIP archive","extensions":["zip"]}])"));

    r = invoke(home, "backup_restore", "cancel");
    EXPECT_EQ(r, json({{"err", "Restore cancelled"}}));
    // The dialog log was put there by this test; beyond it the home folder holds only the data
    // directory, so neither cancelled command left a temporary folder or an archive.
    EXPECT_EQ(names_in(home.path()), (std::vector<std::string>{".dravik", "dialogs.log"}));
    EXPECT_EQ(tree_of(home.data_dir()), (std::map<std::string, std::string>{{"keep.txt", "k"}}));
}

// Backs up, alters the data, restores, and then expects the original tree in place and the altered
// tree in the folder moved aside.
TEST(BackupRestore, RoundTripsByteForByteAndKeepsThePreviousData) {
    qv::testing::TempHome home;
    const fs::path data = home.data_dir();
    write_at(data / "config.json", "{}");
    write_at(data / "bin" / "blob", random_bytes(300000, 7));
    write_at(data / "a..b.txt", "dots inside a name are fine");
    write_at(data / "deep" / "er" / "\xE2\x82\xAC.txt", "euro");
    // Taken before the program runs, so it holds just the four files and their folders.
    const auto original = tree_of(data);
    const fs::path archive = home.path() / "b.zip";
    ASSERT_TRUE(invoke(home, "backup_create", archive.string()).contains("ok"));

    write_at(data / "config.json", "changed");
    write_at(data / "new.txt", "new");
    const auto changed = tree_of(data);
    json r = invoke(home, "backup_restore", archive.string());
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    EXPECT_EQ(r["ok"]["restored_from"], archive.string());
    // Four files were written here; log files in the archive can raise the count.
    EXPECT_GE(r["ok"]["file_count"], 4);
    // Equality also proves that new.txt is gone: a restore replaces the directory and does not
    // merge into it.
    EXPECT_EQ(tree_of(data), original);
    const std::string aside = r["ok"]["backup_of_existing"];
    EXPECT_TRUE(std::regex_match(fs::path(aside).filename().string(),
                                 std::regex("\\.dravik\\.pre-restore-\\d{4}-\\d\\d-\\d\\d-\\d{6}")));
    // The old data stays in the same parent folder as the data directory.
    EXPECT_EQ(fs::path(aside).parent_path(), home.path());
    EXPECT_EQ(tree_of(aside), changed);

    // Without a data directory nothing is moved aside (in this process: a
    // program run makes the data directory for its log before any command).
    fs::remove_all(data);
    // Called directly, the function takes the time stamp as an argument, which lets tests fix the
    // name of the folder moved aside.
    auto again = restore_backup(archive, data, "2025-03-14-093005");
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(again->backup_of_existing);
    EXPECT_EQ(tree_of(data), original);
}

// Restores two archives the program did not write. Between them they bring folder entries,
// backslash separators, bzip2 and zstd data, both name encodings and a link.
TEST(BackupRestore, ForeignArchivesWithFoldersSeparatorsMethodsAndLinks) {
    qv::testing::TempHome home;
    const fs::path scratch = home.path() / "scratch";
    // Python's zipfile: folder entries, a backslash name, bzip2.
    const fs::path py = home.path() / "py.zip";
    // The names pass through two layers of escaping: four backslashes in the C++ literal become
    // two in the Python source and one in the entry name. The manifest sits inside a single-quoted
    // Python string, so it must contain no single quote, backslash or line break.
    auto made = qv::testing::run_program(
        {"python3", "-c",
         "import zipfile,sys\n"
         "z=zipfile.ZipFile(sys.argv[1],'w')\n"
         "z.writestr('_dravik_backup_manifest.json','" + manifest_json() + "')\n"
         "z.writestr(zipfile.ZipInfo('empty/'),'')\n"
         "z.writestr(zipfile.ZipInfo('nested\\\\dir\\\\'),'')\n"
         "z.writestr('win\\\\style\\\\name.txt','back',compress_type=zipfile.ZIP_DEFLATED)\n"
         "z.writestr('bz/b.txt','bz'*5000,compress_type=zipfile.ZIP_BZIP2)\n"
         "z.close()\n",
         py.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    json r = invoke(home, "backup_restore", py.string());
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    // Counts win/style/name.txt and bz/b.txt; the manifest and the two folder entries are not
    // counted.
    EXPECT_EQ(r["ok"]["file_count"], 2);
    auto tree = tree_of(home.data_dir());
    EXPECT_EQ(tree.count("empty/"), 1u);
    EXPECT_EQ(tree.count("nested/dir/"), 1u);
    EXPECT_EQ(tree["win/style/name.txt"], "back");
    std::string bz;
    for (int i = 0; i < 5000; ++i) bz += "bz";
    EXPECT_EQ(tree["bz/b.txt"], bz);
    // A second restore within the same second finds this aside name taken,
    // which is refused by design; this test is about the archives.
    if (r["ok"]["backup_of_existing"].is_string())
        fs::remove_all(r["ok"]["backup_of_existing"].get<std::string>());

    // Our builder: zstd, a CP437 name without the UTF-8 flag, a flagged UTF-8
    // name, and a link inside that becomes a file of its text.
    RawEntry cp437 = stored("men\x81.txt", "cp437");
    RawEntry utf8 = stored("caf\xC3\xA9.txt", "utf8");
    // Bit 11 of the flags marks the name as UTF-8. The entry before it leaves the bit unset, so
    // its byte 81 has to be read as CP437.
    utf8.flags = 0x800;
    const fs::path raw = home.path() / "raw.zip";
    qv::testing::write_file(raw, build_zip({stored(kManifestName, manifest_json()),
                                            zstded("z/data.bin", random_bytes(50000, 3), scratch),
                                            cp437, utf8, link_entry("dir/l", "../config.json"),
                                            deflated("config.json", "{}")}));
    r = invoke(home, "backup_restore", raw.string());
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    // The zstd file, the two encoded names, the link and config.json make five; the manifest is
    // again left out.
    EXPECT_EQ(r["ok"]["file_count"], 5);
    tree = tree_of(home.data_dir());
    EXPECT_EQ(tree["z/data.bin"], random_bytes(50000, 3));
    // Byte 81 is ü in CP437, which is C3 BC in UTF-8.
    EXPECT_EQ(tree["men\xC3\xBC.txt"], "cp437");
    EXPECT_EQ(tree["caf\xC3\xA9.txt"], "utf8");
    // tree_of would show a real link as "->../config.json", so this value proves a regular file
    // holding the link's target as its text.
    EXPECT_EQ(tree["dir/l"], "../config.json");
    EXPECT_EQ(tree.count(kManifestName), 0u);
}

// Each row gives an archive that must be refused, with the beginning of its error. Afterwards the
// home folder must look exactly as before, whichever entry caused the refusal.
TEST(BackupRestore, RefusalsLeaveTheDataDirectoryUntouched) {
    struct Case {
        std::string label;
        std::string zip;  // archive bytes; empty: no file at all
        std::string error;
    };
    // Puts first.txt ahead of the manifest and the tested entries last. The manifest therefore has
    // to be found away from the front, and a restore that wrote entries while still checking would
    // already have put first.txt on disk.
    auto with = [](std::vector<RawEntry> rest, const std::string& manifest = manifest_json()) {
        rest.insert(rest.begin(), stored(kManifestName, manifest));
        rest.insert(rest.begin(), stored("first.txt", "would be written first"));
        return build_zip(rest);
    };
    const std::string refuse = "Refusing unsafe path in archive: ";
    // Paths are judged by where they lead: a/b/../../../evil goes two levels down and three up, so
    // it ends one above the root. Link targets count from the link's own folder: ../../x in d/l
    // climbs out, while ../config.json in dir/l, in the test before, stays inside and is accepted.
    std::vector<Case> cases = {
        {"no file", "", "Open ZIP failed: No such file or directory"},
        {"not a zip", "plain text, no zip", "Read ZIP failed: "},
        {"no manifest", build_zip({stored("a.txt", "a")}), "Not a Quorvel backup (manifest missing)"},
        {"newer", with({}, manifest_json("quorvel", 2)),
         "Backup was created by a newer version (manifest v2). Update the app and try again."},
        {"other app", with({}, manifest_json("Quorvel")), "Backup file is not from Quorvel"},
        {"no app_version", with({}, R"({"app":"quorvel","version":1,"created_at":"x"})"),
         "Parse manifest: missing field `app_version`"},
        {"twice", with({}, R"({"app":"quorvel","app":"quorvel","version":1,"created_at":"x","app_version":"1"})"),
         "Parse manifest: duplicate field `app`"},
        {"parent", with({stored("../evil", "x")}), refuse + "../evil"},
        {"deep parent", with({stored("a/b/../../../evil", "x")}), refuse + "a/b/../../../evil"},
        // The zip reader hands backslashes over as forward slashes.
        {"backslash parent", with({stored("a\\..\\..\\evil", "x")}), refuse + "a/../../evil"},
        {"absolute", with({stored("/tmp/evil", "x")}), refuse + "/tmp/evil"},
        {"backslash root", with({stored("\\evil", "x")}), refuse + "/evil"},
        {"drive", with({stored("C:evil", "x")}), refuse + "C:evil"},
        {"drive root", with({stored("c:/evil", "x")}), refuse + "c:/evil"},
        {"unc", with({stored("\\\\server\\share\\evil", "x")}), refuse + "//server/share/evil"},
        {"device", with({stored("\\\\?\\C:\\evil", "x")}), refuse + "//?/C:/evil"},
        {"absolute link", with({link_entry("l", "/etc/passwd")}), refuse + "l"},
        {"climbing link", with({link_entry("d/l", "../../x")}), refuse + "d/l"},
        {"late refusal", with({stored("ok.txt", "ok"), stored("b/../../x", "x")}), refuse + "b/../../x"},
    };
    for (const auto& c : cases) {
        qv::testing::TempHome home;
        write_at(home.data_dir() / "keep.txt", "k");
        const fs::path archive = home.path() / "in.zip";
        // Only the "no file" row has empty bytes, so there the archive path names nothing.
        if (!c.zip.empty()) qv::testing::write_file(archive, c.zip);
        auto r = restore_backup(archive, home.data_dir(), "2025-03-14-093005");
        ASSERT_FALSE(r) << c.label;
        // rfind(text, 0) == 0 means "starts with"; some rows end before the part of the message
        // that comes from the system or the zip reader.
        EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.label << ": " << r.error();
        EXPECT_EQ(tree_of(home.data_dir()), (std::map<std::string, std::string>{{"keep.txt", "k"}})) << c.label;
        std::vector<std::string> expected{".dravik"};
        if (!c.zip.empty()) expected.push_back("in.zip");
        // An unpacking folder left behind, or a data directory moved aside too early, would show
        // up as an extra name here.
        EXPECT_EQ(names_in(home.path()), expected) << c.label;
        // "../evil" counted from the data directory would land at this path.
        EXPECT_FALSE(fs::exists(home.path() / "evil")) << c.label;
    }
    // Version 0 and extra keys are accepted.
    qv::testing::TempHome home;
    const fs::path archive = home.path() / "old.zip";
    qv::testing::write_file(
        archive, with({stored("x.txt", "x")},
                      R"({"app":"quorvel","version":0,"created_at":"x","app_version":"0.1","extra":[1]})"));
    auto r = restore_backup(archive, home.data_dir(), "2025-03-14-093005");
    ASSERT_TRUE(r) << r.error();
    // first.txt, added by the helper, and x.txt.
    EXPECT_EQ(r->file_count, 2u);
}

// The damaged entry sits between two good ones, so the failure comes when second.txt may already
// be unpacked. The partial result has to be removed and the old data must stay where it is.
TEST(BackupRestore, ABadChecksumLeavesTheDataDirectoryAndNoFolderBehind) {
    qv::testing::TempHome home;
    write_at(home.data_dir() / "keep.txt", "k");
    RawEntry bad = deflated("third.bin", random_bytes(200000, 9));
    bad.bad_crc = true;
    const fs::path archive = home.path() / "bad.zip";
    qv::testing::write_file(archive, build_zip({stored(kManifestName, manifest_json()),
                                                deflated("second.txt", "two"), bad,
                                                stored("fourth.txt", "four")}));
    json r = invoke(home, "backup_restore", archive.string());
    ASSERT_TRUE(r.contains("err")) << r.dump();
    // The message names the entry that failed; the text after the colon is left open.
    EXPECT_EQ(r["err"].get<std::string>().rfind("Read third.bin: ", 0), 0u) << r["err"];
    EXPECT_EQ(tree_of(home.data_dir()), (std::map<std::string, std::string>{{"keep.txt", "k"}}));
    EXPECT_EQ(names_in(home.path()), (std::vector<std::string>{".dravik", "bad.zip"}));
}

// The time stamp has a resolution of one second, so two restores can ask for the same aside name.
// The second must fail rather than replace the data the first one set aside.
TEST(BackupRestore, TwoRestoresInOneSecond) {
    qv::testing::TempHome home;
    const fs::path data = home.data_dir();
    write_at(data / "v.txt", "first");
    const fs::path archive = home.path() / "b.zip";
    qv::testing::write_file(archive, build_zip({stored(kManifestName, manifest_json()), stored("v.txt", "restored")}));
    auto first = restore_backup(archive, data, "2025-03-14-093005");
    ASSERT_TRUE(first) << first.error();
    // The name is built from the data directory's own name, ".pre-restore-" and the stamp.
    EXPECT_EQ(first->backup_of_existing, (home.path() / ".dravik.pre-restore-2025-03-14-093005").string());
    // The aside name of this second is taken, even by an empty folder.
    write_at(data / "v.txt", "second");
    // The first pass finds the folder left by the first restore, with a file in it, the second an
    // empty one. The empty case needs its own check because a POSIX rename of a folder onto an
    // empty folder succeeds and silently replaces it.
    for (bool empty_aside : {false, true}) {
        if (empty_aside) {
            fs::remove_all(home.path() / ".dravik.pre-restore-2025-03-14-093005");
            fs::create_directory(home.path() / ".dravik.pre-restore-2025-03-14-093005");
        }
        auto again = restore_backup(archive, data, "2025-03-14-093005");
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), "Could not move existing data aside: File exists");
        // The current data was neither moved nor overwritten by the refused attempt.
        EXPECT_EQ(tree_of(data), (std::map<std::string, std::string>{{"v.txt", "second"}}));
        EXPECT_EQ(names_in(home.path()),
                  (std::vector<std::string>{".dravik", ".dravik.pre-restore-2025-03-14-093005", "b.zip"}));
    }
}

// The archive file is opened once: its name given to another file, or the
// file rewritten in place, right after it was opened or after it was checked,
// never gets an entry written outside the data directory.
TEST(BackupRestore, AnArchiveSwappedAfterItWasOpenedNeverWritesOutside) {
    struct Case {
        const char* label;
        RestoreStep at;
        bool in_place;
        bool restores;  // else refused, the data directory as it was
    } cases[] = {
        {"renamed over once opened", RestoreStep::opened, false, true},
        {"renamed over once checked", RestoreStep::checked, false, true},
        {"rewritten once opened", RestoreStep::opened, true, false},    // the checks see it
        {"rewritten once checked", RestoreStep::checked, true, false},  // refused as it is written
    };
    const std::string content(100, 'v');
    const std::string good =
        build_zip({stored(kManifestName, manifest_json()), stored("v.txt", content)});
    // Both names lead to the home folder, next to the data directory, where the checks below look
    // for them.
    const std::string hostile = build_zip({stored(kManifestName, manifest_json()),
                                           stored("../X", "x"), stored("../.profile", "evil")});
    // Removes the hook however the test ends, including a failed ASSERT or the skip. The hook
    // captures locals by reference, so a later restore in this process must not call it.
    struct Unhook {
        ~Unhook() { set_restore_test_hook(nullptr); }
    } unhook;
    for (const auto& c : cases) {
        qv::testing::TempHome home;
        write_at(home.data_dir() / "keep.txt", "k");
        const fs::path archive = home.path() / "in.zip";
        qv::testing::write_file(archive, good);
        // Compared with 1 after the restore: a hook that did not fire at the chosen step would let
        // the case pass without testing anything.
        int swaps = 0;
        const bool hooked = set_restore_test_hook([&](RestoreStep step) {
            if (step != c.at) return;
            ++swaps;
            if (c.in_place) {
                // Truncating keeps the same file, so a descriptor that is already open reads the
                // new bytes. The temporary stream closes at the end of the statement, which puts
                // the whole content in place before the restore continues.
                std::ofstream(archive, std::ios::binary | std::ios::trunc) << hostile;
            } else {
                // Renaming gives the name to another file while an open descriptor still refers to
                // the old one. That is why these cases restore the good archive.
                qv::testing::write_file(home.path() / "swap.zip", hostile);
                fs::rename(home.path() / "swap.zip", archive);
            }
        });
        if (!hooked) GTEST_SKIP() << "this build has no test seams";
        auto r = restore_backup(archive, home.data_dir(), "2025-03-14-093005");
        EXPECT_EQ(swaps, 1) << c.label;
        EXPECT_FALSE(fs::exists(home.path() / "X")) << c.label;
        EXPECT_FALSE(fs::exists(home.path() / ".profile")) << c.label;
        std::vector<std::string> names{".dravik", "in.zip"};
        if (c.restores) {
            ASSERT_TRUE(r) << c.label << ": " << r.error();
            EXPECT_EQ(tree_of(home.data_dir()),
                      (std::map<std::string, std::string>{{"v.txt", content}}))
                << c.label;
            // Inserted at the second position to keep the list sorted: ".dravik" is a prefix of
            // this name, and both come before "in.zip".
            names.insert(names.begin() + 1, ".dravik.pre-restore-2025-03-14-093005");
        } else {
            ASSERT_FALSE(r) << c.label;
            // Both in-place cases give this same error, so the path is tested again when entries
            // are written, not only in the first check.
            EXPECT_EQ(r.error(), "Refusing unsafe path in archive: ../X") << c.label;
            EXPECT_EQ(tree_of(home.data_dir()),
                      (std::map<std::string, std::string>{{"keep.txt", "k"}}))
                << c.label;
        }
        EXPECT_EQ(names_in(home.path()), names) << c.label;
    }
}

// A small archive that inflates past the free space fills no disk: what it
// declares is weighed first, and no entry may write more than that.
TEST(BackupRestore, AnArchiveLargerThanItsDiskIsRefusedBeforeAnythingIsWritten) {
    RawEntry huge = deflated("huge.bin", std::string(1 << 20, '\0'));
    // 2^60 is 1152921504606846976. With the one byte of first.txt the total is
    // 1152921504606846977, the number in the expected message, so the manifest is not part of the
    // sum.
    huge.declared_size = 1ull << 60;
    RawEntry lying = deflated("lying.bin", std::string(1 << 20, '\0'));
    // Ten declared bytes pass the check for free space, but the data inflates to 1048576, so only
    // the limit applied while writing can stop it.
    lying.declared_size = 10;
    struct Case {
        const char* label;
        std::vector<RawEntry> entries;
        std::string error;  // its beginning
    } cases[] = {
        {"declares more than is free",
         {stored("first.txt", "1"), huge},
         "Not enough free space to restore: the backup holds 1152921504606846977 bytes, the disk "
         "has "},
        {"holds more than it declares", {stored("first.txt", "1"), lying}, "Read lying.bin: "},
    };
    for (const auto& c : cases) {
        qv::testing::TempHome home;
        write_at(home.data_dir() / "keep.txt", "k");
        const fs::path archive = home.path() / "in.zip";
        // The manifest goes first so that the archive counts as a backup and the sizes are what
        // gets it refused.
        std::vector<RawEntry> entries{stored(kManifestName, manifest_json())};
        entries.insert(entries.end(), c.entries.begin(), c.entries.end());
        qv::testing::write_file(archive, build_zip(entries));
        auto r = restore_backup(archive, home.data_dir(), "2025-03-14-093005");
        ASSERT_FALSE(r) << c.label;
        EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.label << ": " << r.error();
        EXPECT_EQ(tree_of(home.data_dir()), (std::map<std::string, std::string>{{"keep.txt", "k"}}))
            << c.label;
        EXPECT_EQ(names_in(home.path()), (std::vector<std::string>{".dravik", "in.zip"}))
            << c.label;
    }
}

// Modes below `root` that are not the owner's alone: 0700 for folders, 0600
// for files. Links are not followed.
std::vector<std::string> wider_than_owner(const fs::path& root) {
    std::vector<std::string> out;
    auto check = [&](const fs::path& p) {
        // symlink_status looks at the link itself; status would report the type and mode of its
        // target.
        const auto st = fs::symlink_status(p);
        if (st.type() == fs::file_type::symlink) return;
        const auto want = st.type() == fs::file_type::directory
                              ? fs::perms::owner_all
                              : fs::perms::owner_read | fs::perms::owner_write;
        // The mask keeps the set-id and sticky bits too, so a folder with mode 2700 is reported.
        // The test is for equality, which means narrower modes are listed as well.
        const auto mode = st.permissions() & fs::perms::mask;
        if (mode != want) {
            char octal[8];
            std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode));
            // Relative to the parent of `root`, so an entry starts with the root's own name, for
            // example ".dravik/config.json 644".
            out.push_back(p.lexically_relative(root.parent_path()).string() + " " + octal);
        }
    };
    // The recursive iterator yields what lies below the root but not the root itself.
    check(root);
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it)
        check(it->path());
    return out;
}

// Runs real commands that write settings, a database, an archive and a restored tree, then checks
// the modes of both the new data directory and the one moved aside.
TEST(DataDirectoryModes, AFreshStartABackupAndARestoreLeaveOnlyTheOwnersModes) {
    qv::testing::TempHome home;
    qv::testing::BackendTree tree(qv::testing::real_bundle_dir());
    // With this umask, files and folders created with the usual default modes come out as 644 and
    // 755. Child processes inherit it, so the expected 600 and 700 cannot come from a strict umask
    // of the machine.
    const mode_t previous = ::umask(022);
    // Puts the previous umask back when the test ends, also after a failed ASSERT, since the
    // setting applies to the whole process.
    struct Restore {
        mode_t m;
        ~Restore() { ::umask(m); }
    } restore_umask{previous};
    const fs::path archive = home.path() / "b.zip";
    // The one answer serves both dialogs: the backup saves to this path and the restore opens it.
    std::map<std::string, std::optional<std::string>> env{
        {"HOME", home.path().string()}, {"QV_TEST_DIALOG_ANSWER", archive.string()}};
    // `calls` alternates command names and JSON arguments, and the program prints one line of JSON
    // per command, so eight strings must give four lines.
    auto run = [&](std::vector<std::string> calls) {
        std::vector<std::string> argv{QV_INVOKE};
        argv.insert(argv.end(), calls.begin(), calls.end());
        auto r = qv::testing::run_program(argv, env);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::vector<json> out;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
        EXPECT_EQ(out.size(), calls.size() / 2) << r.out << r.err;
        for (const auto& o : out) EXPECT_TRUE(o.contains("ok")) << o.dump();
        return out;
    };
    // Settings through the safe writer, a record in the backend's database,
    // then a backup and its restore, all in one run of the program.
    run({"save_personality", R"({"content":"Be brief."})", "crm_contact_create",
         R"({"data":{"name":"Ann"}})", "backup_create", "{}", "backup_restore", "{}"});
    ASSERT_TRUE(fs::exists(home.data_dir() / "backend.sqlite3"));
    // Collected mainly for the failure messages, but the lower bound also guards against a mode
    // check that passes because there was almost nothing to look at.
    std::vector<std::string> files;
    for (auto it = fs::recursive_directory_iterator(home.data_dir());
         it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file())
            files.push_back(it->path().lexically_relative(home.data_dir()).string());
    EXPECT_GE(files.size(), 3u) << ::testing::PrintToString(files);
    EXPECT_EQ(wider_than_owner(home.data_dir()), std::vector<std::string>{})
        << ::testing::PrintToString(files);
    // The folder moved aside is the data directory as the program wrote it.
    const fs::path aside = home.path() / names_in(home.path()).at(1);
    ASSERT_EQ(aside.filename().string().rfind(".dravik.pre-restore-", 0), 0u) << aside;
    ASSERT_TRUE(fs::exists(aside / "backend.sqlite3"));
    ASSERT_TRUE(fs::exists(aside / "personality.md"));
    EXPECT_EQ(wider_than_owner(aside), std::vector<std::string>{});
    // The archive lies outside the data directory, so its mode needs a check of its own.
    EXPECT_EQ(fs::status(archive).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);

    // A data directory left wider by an older version is closed at start.
    fs::permissions(home.data_dir(), fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
    // The command itself does not matter here; starting the program is what has to bring the
    // folder from 755 back to 700.
    run({"load_personality", "{}"});
    EXPECT_EQ(fs::status(home.data_dir()).permissions() & fs::perms::mask, fs::perms::owner_all);
}

// Checks the manifest's exact text and its way back through the parser, then the conversion of
// clock times to RFC 3339 and to DOS fields.
TEST(BackupFormat, ManifestTextAndTimes) {
    Manifest m{"quorvel", 1, "2025-03-14T08:30:05.123456700+00:00", "0.5.3"};
    const std::string text = manifest_text(m);
    EXPECT_EQ(text,
              "{\n  \"app\": \"quorvel\",\n  \"version\": 1,\n  \"created_at\": "
              "\"2025-03-14T08:30:05.123456700+00:00\",\n  \"app_version\": \"0.5.3\"\n}");
    auto back = parse_manifest(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->created_at, m.created_at);

    using namespace std::chrono;
    const auto base = sys_days{year{2025} / 3 / 14} + hours{8} + minutes{30} + seconds{5};
    // The fraction gets the shortest of 0, 3, 6 or 9 digits that loses nothing: 120 ms gives .120,
    // 5 µs gives .000005, and 123456700 ns needs all nine with its zeros kept. The nanosecond rows
    // compile only where system_clock counts nanoseconds.
    struct Case {
        system_clock::duration fraction;
        const char* text;
    } times[] = {
        {nanoseconds{0}, "2025-03-14T08:30:05+00:00"},
        {milliseconds{120}, "2025-03-14T08:30:05.120+00:00"},
        {microseconds{5}, "2025-03-14T08:30:05.000005+00:00"},
        {nanoseconds{123456700}, "2025-03-14T08:30:05.123456700+00:00"},
        {nanoseconds{1}, "2025-03-14T08:30:05.000000001+00:00"},
    };
    for (const auto& t : times) EXPECT_EQ(util::rfc3339_utc(base + t.fraction), t.text);

    // A DOS date packs year minus 1980, month and day; a time packs hours, minutes and half
    // seconds. So 2025 becomes 45, 5 seconds become 2 and 59 become 29. The format cannot express
    // 1975, which is raised to midnight on 1 January 1980.
    struct Dos {
        system_clock::time_point at;
        std::uint16_t date, time;
    } dos[] = {
        {base + seconds{0}, (45 << 9) | (3 << 5) | 14, (8 << 11) | (30 << 5) | 2},
        {sys_days{year{1975} / 6 / 1}, (0 << 9) | (1 << 5) | 1, 0},
        {sys_days{year{1980} / 1 / 1} + seconds{59}, (0 << 9) | (1 << 5) | 1, 29},
    };
    for (const auto& d : dos) {
        auto s = entry_settings_at(d.at);
        EXPECT_EQ(s.dos_date, d.date);
        EXPECT_EQ(s.dos_time, d.time);
    }
}

// Writes more entries than the 16-bit count of the classic end record can hold, then checks the
// trailing records byte by byte and has Python read the result.
TEST(ZipWriterLimits, ManyEntriesEndWithZip64Records) {
    const fs::path dir = qv::testing::make_temp_dir("qv-zip64-");
    const fs::path file = dir / "many.zip";
    auto w = ZipWriter::create(file);
    ASSERT_TRUE(w);
    const auto s = entry_settings_at(std::chrono::system_clock::now());
    // 65546 entries; cut to 16 bits the count would read 10.
    const int count = 65536 + 10;
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE((*w)->start_entry("f" + std::to_string(i), s));
        // Each entry holds its own index as text, so the content of the last one can be checked
        // below.
        ASSERT_TRUE((*w)->write(std::to_string(i)));
    }
    ASSERT_TRUE((*w)->finish());
    const std::string z = qv::testing::read_file(file);
    // The classic end says "see ZIP64" instead of a wrapped count.
    EXPECT_EQ(static_cast<unsigned char>(z[z.size() - 12]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(z[z.size() - 11]), 0xFF);
    // Counting back from the end: the 22-byte classic record, before it the 20-byte ZIP64 locator,
    // and before that the 56-byte ZIP64 end record.
    EXPECT_EQ(z.substr(z.size() - 22 - 20, 4), std::string("PK\x06\x07", 4));
    EXPECT_EQ(z.substr(z.size() - 22 - 20 - 56, 4), std::string("PK\x06\x06", 4));
    auto listed = qv::testing::run_program(
        {"python3", "-c",
         "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1])\nn=z.namelist()\n"
         "print(len(n), z.read(n[-1]).decode(), z.testzip())",
         file.string()});
    // Python must see all 65546 names, read "65545" from the last entry, and get None from
    // testzip(), meaning no entry failed its checksum.
    EXPECT_EQ(listed.out, std::to_string(count) + " " + std::to_string(count - 1) + " None\n") << listed.err;
    fs::remove_all(dir);
}

}  // namespace
}  // namespace qv::backup
