// Typed reading and writing: primitives, lists, maps and records, from text
// (with positions) and from parsed values (without).
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json_record.hpp"

namespace qv::json {
namespace {

struct Item {
    std::string id;
    std::string name;
    static const Record<Item>& json_record();
};

// The table is a function-local static, built on the first call and shared by later ones, so the
// returned reference stays valid. Its order matters: it sets the slots of the array form, the
// order of written members and which missing field is named first, id before name for {}.
const Record<Item>& Item::json_record() {
    static const Record<Item> r("Item", {field<&Item::id>("id"), field<&Item::name>("name")});
    return r;
}

// A text must give success, while the other two fields may be missing or null; either way they end
// up as an empty optional.
struct Envelope {
    bool success = false;
    std::optional<std::vector<Item>> data;
    std::optional<std::string> error;
    static const Record<Envelope>& json_record();
};

const Record<Envelope>& Envelope::json_record() {
    static const Record<Envelope> r("Envelope", {
                                                    field<&Envelope::success>("success"),
                                                    field<&Envelope::data>("data"),
                                                    field<&Envelope::error>("error"),
                                                });
    return r;
}

// Defaults standing before a required field, and write rules.
struct Manifest {
    std::uint32_t version = 0;
    std::vector<std::string> extras;
    std::string note = "none";
    std::vector<std::string> tags;
    OptValue meta;
    static const Record<Manifest>& json_record();
};

const Record<Manifest>& Manifest::json_record() {
    // Defaulted lets a key be missing and keeps the member's initial value. UnlessEmpty leaves out
    // an empty list and UnlessAbsent an unset value; note has no such rule and is written even
    // when it equals its default. tags stays required although defaulted fields stand before it.
    static const Record<Manifest> r(
        "Manifest", {
                        field<&Manifest::version>("version"),
                        field<&Manifest::extras>("extras", Presence::Defaulted, Emit::UnlessEmpty),
                        field<&Manifest::note>("note", Presence::Defaulted),
                        field<&Manifest::tags>("tags"),
                        field<&Manifest::meta>("meta", Presence::Defaulted, Emit::UnlessAbsent),
                    });
    return r;
}

struct TextCase {
    std::string text;
    std::string message;
};

// Returns the word accepted on success, so a text that should fail but does not shows up as a
// plain mismatch.
template <class T>
std::string text_fault(const std::string& text) {
    auto r = from_json_text<T>(text);
    return r.ok() ? "accepted" : r.error();
}

// The text goes through the library's parser first, which drops the positions and sorts object
// keys. It must be valid JSON, since a syntax error is thrown there before decode runs.
template <class T>
std::string value_fault(const std::string& text) {
    auto r = decode<T>(Json::parse(text));
    return r.ok() ? "accepted" : r.error();
}

TEST(Record, TextFaultsNameTheFieldAndPosition) {
    // The column shows how far reading had come. A missing field is found at the closing brace, 10
    // for {"id":"a"}. A duplicate is found before its colon: with a blank after the key the column
    // is 16, the blank included. A wrong scalar is read to its end first, null giving 10, while a
    // wrong sequence stops in front of its bracket, at 6. In the array form a third element counts
    // as trailing characters, since the record has two slots.
    const TextCase cases[] = {
        {"{}", "missing field `id` at line 1 column 2"},
        {R"({"id":"a"})", "missing field `name` at line 1 column 10"},
        {R"({"name":"n"})", "missing field `id` at line 1 column 12"},
        {R"({"id":"a","id":"a","name":"n"})", "duplicate field `id` at line 1 column 14"},
        {R"({"id" :"a","id" :"b"})", "duplicate field `id` at line 1 column 16"},
        {R"({"id":5,"name":"x"})",
         "invalid type: integer `5`, expected a string at line 1 column 7"},
        {R"({"id":null,"name":"x"})", "invalid type: null, expected a string at line 1 column 10"},
        {R"({"id":[1],"name":"x"})",
         "invalid type: sequence, expected a string at line 1 column 6"},
        {"null", "invalid type: null, expected struct Item at line 1 column 4"},
        {"\"x\"", "invalid type: string \"x\", expected struct Item at line 1 column 3"},
        {"5", "invalid type: integer `5`, expected struct Item at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"(["a"])", "invalid length 1, expected struct Item with 2 elements at line 1 column 5"},
        {"[]", "invalid length 0, expected struct Item with 2 elements at line 1 column 2"},
        {R"(["a","b","c"])", "trailing characters at line 1 column 10"},
        {R"(["a","b",])", "trailing comma at line 1 column 10"},
        {R"(["a",1])", "invalid type: integer `1`, expected a string at line 1 column 6"},
        {R"({"id":"a","name":"b"} x)", "trailing characters at line 1 column 23"},
        {R"({"x":{"deep":[1,2,{"y":null}]},"id":"a"})", "missing field `name` at line 1 column 40"},
        {R"({"x":[1,]})", "expected value at line 1 column 9"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_fault<Item>(c.text), c.message) << c.text;
}

TEST(Record, ReadsBothFormsAndSkipsUnknownKeys) {
    // Id differs from id in case and is thus an unknown key; its integer is skipped without a type
    // check.
    auto a = from_json_text<Item>(R"( {"Id":1,"id":"a","extra":{"n":[{}]},"name":"b"} )");
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(a->id, "a");
    EXPECT_EQ(a->name, "b");
    auto b = from_json_text<Item>("[\"a\", \"b\"]\n");
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ(b->name, "b");
    // Unknown keys may nest deeper than the limit.
    std::string deep =
        R"({"id":"a","name":"b","x":)" + std::string(500, '[') + std::string(500, ']') + "}";
    // 500 levels pass because the value under the unknown x is skipped, and the limit of 127 does
    // not apply to skipping.
    EXPECT_TRUE(from_json_text<Item>(deep).ok());
}

TEST(Record, EnvelopeOptionalsAndNestedRecords) {
    auto e = from_json_text<Envelope>(
        R"({"success":false,"data":[{"id":"1","name":"x"}],"error":null})");
    ASSERT_TRUE(e.ok()) << e.error();
    EXPECT_FALSE(e->success);
    ASSERT_TRUE(e->data.has_value());
    EXPECT_EQ((*e->data)[0].name, "x");
    EXPECT_FALSE(e->error.has_value());

    // Null still counts as a value for the duplicate check: error given as null and then as "x" is
    // refused. A missing field in a nested record is reported at that record's own closing brace,
    // column 34 here. In the array form an optional slot cannot be left off, so [true,null] is one
    // element short.
    const TextCase cases[] = {
        {R"({"data":[]})", "missing field `success` at line 1 column 11"},
        {R"({"Success":true})", "missing field `success` at line 1 column 16"},
        {R"({"success":"true"})",
         "invalid type: string \"true\", expected a boolean at line 1 column 17"},
        {R"({"success":true,"error":null,"error":"x"})",
         "duplicate field `error` at line 1 column 36"},
        {R"({"success":true,"data":{}})",
         "invalid type: map, expected a sequence at line 1 column 23"},
        {R"({"success":true,"data":[{"id":"1"}]})", "missing field `name` at line 1 column 34"},
        {R"({"success":true,"data":[5]})",
         "invalid type: integer `5`, expected struct Item at line 1 column 25"},
        {"{\"success\":true}\nmore", "trailing characters at line 2 column 1"},
        {R"({"success":true,"error":7})",
         "invalid type: integer `7`, expected a string at line 1 column 25"},
        {R"([true,null])",
         "invalid length 2, expected struct Envelope with 3 elements at line 1 column 11"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_fault<Envelope>(c.text), c.message) << c.text;
    EXPECT_TRUE(from_json_text<Envelope>("{\"success\":true}\n").ok());
    EXPECT_TRUE(from_json_text<Envelope>("[true,null,null]").ok());
}

TEST(Record, ValueFaultsCarryNoPosition) {
    // A type fault ends decoding before missing fields are looked for, so {"id":5} complains of
    // the 5 and not of the absent name. With name and id both wrong the 6 is reported, since the
    // parsed object holds id first. Surplus elements are judged after the fields: ["a",1,2] names
    // the 1, not the length.
    const TextCase cases[] = {
        {"{}", "missing field `id`"},
        {R"({"id":5})", "invalid type: integer `5`, expected a string"},
        {R"({"name":5,"id":6})",
         "invalid type: integer `6`, expected a string"},  // key order decides
        {R"(["a"])", "invalid length 1, expected struct Item with 2 elements"},
        {R"(["a","b","c"])", "invalid length 3, expected fewer elements in array"},
        {R"(["a",1,2])", "invalid type: integer `1`, expected a string"},
        {"null", "invalid type: null, expected struct Item"},
        {"1.5", "invalid type: floating point `1.5`, expected struct Item"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_fault<Item>(c.text), c.message) << c.text;
}

TEST(Record, DefaultsInTheArrayFormAndMissingRequiredAfterThem) {
    // One element fills version; extras and note then take their defaults, and tags, the first
    // required slot without a value, is at index 3. That index is the length reported, not the 1
    // that was given.
    auto m = from_json_text<Manifest>(R"([1])");
    EXPECT_EQ(m.ok() ? "" : m.error(),
              "invalid length 3, expected struct Manifest with 5 elements at line 1 column 3");
    EXPECT_EQ(value_fault<Manifest>("[1,[\"x\"]]"),
              "invalid length 3, expected struct Manifest with 5 elements");
    auto full = from_json_text<Manifest>(R"([1,[],"n",["t"]])");
    ASSERT_TRUE(full.ok()) << full.error();
    EXPECT_EQ(full->note, "n");
    EXPECT_FALSE(full->meta.has_value());
    auto obj = from_json_text<Manifest>(R"({"tags":[],"version":2})");
    ASSERT_TRUE(obj.ok()) << obj.error();
    EXPECT_EQ(obj->note, "none");
    // A default covers a missing key, not a null: extras is a plain list, so null is a type fault.
    EXPECT_EQ(text_fault<Manifest>(R"({"version":2,"extras":null,"tags":[]})"),
              "invalid type: null, expected a sequence at line 1 column 26");
    // A whole number written with a fraction is still a float and gives a type fault. A negative
    // or too large integer has the right type but the wrong range, so it is an invalid value;
    // 4294967296 is one more than a u32 can hold.
    EXPECT_EQ(text_fault<Manifest>(R"({"version":1.0,"tags":[]})"),
              "invalid type: floating point `1.0`, expected u32 at line 1 column 14");
    EXPECT_EQ(text_fault<Manifest>(R"({"version":-1,"tags":[]})"),
              "invalid value: integer `-1`, expected u32 at line 1 column 13");
    EXPECT_EQ(text_fault<Manifest>(R"({"version":4294967296,"tags":[]})"),
              "invalid value: integer `4294967296`, expected u32 at line 1 column 21");
}

TEST(Record, WritesDeclarationOrderWithItsRules) {
    Manifest m;
    m.version = 3;
    m.tags = {"a", "b"};
    EXPECT_EQ(to_json_text(m), R"({"version":3,"note":"none","tags":["a","b"]})");
    m.extras = {"x"};
    m.meta.assign(Json::object());
    // UnlessAbsent asks whether meta was set, not whether it is empty, so the assigned {} is
    // written.
    EXPECT_EQ(to_json_text(m),
              R"({"version":3,"extras":["x"],"note":"none","tags":["a","b"],"meta":{}})");
    Envelope e;
    e.success = true;
    // Empty optionals without a write rule come out as null, which reads back as empty.
    EXPECT_EQ(to_json_text(e), R"({"success":true,"data":null,"error":null})");
    EXPECT_EQ(to_json_text(e, Style::Pretty),
              "{\n  \"success\": true,\n  \"data\": null,\n  \"error\": null\n}");
    // As a generic value the members sit in key order.
    EXPECT_EQ(write_compact(to_json_value(m)),
              R"({"extras":["x"],"meta":{},"note":"none","tags":["a","b"],"version":3})");
    // And read back.
    auto back = from_json_text<Manifest>(to_json_text(m));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->extras, m.extras);
    EXPECT_TRUE(back->meta.has_value());
}

TEST(Decode, PrimitivesFromValues) {
    const TextCase cases[] = {
        {"null", "invalid type: null, expected a string"},
        {"true", "invalid type: boolean `true`, expected a string"},
        {"-3", "invalid type: integer `-3`, expected a string"},
        {"2.5", "invalid type: floating point `2.5`, expected a string"},
        {"1e300", "invalid type: floating point `1e300`, expected a string"},
        {"[]", "invalid type: sequence, expected a string"},
        {"{}", "invalid type: map, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_fault<std::string>(c.text), c.message) << c.text;
    EXPECT_EQ(value_fault<bool>("\"true\""), "invalid type: string \"true\", expected a boolean");
    EXPECT_EQ(value_fault<std::uint8_t>("256"), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(value_fault<std::uint8_t>("-1"), "invalid value: integer `-1`, expected u8");
    EXPECT_EQ(value_fault<std::uint8_t>("50.0"),
              "invalid type: floating point `50.0`, expected u8");
    // One above the largest i64 is still an integer when parsed, held as unsigned, so this is a
    // range fault.
    EXPECT_EQ(value_fault<std::int64_t>("9223372036854775808"),
              "invalid value: integer `9223372036854775808`, expected i64");
    EXPECT_EQ(value_fault<std::vector<std::string>>("[\"a\",1]"),
              "invalid type: integer `1`, expected a string");
    EXPECT_EQ(value_fault<std::vector<std::string>>("{}"),
              "invalid type: map, expected a sequence");
    EXPECT_EQ((value_fault<std::map<std::string, std::string>>("[]")),
              "invalid type: sequence, expected a map");
    EXPECT_EQ(*decode<std::int64_t>(Json::parse("-9223372036854775808")), INT64_MIN);
    EXPECT_EQ(*decode<float>(Json::parse("2")), 2.0f);
    EXPECT_FALSE(decode<std::optional<std::string>>(Json(nullptr))->has_value());
    // Strings in messages are shown as a debug print shows them.
    EXPECT_EQ(invalid_type(Json("a\"b\\c\n\x01\xC3\xA9"), "u8"),
              "invalid type: string \"a\\\"b\\\\c\\n\\u{1}\xC3\xA9\", expected u8");
}

TEST(Decode, PrimitivesFromText) {
    EXPECT_EQ(text_fault<std::uint8_t>(" 256"),
              "invalid value: integer `256`, expected u8 at line 1 column 4");
    EXPECT_EQ(text_fault<std::string>("12"),
              "invalid type: integer `12`, expected a string at line 1 column 2");
    EXPECT_EQ(text_fault<std::vector<int>>("[1,\"2\"]"),
              "invalid type: string \"2\", expected i32 at line 1 column 6");
    // Maps accept a repeated key and keep the later value, unlike records, which refuse it. The
    // repeated value is still checked for type, so a wrong one fails.
    EXPECT_EQ((text_fault<std::map<std::string, int>>("{\"a\":1,\"a\":true}")),
              "invalid type: boolean `true`, expected i32 at line 1 column 15");
    auto m = from_json_text<std::map<std::string, int>>("{\"a\":1,\"a\":2}");
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->at("a"), 2);
    EXPECT_EQ(*from_json_text<double>("1e3"), 1000.0);
    EXPECT_EQ(*from_json_text<std::uint64_t>("18446744073709551615"), UINT64_MAX);
    // 2 to the power 64 does not fit a u64 and has become a float, so the fault is one of type and
    // shows the double's short form, not the digits as written.
    EXPECT_EQ(
        text_fault<std::uint64_t>("18446744073709551616"),
        "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20");
    EXPECT_EQ(text_fault<std::optional<bool>>("nul"),
              "EOF while parsing a value at line 1 column 3");
}

// The order must match kModes, because the index found there is cast to this type: on is at 1, and
// so is On.
enum class Mode { Off, On };
constexpr std::string_view kModes[] = {"off", "on"};

TEST(Decode, VariantsByName) {
    // Starts outside the valid indexes 0 and 1, so a call that succeeds without setting it cannot
    // pass.
    std::size_t i = 9;
    TextReader ok("\"on\"");
    EXPECT_TRUE(read_variant(ok, kModes, 2, i));
    EXPECT_EQ(static_cast<Mode>(i), Mode::On);
    TextReader bad("\"up\"");
    EXPECT_FALSE(read_variant(bad, kModes, 2, i));
    EXPECT_EQ(bad.error(), "unknown variant `up`, expected `off` or `on` at line 1 column 4");
    // From text a non-string is refused as a missing value, whereas decoding a parsed 5 gives a
    // type fault that also mentions the map form.
    TextReader num("5");
    EXPECT_FALSE(read_variant(num, kModes, 2, i));
    EXPECT_EQ(num.error(), "expected value at line 1 column 1");
    EXPECT_EQ(decode_variant(Json("up"), kModes, 2).error(),
              "unknown variant `up`, expected `off` or `on`");
    EXPECT_EQ(decode_variant(Json(5), kModes, 2).error(),
              "invalid type: integer `5`, expected string or map");
    // A variant may also be an object with its name as the key and null as the value; off is index
    // 0.
    EXPECT_EQ(*decode_variant(Json::parse(R"({"off":null})"), kModes, 2), 0u);
    // Two names are joined by or; a third switches the sentence to one of and a comma list.
    const std::string_view three[] = {"a", "b", "c"};
    EXPECT_EQ(decode_variant(Json("z"), three, 3).error(),
              "unknown variant `z`, expected one of `a`, `b`, `c`");
}

}  // namespace
}  // namespace qv::json
