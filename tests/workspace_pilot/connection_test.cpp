// Saved Team connections: the reader's two forms and the binding text.
#include <gtest/gtest.h>

#include "workspace_pilot/connection.hpp"

namespace qv::workspace_pilot {
namespace {

const std::string kRequired =
    R"("businessId":"biz_1","name":"Café","workspaceId":"ws_1","endpoint":"https://h.test",)"
    R"("credentialRef":"workspace-pilot-session-biz_1","userId":"u","deviceId":"d","isHost":false)";

TEST(SavedConnection, ReaderFormsAndRefusals) {
    struct Case {
        std::string text;
        bool readable;
    };
    const std::vector<Case> cases = {
        {"{" + kRequired + "}", true},
        {" {" + kRequired + R"(,"invitationEndpoint":null,"unknown":1} )", true},
        {R"(["biz_1","Café","ws_1","https://h.test","workspace-pilot-session-biz_1","u","d",true])", true},
        {R"(["biz_1","Café","ws_1","https://h.test","workspace-pilot-session-biz_1","u","d"])", false},
        {"{" + kRequired + R"(,"name":"again"})", false},  // a key given twice
        {"\xEF\xBB\xBF{" + kRequired + "}", false},         // byte-order mark
        {"{" + kRequired + R"(,"localAccountId":5})", false},
        {R"({"businessId":"biz_1"})", false},
        {"{" + kRequired + "} x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_connection(c.text).has_value(), c.readable) << c.text;
}

TEST(SavedConnection, BindingTextKeepsDeclarationOrderAndSortsTheCustomerBinding) {
    auto c = read_connection("{" + kRequired +
                             R"(,"localAccountId":"acct","customerBinding":{"testMode":false,"accountId":"owner"}})");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->customer_account_id, std::optional<std::string>("owner"));
    EXPECT_EQ(compact_connection_text(*c),
              "{" + kRequired +
                  R"(,"invitationEndpoint":null,"customerBinding":{"accountId":"owner","testMode":false},)"
                  R"("localAccountId":"acct"})");
}

}  // namespace
}  // namespace qv::workspace_pilot
