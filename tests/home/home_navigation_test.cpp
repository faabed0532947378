// The home-navigation phrases: the normal form, single phrases and the
// clause walk over whole utterances, one table each.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "home/home_navigation.hpp"

namespace qv::home {
namespace {

// Pins the form the phrase matching builds on: lower case beyond ASCII too, "&" spelled out,
// punctuation turned into word breaks ("A.I." becomes "a i"), blanks collapsed and trimmed. Input
// of punctuation alone gives an empty string, and an invalid byte is dropped. That last input is
// split into two literals because "bad" consists of hex digits and would otherwise extend the
// escape.
TEST(HomeNavigation, NormalForm) {
    const std::pair<const char*, const char*> cases[] = {
        {"Open my to-do list.", "open my to do list"},
        {"Friends & Family", "friends and family"},
        {"A.I. academy", "a i academy"},
        {"  Élan\tÜBER  ", "élan über"},
        {"3D world!!", "3d world"},
        {"", ""},
        {"?!.", ""},
        {"\xff" "bad", "bad"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_spoken_phrase(in), out) << in;
}

struct Case {
    const char* utterance;
    const char* id;  // nullptr: nothing
    bool other;
    const char* label = nullptr;
};

TEST(HomeNavigation, ResolvesUtterances) {
    const Case cases[] = {
        {"Open my to-do list.", nullptr, false},
        {"Open my todos", "todo", false, "Personal To-Dos"},
        {"Hey Nova, please show me my health", "my-health", false, "My Health"},
        {"Nova open the podcasts please", "podcasts", false},
        {"podcasts page now", "podcasts", false},
        {"podcasts page", "podcasts", false},
        {"Open my profile", "core-settings", false, "My Profile"},
        {"open profile", "core-settings", false},
        {"Home", "command-center-radial", false, "Command Center"},
        {"home tools", "my-home", false, "My Home"},
        {"home budget", "home-budget", false},
        {"household budget", "home-budget", false},
        {"Friends & Family", "household", false, "Friends & Family"},
        {"A.I. academy", "baby-bot", false, "AI Academy"},
        {"Podcasts are great", nullptr, false},
        {"Open my todos and add milk", "todo", true},
        {"my todos and add milk", nullptr, false},
        {"Add milk to my list then open my todos", "todo", true},
        {"Thanks. Open the podcasts", "podcasts", true},
        {"Thanks.Open the podcasts", nullptr, false},  // no blank before the clause
        {"Add milk then, open my todos", nullptr, false},  // "then," is no joiner
        {"Tell Sam \"open my todos\"", nullptr, false},
        {"Tell Sam \u201Copen my todos\u201D", nullptr, false},
        {"Open", nullptr, false},
        {"go home", nullptr, false},
        {"", nullptr, false},
        {"Open my todos and add milk and then open podcasts", "todo", true},
        {"great ok quorvel please qv show the grocery list for me please", "grocery-list", false},
        {"take me back to the dashboard", "command-center-radial", false},
        {"show me my finances tab", "home-budget", false},
        {"expand my home section", "my-home", false},
        {"open podcasts later", nullptr, false},
        {"book a meeting and then open the calendar", nullptr, false},
        {"book a meeting and then open the podcasts", "podcasts", true},
        {"Book a meeting AND open the podcasts", "podcasts", true},
        {"what's up? Could you open world mode", "world-mode", true},
    };
    for (const auto& c : cases) {
        const auto found = resolve_home_navigation(c.utterance, "Nova");
        if (!c.id) {
            // The streamed text is evaluated only on failure, so `found->id` is read only when
            // there is a value.
            EXPECT_FALSE(found.has_value()) << c.utterance << " gave " << found->id;
            continue;
        }
        ASSERT_TRUE(found.has_value()) << c.utterance;
        EXPECT_EQ(found->id, c.id) << c.utterance;
        EXPECT_EQ(found->has_other_request, c.other) << c.utterance;
        if (c.label) {
            EXPECT_EQ(found->label, c.label) << c.utterance;
        }
        // Among the ids in this table, "my-home" alone is a section and "core-settings" alone
        // carries a settings tab; a new row with another such id needs these two checks extended.
        EXPECT_EQ(found->kind, std::string(c.id) == "my-home" ? NavigationKind::section : NavigationKind::view);
        EXPECT_EQ(found->settings_tab, std::string(c.id) == "core-settings" ? std::optional<std::string>("profile")
                                                                             : std::nullopt);
    }
}

TEST(HomeNavigation, AssistantName) {
    EXPECT_TRUE(match_navigation_phrase("Nova open podcasts", "Nova").has_value());
    EXPECT_FALSE(match_navigation_phrase("Nova open podcasts", "Tovin").has_value());
    // An empty name is skipped; the product's names still count.
    EXPECT_TRUE(match_navigation_phrase("Quorvel open podcasts", "").has_value());
    // The name is compared in normal form, so the punctuation in "Dr. Nova!" does not hinder the
    // match with "Dr Nova".
    EXPECT_TRUE(match_navigation_phrase("Dr. Nova! open podcasts", "Dr Nova").has_value());
}

}  // namespace
}  // namespace qv::home
