/*
 * Checks the two questions that decide whether local workers may run: what runtime-mode.json
 * allows, and whether this device owns the active business. Each table row writes its files into a
 * fresh temporary home, calls the reader and compares either the answer or the exact error text.
 * The mode tests also compare the status built for the page with the same file. Ownership depends
 * on the mode, so a blocked mode ends that check with the mode's own error.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <variant>
#include <nlohmann/json.hpp>

#include "settings/runtime_mode.hpp"
#include "tools/support/test_env.hpp"
#include "workspace_pilot/runtime_mode.hpp"

namespace qv::settings {
namespace {
namespace fs = std::filesystem;

// The texts tell the stages apart: kVerify for something that is not a regular file, kRead for
// bytes that are not UTF-8, kInvalid for bad JSON or a bad mode, kVersion for a bad version, and
// kRemote for a valid file that names a client.
constexpr const char* kVerify = "Cannot verify runtime mode; local workers are blocked";
constexpr const char* kInvalid = "Invalid runtime mode; local workers are blocked";
constexpr const char* kVersion = "Invalid runtime mode version; local workers are blocked";
constexpr const char* kRemote = "This device is a remote client; local server workers are disabled";
constexpr const char* kRead = "Cannot read runtime mode; local workers are blocked";

struct ModeCase {
    const char* name;
    // Kept optional because no file and an empty file differ: the first allows local workers, the
    // second blocks them.
    std::optional<std::string> text;  // none: no file
    const char* error;                // nullptr: allowed
};

TEST(RuntimeMode, FileContentsDecide) {
    // The version is judged before the mode and must be the integer 1, so 1.0 and "1" both fail.
    // An array such as [1] has no version and fails at the same point. The mode must match
    // exactly, so "Desktop" is refused. Extra keys and surrounding white space do no harm, but a
    // byte-order mark does.
    const ModeCase cases[] = {
        {"no file", std::nullopt, nullptr},
        {"desktop", R"({"version":1,"mode":"desktop"})", nullptr},
        {"desktop with white space and extra keys", " \n{\"mode\":\"desktop\",\"version\":1,\"x\":[]}\r\n", nullptr},
        {"client-only", R"({"version":1,"mode":"client-only"})", kRemote},
        {"empty file", "", kInvalid},
        {"float version", R"({"version":1.0,"mode":"desktop"})", kVersion},
        {"string version", R"({"version":"1","mode":"desktop"})", kVersion},
        {"no version", R"({"mode":"desktop"})", kVersion},
        {"version 2", R"({"version":2,"mode":"desktop"})", kVersion},
        {"negative version", R"({"version":-1,"mode":"desktop"})", kVersion},
        {"not an object", "[1]", kVersion},
        {"capital D", R"({"version":1,"mode":"Desktop"})", kInvalid},
        {"no mode", R"({"version":1})", kInvalid},
        {"mode not a string", R"({"version":1,"mode":1})", kInvalid},
        {"byte-order mark", "\xEF\xBB\xBF{\"version\":1,\"mode\":\"desktop\"}", kInvalid},
        {"trailing text", R"({"version":1,"mode":"desktop"} x)", kInvalid},
        {"invalid UTF-8", "{\"version\":1,\"mode\":\"desk\xFF\"}", kRead},
    };
    for (const auto& c : cases) {
        testing::TempHome home;
        fs::create_directories(home.data_dir());
        if (c.text) testing::write_file(home.data_dir() / "runtime-mode.json", *c.text);
        auto r = read_runtime_mode();
        if (!c.error) {
            EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error());
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
        // The page's status follows the same reading.
        const auto status = workspace_pilot::runtime_mode_status();
        // The whole object is compared, so an added or missing key fails too. clientOnly stays
        // false even for the client-only file; the block shows in localWorkersAllowed and in the
        // transfer version, which drops from 1 to 0.
        EXPECT_EQ(status, (nlohmann::json{{"clientOnly", false},
                                          {"accountScoped", false},
                                          {"localWorkersAllowed", c.error == nullptr},
                                          {"businessTaskTransferVersion", c.error ? 0 : 1}}))
            << c.name;
    }
}

TEST(RuntimeMode, DirectoryOrLinkCannotBeVerified) {
    {
        testing::TempHome home;
        // Something other than a file stands at the path, which must not be taken for "no file",
        // since that would allow local workers.
        fs::create_directories(home.data_dir() / "runtime-mode.json");
        EXPECT_EQ(read_runtime_mode().error(), kVerify);
    }
    {
        testing::TempHome home;
        fs::create_directories(home.data_dir());
        testing::write_file(home.path() / "real.json", R"({"version":1,"mode":"desktop"})");
        // The target holds a text that would be accepted as a plain file, so the refusal comes
        // from the link itself.
        fs::create_symlink(home.path() / "real.json", home.data_dir() / "runtime-mode.json");
        EXPECT_EQ(read_runtime_mode().error(), kVerify);
        // A dangling link is not "no file" either.
        fs::remove(home.path() / "real.json");
        EXPECT_EQ(read_runtime_mode().error(), kVerify);
    }
}

// One row of files and the expected answer: a bool when ownership could be decided, or the error
// text when it could not.
struct OwnerCase {
    const char* name;
    std::optional<std::string> config;
    std::string id;  // business whose files are written
    std::optional<std::string> connection;
    bool marker_dir;
    std::variant<bool, const char*> answer;
};

TEST(WorkerOwnership, ActiveBusinessConnection) {
    const std::string long_id(101, 'a');
    // No connection and no marker means the workers are local, so the answer is true. A connection
    // with isHost false or a disconnected marker gives false. A null or empty id falls back to
    // "default". Byte-order marks are skipped here, even two in a row, unlike in
    // runtime-mode.json. Rows with id "x" fail before any business file matters.
    const OwnerCase cases[] = {
        {"nothing at all", std::nullopt, "default", std::nullopt, false, true},
        {"empty id examines default", R"({"activeBusinessId":""})", "default",
         R"({"businessId":"default","isHost":false})", false, false},
        {"null id examines default", R"({"activeBusinessId":null})", "default",
         R"({"businessId":"default","isHost":false})", false, false},
        {"host with a BOM", "\xEF\xBB\xBF{\"activeBusinessId\":\"b-1\"}", "b-1",
         "\xEF\xBB\xBF\xEF\xBB\xBF{\"businessId\":\"b-1\",\"isHost\":true}", false, true},
        {"joined only", R"({"activeBusinessId":"b_2"})", "b_2",
         R"({"businessId":"b_2","isHost":false,"endpoint":7})", false, false},
        {"disconnected marker dir", R"({"activeBusinessId":"b3"})", "b3", std::nullopt, true, false},
        {"dot in id", R"({"activeBusinessId":"a.b"})", "x", std::nullopt, false, "Invalid selected business"},
        {"101 bytes", "{\"activeBusinessId\":\"" + long_id + "\"}", "x", std::nullopt, false,
         "Invalid selected business"},
        {"id a number", R"({"activeBusinessId":5})", "x", std::nullopt, false, "Invalid selected business"},
        {"other business", R"({"activeBusinessId":"b4"})", "b4", R"({"businessId":"b5","isHost":true})",
         false, "Business host identity mismatch"},
        {"isHost a string", R"({"activeBusinessId":"b6"})", "b6", R"({"businessId":"b6","isHost":"true"})",
         false, "Invalid business host ownership"},
        {"config not JSON", "{", "x", std::nullopt, false, "Invalid business worker ownership"},
        {"connection not JSON", R"({"activeBusinessId":"b7"})", "b7", "nope", false,
         "Invalid business worker ownership"},
    };
    for (const auto& c : cases) {
        testing::TempHome home;
        const fs::path data = home.data_dir();
        fs::create_directories(data / "workspace-pilots");
        if (c.config) testing::write_file(data / "config.json", *c.config);
        if (c.connection) testing::write_file(data / "workspace-pilots" / (c.id + ".json"), *c.connection);
        // The marker is a directory beside the connection file, and it counts even when that file
        // is missing.
        if (c.marker_dir) fs::create_directories(data / "workspace-pilots" / (c.id + ".disconnected"));
        auto r = read_active_business_connection();
        // The variant's active member selects the branch: a bool expects success, a text expects
        // failure.
        if (std::holds_alternative<bool>(c.answer)) {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
            EXPECT_EQ(*r, std::get<bool>(c.answer)) << c.name;
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error(), std::get<const char*>(c.answer)) << c.name;
        }
    }
}

TEST(WorkerOwnership, BlockedRuntimeModeAndUnverifiableFiles) {
    testing::TempHome home;
    const fs::path data = home.data_dir();
    fs::create_directories(data);
    // There is no config.json yet, a state that otherwise answers true, so the error can come from
    // the mode alone.
    testing::write_file(data / "runtime-mode.json", R"({"version":1,"mode":"client-only"})");
    EXPECT_EQ(read_active_business_connection().error(), kRemote);
    fs::remove(data / "runtime-mode.json");
    // With the mode file gone the check goes on to config.json, and a directory there is an error
    // and not a missing file.
    fs::create_directories(data / "config.json");
    EXPECT_EQ(read_active_business_connection().error(), "Cannot verify business worker ownership");
    // A missing file is a success that holds an empty optional, so callers can tell absence from a
    // failed read.
    EXPECT_FALSE(read_ownership_file(data / "missing.json").value().has_value());
}

}  // namespace
}  // namespace qv::settings
