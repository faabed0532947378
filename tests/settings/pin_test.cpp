/*
 * Covers the PIN in three layers: the bcrypt hash and its check, the commands that keep the hash
 * under pinHash in config.json, and the growing wait after wrong PINs. The command tests write
 * through set_pin and clear_pin, then look at the file or ask has_pin and verify_pin. A
 * PinAttempts object carries the count of wrong PINs from one verify_pin call to the next, so
 * tests that need a clean count create their own. Time is passed in where waits matter, so nothing
 * sleeps.
 */
#include "settings/pin.hpp"

#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "settings/pin_hash.hpp"
#include "settings/settings_support.hpp"
#include "settings/store.hpp"

namespace qv::settings {
namespace {

using nlohmann::json;
using testing::read_file;
using testing::TempHome;
using testing::write_file;
using namespace std::chrono_literals;

std::string stored_hash() {
    auto v = load_config_value();
    return v && v->is_object() && (*v)["pinHash"].is_string() ? (*v)["pinHash"].get<std::string>()
                                                              : "<none>";
}

TEST(PinHash, FormatAndVerification) {
    auto a = bcrypt_hash("1234");
    auto b = bcrypt_hash("1234");
    ASSERT_TRUE(a && b);
    // The whole hash has 60 characters: 7 for "$2b$12$", then 22 of salt and 31 of digest.
    EXPECT_TRUE(std::regex_match(*a, std::regex(R"(^\$2b\$12\$[./A-Za-z0-9]{53}$)"))) << *a;
    EXPECT_NE(*a, *b) << "every hash gets a fresh salt";
    struct Case {
        std::string pin;
        bool match;
    };
    // The PIN is compared as typed: a trailing space, an extra digit or a mere prefix does not
    // match.
    for (const auto& c : {Case{"1234", true}, Case{"12345", false}, Case{"1234 ", false},
                          Case{"", false}, Case{"123", false}}) {
        auto r = bcrypt_verify(c.pin, *a);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, c.match) << "'" << c.pin << "'";
    }
    EXPECT_TRUE(*bcrypt_verify("1234", *b));
}

TEST(PinHash, KeyLimitAndNul) {
    std::string first72(72, '7');
    // Cost 4 is the lowest bcrypt allows and keeps these tests quick.
    auto h = bcrypt_hash(first72 + "tail one", 4);
    ASSERT_TRUE(h) << h.error();
    EXPECT_TRUE(*bcrypt_verify(first72 + "different tail", *h)) << "bcrypt reads 72 bytes";
    EXPECT_FALSE(*bcrypt_verify(std::string(71, '7'), *h));
    // A NUL would silently shorten the key for the library.
    auto nul = bcrypt_hash(std::string("12\0"
                                       "34",
                                       5),
                           4);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error(), "Hash error: the PIN holds a NUL character");
    auto plain = bcrypt_hash("12", 4);
    // If the key were cut at the NUL, this would be "12" and would wrongly match.
    EXPECT_FALSE(*bcrypt_verify(std::string("12\0"
                                            "34",
                                            5),
                                *plain));
}

TEST(PinHash, BadHashesFailWithVerifyError) {
    auto good = *bcrypt_hash("1", 4);
    // After the two non-hashes come a wrong prefix, a hash one character short, a cost of 99 where
    // bcrypt ends at 31, and a "!" inside the salt, which is not in bcrypt's alphabet.
    for (std::string bad :
         {std::string("not a hash"), std::string(""), "$1$" + good.substr(3), good.substr(0, 59),
          good.substr(0, 4) + "99" + good.substr(6), good.substr(0, 10) + "!" + good.substr(11)}) {
        auto r = bcrypt_verify("1", bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().rfind("Verify error: ", 0), 0u) << r.error();
    }
}

TEST(PinCommands, SetVerifyClearCycle) {
    TempHome home;
    PinAttempts attempts;
    EXPECT_FALSE(has_pin());
    // With no PIN set, any input is accepted.
    EXPECT_TRUE(*verify_pin("anything", attempts));

    ASSERT_TRUE(set_pin("2468"));
    auto first = stored_hash();
    EXPECT_TRUE(std::regex_search(first, std::regex(R"(^\$2b\$12\$)")));
    EXPECT_TRUE(has_pin());
    EXPECT_TRUE(*verify_pin("2468", attempts));
    EXPECT_FALSE(*verify_pin("24680", attempts));
    EXPECT_FALSE(*verify_pin("2468 ", attempts));

    ASSERT_TRUE(set_pin("2468"));
    // The same PIN set again gets a new salt, so the stored text changes while the PIN still
    // verifies.
    EXPECT_NE(stored_hash(), first);
    EXPECT_TRUE(*verify_pin("2468", attempts));

    ASSERT_TRUE(clear_pin());
    EXPECT_EQ(stored_hash(), "");
    EXPECT_FALSE(has_pin());
    EXPECT_TRUE(*verify_pin("whatever", attempts));
}

TEST(PinCommands, KeepsOtherKeysAndTakesEmptyPin) {
    TempHome home;
    write_file(home.data_dir() / "config.json", R"({"aiName":"Ava","providerKeys":["openai"]})");
    // An empty PIN is a real PIN: its hash is not empty, so has_pin is true and other input is
    // refused. Removing the PIN is the job of clear_pin.
    ASSERT_TRUE(set_pin(""));
    EXPECT_TRUE(has_pin());
    auto v = *load_config_value();
    EXPECT_EQ(v["aiName"], "Ava");
    EXPECT_EQ(v["providerKeys"], json::array({"openai"}));
    PinAttempts attempts;
    EXPECT_TRUE(*verify_pin("", attempts));
    EXPECT_FALSE(*verify_pin("0", attempts));
}

TEST(PinCommands, StoredStates) {
    struct Case {
        const char* name;
        std::string file;
        bool has;
        std::string verify;  // "true", or the error
    };
    // A missing, null or empty value, or a file that is not an object, means no PIN. A value that
    // is present but unusable counts as a PIN and makes verify_pin fail, so a damaged file does
    // not open the lock. The truncated text is 11 characters long, hence column 11.
    const Case cases[] = {
        {"no key", R"({"aiName":"x"})", false, "true"},
        {"null", R"({"pinHash":null})", false, "true"},
        {"empty", R"({"pinHash":""})", false, "true"},
        {"array file", R"([1,2])", false, "true"},
        {"number", R"({"pinHash":5})", true, "Verify error: the saved PIN hash is not a text"},
        {"object", R"({"pinHash":{}})", true, "Verify error: the saved PIN hash is not a text"},
        {"not bcrypt", R"({"pinHash":"plain"})", true,
         "Verify error: Invalid hash: unknown prefix"},
        {"not utf-8", "{\"pinHash\":\"\xff\"}", true,
         "Verify error: the saved PIN could not be read"},
        {"not json", R"({"pinHash":)", true, "EOF while parsing a value at line 1 column 11"},
    };
    for (const auto& c : cases) {
        TempHome home;
        write_file(home.data_dir() / "config.json", c.file);
        PinAttempts attempts;
        EXPECT_EQ(has_pin(), c.has) << c.name;
        auto r = verify_pin("1", attempts);
        EXPECT_EQ(r ? (*r ? "true" : "false") : r.error(), c.verify) << c.name;
    }
}

TEST(PinCommands, WritersRefuseWhatTheyCannotChange) {
    struct Case {
        std::string file;
        std::string error_start;
    };
    // The first file is valid JSON but no object; the others cannot be read or parsed. In the
    // last, 5 characters and 250 spaces give column 255.
    const Case cases[] = {
        {"[1]", "Config safety: config.json does not hold a JSON object"},
        {R"({"pinHash":)",
         "Config safety: refusing to replace <file>, which does not parse as "
         "JSON (EOF while parsing a value at line 1 column 11)"},
        {"{\"a\":\"\xff\"}", "Config safety: refusing to replace <file>, which exists but"},
        {"{\"pin" + std::string(250, ' ') + "",
         "Config safety: refusing to replace <file>, which does not parse as JSON (EOF while "
         "parsing a string at line 1 column 255)"},
    };
    for (const auto& c : cases) {
        TempHome home;
        auto file = home.data_dir() / "config.json";
        write_file(file, c.file);
        std::string start = c.error_start;
        if (auto at = start.find("<file>"); at != std::string::npos)
            start.replace(at, 6, file.string());
        // Both calls run while the list is built, before the first check, so the comparison after
        // the loop covers both writers.
        for (auto r : {set_pin("1"), clear_pin()}) {
            ASSERT_FALSE(r) << c.file;
            EXPECT_EQ(r.error().rfind(start, 0), 0u) << r.error();
        }
        EXPECT_EQ(read_file(file), c.file);
    }
}

TEST(PinCommands, ClearAddsTheKeyAndNullBecomesAnObject) {
    TempHome home;
    ASSERT_TRUE(clear_pin());
    EXPECT_EQ(read_file(home.data_dir() / "config.json"), "{\n  \"pinHash\": \"\"\n}");
    // A file holding null is treated as an empty object, unlike the array that is refused above.
    write_file(home.data_dir() / "config.json", "null");
    ASSERT_TRUE(clear_pin());
    EXPECT_EQ(stored_hash(), "");
}

TEST(PinAttemptsTest, WaitGrowsAfterWrongPinsAndResets) {
    PinAttempts a;
    auto t = PinAttempts::Clock::time_point{} + 1000s;
    for (int i = 0; i < 2; ++i) {
        a.record_failure(t);
        EXPECT_EQ(a.wait_left(t).count(), 0) << "the first wrong PINs cost nothing";
    }
    std::vector<long> waits;
    for (int i = 0; i < 12; ++i) {
        a.record_failure(t);
        waits.push_back(a.wait_left(t).count());
    }
    // These are failures 3 to 14. The wait is 2^(n-3) seconds for failure n: 1 for the third, 256
    // for the eleventh. The twelfth would give 512 and is held at 300.
    EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300}));
    EXPECT_EQ(a.wait_left(t + 299s).count(), 1);
    EXPECT_EQ(a.wait_left(t + 300s).count(), 0);
    a.reset();
    EXPECT_EQ(a.wait_left(t).count(), 0);
}

TEST(PinAttemptsTest, VerifyRefusesWhileWaitingAndRightPinResets) {
    TempHome home;
    ASSERT_TRUE(set_pin("9"));
    PinAttempts attempts;
    auto t = PinAttempts::Clock::time_point{} + 50s;
    // The first two failures cost nothing, so all three attempts are checked; the third starts a
    // wait of 1 second.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(*verify_pin("0", attempts, t));
    auto refused = verify_pin("9", attempts, t);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Too many wrong PINs. Try again in 1 second.");
    // The refused attempt did not count as a failure. A fourth failure at t would have meant 2
    // seconds, and this call would still be refused.
    EXPECT_TRUE(*verify_pin("9", attempts, t + 1s));
    EXPECT_FALSE(*verify_pin("0", attempts, t + 1s));
    EXPECT_EQ(attempts.wait_left(t + 1s).count(), 0) << "a right PIN starts the count again";
}

}  // namespace
}  // namespace qv::settings
