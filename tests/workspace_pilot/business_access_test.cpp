// Which businesses this computer may serve: the id rule, the verified Team
// account, and each business's saved connection.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "accounts/sign_in_state.hpp"
#include "accounts/verified_account.hpp"
#include "tools/support/test_env.hpp"
#include "workspace_pilot/business_access.hpp"

namespace qv::workspace_pilot {
namespace {
using Json = nlohmann::json;

class BusinessAccessTest : public ::testing::Test {
  protected:
    void TearDown() override { (void)accounts::reset_verified_account(); }
    // Signing in takes two steps: begin gives a pending account, and commit makes it the verified
    // one. A failed ASSERT here leaves just this helper, so the calling test would carry on signed
    // out.
    void sign_in() {
        auto now = accounts::account_clock_now();
        ASSERT_TRUE(now);
        auto pending = accounts::begin_team_sign_in("acct-1", *now + 3600, "token");
        ASSERT_TRUE(pending) << pending.error();
        ASSERT_TRUE(accounts::commit_verified_account(*pending));
    }
    testing::TempHome home_;
};

TEST_F(BusinessAccessTest, IdsAreCheckedFirstThenTheAccount) {
    // The limits are 100 characters for an id and 100 ids for a request, so both 101 rows are one
    // over. In the row with "ok", a single bad id refuses the whole request.
    const std::vector<std::vector<std::string>> bad = {
        {""},        {std::string(101, 'a')},
        {"a b"},     {"../x"},
        {"ok", "é"}, std::vector<std::string>(101, "a"),
    };
    for (const auto& ids : bad) {
        auto r = parse_business_access_request(ids);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), kInvalidAccessRequest);
    }
    // The 100-character id is the longest allowed. Getting the sign-in error instead of the
    // invalid-request one shows that the ids passed and the account was checked second.
    auto r = parse_business_access_request({"b1", std::string(100, 'Z')});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), accounts::kSignInRequired);
    EXPECT_FALSE(business_access_allowed("b1"));
}

// Files that are not whole saved connections never allow; no file at all does.
TEST_F(BusinessAccessTest, IncompleteConnectionFilesRefuseAndNoConnectionAllows) {
    sign_in();
    const auto pilots = home_.data_dir() / "workspace-pilots";
    std::filesystem::create_directories(pilots);
    // host.json and guest.json have a matching id but lack the other required fields, so isHost
    // makes no difference to the answer.
    testing::write_file(pilots / "host.json", R"({"businessId":"host","isHost":true})");
    testing::write_file(pilots / "guest.json", R"({"businessId":"guest","isHost":false})");
    testing::write_file(pilots / "wrong.json", R"({"businessId":"other","isHost":true})");
    testing::write_file(pilots / "broken.json", "{");
    auto r = parse_business_access_request({"host", "guest", "wrong", "broken", "none"});
    ASSERT_TRUE(r) << r.error();
    // A file that cannot be used turns into allowed:false for its own business and does not fail
    // the request. The answers keep the order of the request.
    EXPECT_EQ(*r, Json::parse(R"({"businesses":[{"allowed":false,"businessId":"host"},
        {"allowed":false,"businessId":"guest"},{"allowed":false,"businessId":"wrong"},
        {"allowed":false,"businessId":"broken"},{"allowed":true,"businessId":"none"}]})"));
    EXPECT_FALSE(business_access_allowed("host"));
    EXPECT_TRUE(business_access_allowed("none"));
}

}  // namespace
}  // namespace qv::workspace_pilot
