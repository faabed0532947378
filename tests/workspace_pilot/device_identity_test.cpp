// This computer's hosting identity and the pilot's random tokens.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "backend/backend_fixtures.hpp"
#include "platform/system_info.hpp"
#include "tools/support/test_env.hpp"
#include "workspace_pilot/device_identity.hpp"

namespace qv::workspace_pilot {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// 43 characters is the length of 32 bytes in unpadded base64url: 256 bits at 6 per character,
// rounded up. The unsigned char keeps the argument of isalnum in its valid range.
bool is_token(const std::string& t) {
    if (t.size() != 43) return false;
    for (unsigned char c : t)
        if (!std::isalnum(c) && c != '-' && c != '_') return false;
    return true;
}

TEST(RandomToken, FortyThreeUrlSafeCharactersEachTimeNew) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto t = new_random_token();
        ASSERT_TRUE(t) << t.error();
        EXPECT_TRUE(is_token(*t)) << *t;
        EXPECT_EQ(t->find_first_of("=+/"), std::string::npos);
        seen.insert(*t);
    }
    // The set drops duplicates, so 50 entries after 50 draws means that no token came twice.
    EXPECT_EQ(seen.size(), 50u);
}

class DeviceIdentity : public ::testing::Test {
  protected:
    fs::path file() const { return home_.data_dir() / "workspace-pilot-device.json"; }
    testing::TempHome home_;
    testing::ScopedEnv env_;
};

TEST_F(DeviceIdentity, CreatedOnceThenReadAsStored) {
    env_.set("COMPUTERNAME", "Front desk");
    auto first = load_or_create_device_identity();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["name"], "Front desk");
    ASSERT_TRUE((*first)["userId"].is_string());
    EXPECT_TRUE(is_token((*first)["userId"].get<std::string>()));
    // The whole text is compared, which fixes the two-space indent, the member order and the
    // missing newline at the end.
    EXPECT_EQ(testing::read_file(file()), "{\n  \"name\": \"Front desk\",\n  \"userId\": \"" +
                                              (*first)["userId"].get<std::string>() + "\"\n}");
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // The modification time shows that the second call did not write at all, even though the
    // computer's name has changed by then.
    const auto written = fs::last_write_time(file());
    env_.set("COMPUTERNAME", "Renamed");
    auto second = load_or_create_device_identity();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(fs::last_write_time(file()), written);
}

TEST_F(DeviceIdentity, TheNameComesFromComputerNameOrTheHost) {
    // An empty COMPUTERNAME still counts as set and gives an empty name; the host name is used
    // when the variable is absent, and "Desktop" when there is no host name either.
    env_.set("COMPUTERNAME", "");
    EXPECT_EQ((*load_or_create_device_identity())["name"], "");
    // Without this removal the next call would return the stored identity with its empty name.
    fs::remove(file());
    env_.set("COMPUTERNAME", std::nullopt);
    const auto host = platform::computer_host_name();
    EXPECT_EQ((*load_or_create_device_identity())["name"], host.value_or("Desktop"));
}

TEST_F(DeviceIdentity, AStoredValueIsReturnedUncheckedAndDamageIsNeverRepaired) {
    fs::create_directories(file().parent_path());
    testing::write_file(file(), R"({"userId":5})");
    EXPECT_EQ(*load_or_create_device_identity(), Json({{"userId", 5}}));

    testing::write_file(file(), "hello");
    // The second round shows that the first failure did not put a fresh identity in place of the
    // damaged file.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(load_or_create_device_identity().error(), "Invalid device identity");
    EXPECT_EQ(testing::read_file(file()), "hello");

    // There but unreadable: refused, never replaced by a new userId.
    testing::write_file(file(), "{\"name\":\"\xC3\"}");
    // The byte C3 opens a two-byte UTF-8 sequence but a quote follows, so the file is not valid
    // text and the answer is a read error, not "Invalid device identity".
    EXPECT_EQ(load_or_create_device_identity().error(), "Cannot read device identity");
    fs::remove(file());
    fs::create_directory(file());
    EXPECT_EQ(load_or_create_device_identity().error(), "Cannot read device identity");
    EXPECT_TRUE(fs::is_directory(file()));
    fs::remove(file());
    // A dangling link looks absent to a check that follows links, yet it must be refused like the
    // directory above and stay in place.
    fs::create_symlink(home_.path() / "nowhere", file());
    EXPECT_EQ(load_or_create_device_identity().error(), "Cannot read device identity");
    EXPECT_TRUE(fs::is_symlink(file()));
}

}  // namespace
}  // namespace qv::workspace_pilot
