/*
 * Feeds the same reply texts to parse_reply_text and parse_auto_ops_reply and checks that both
 * reach the same verdict. One table covers text that is valid JSON of whatever shape, the other
 * text that cannot be parsed. The two parsers may differ only in the wording of their errors.
 */
#include "backend/envelope.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv::backend {
namespace {

using Json = nlohmann::json;

// One reply and what both parsers must make of it. If data is empty a failure is expected; an
// empty auto_ops_error means that the supervisor's text equals error.
struct Case {
    std::string reply;
    std::optional<Json> data;    // success with this data
    std::string error;           // else this error
    std::string auto_ops_error;  // the supervisor's wording, when it differs
};

TEST(LooseEnvelope, ReadsAnyShape) {
    // Only the boolean true counts as success, so "true" and 1 fail. An error is used only if it
    // is a string, and an empty string is kept as it is. Where success appears twice, the later
    // one holds.
    const std::vector<Case> cases = {
        {R"({"success":true})", Json(nullptr), "", ""},
        {R"({"success":true,"data":null})", Json(nullptr), "", ""},
        {R"({"success":true,"data":[1,2]})", Json::array({1, 2}), "", ""},
        {R"({"success":true,"data":{"a":1},"error":"ignored"})", Json{{"a", 1}}, "", ""},
        {R"({"success":false})", std::nullopt, "Unknown error", "Unknown Doru Red error"},
        {R"({"success":false,"error":""})", std::nullopt, "", ""},
        {R"({"success":false,"error":"Project not found"})", std::nullopt, "Project not found", ""},
        {R"({"success":"true","error":"as text"})", std::nullopt, "as text", ""},
        {R"({"success":"true"})", std::nullopt, "Unknown error", "Unknown Doru Red error"},
        {R"({"success":1,"data":5})", std::nullopt, "Unknown error", "Unknown Doru Red error"},
        {R"({"success":false,"error":{"message":"x"}})", std::nullopt, "Unknown error",
         "Unknown Doru Red error"},
        {R"({"success":false,"error":null})", std::nullopt, "Unknown error",
         "Unknown Doru Red error"},
        {R"([{"success":true}])", std::nullopt, "Unknown error", "Unknown Doru Red error"},
        {"42", std::nullopt, "Unknown error", "Unknown Doru Red error"},
        {"true", std::nullopt, "Unknown error", "Unknown Doru Red error"},
        {R"({"success":false,"success":true,"data":7})", Json(7), "", ""},
        {" \t{\"success\":true,\"data\":\"x\"}\r\n", Json("x"), "", ""},
    };
    for (const auto& c : cases) {
        auto r = parse_reply_text(c.reply);
        auto a = parse_auto_ops_reply(c.reply);
        if (c.data) {
            ASSERT_TRUE(r.ok()) << c.reply << ": " << r.error();
            EXPECT_EQ(*r, *c.data) << c.reply;
            ASSERT_TRUE(a.ok()) << c.reply;
            EXPECT_EQ(*a, *c.data) << c.reply;
        } else {
            ASSERT_FALSE(r.ok()) << c.reply;
            EXPECT_EQ(r.error(), c.error) << c.reply;
            ASSERT_FALSE(a.ok()) << c.reply;
            EXPECT_EQ(a.error(), c.auto_ops_error.empty() ? c.error : c.auto_ops_error) << c.reply;
        }
    }
}

TEST(LooseEnvelope, UnreadableTextNamesTheFaultAndItsPosition) {
    // Positions are counted from the text itself. In the second row "[" opens an array, so the
    // fault is the "b" at column 2; the last text breaks off after 14 characters, hence column 14.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[backend] ready\n{\"success\":true}", "expected value at line 1 column 2"},
        {"{\"success\":true}\nlog line", "trailing characters at line 2 column 1"},
        {"{\"success\":tru", "EOF while parsing a value at line 1 column 14"},
    };
    for (const auto& [text, why] : cases) {
        auto r = parse_reply_text(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error(), "Failed to parse response: " + why) << text;
        auto a = parse_auto_ops_reply(text);
        ASSERT_FALSE(a.ok());
        EXPECT_EQ(a.error(), "Failed to parse Doru Red response: " + why);
    }
}

}  // namespace
}  // namespace qv::backend
