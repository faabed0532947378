// The ids the spoken-command router and the home-navigation resolver can
// send the page to, as they list them for the page's tests: each listed id
// appears once and has a name, and a phrase resolves to a listed target.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "home/home_navigation.hpp"
#include "voice/spoken_router.hpp"

namespace qv::voice {
namespace {

TEST(NavigationIds, ListsEveryTableRowOnceWithItsName) {
    const auto views = navigation_view_ids();
    const auto sections = navigation_section_ids();
    EXPECT_EQ(std::set<std::string>(views.begin(), views.end()).size(), views.size());
    EXPECT_EQ(sections, (std::vector<std::string>{"business", "marketing", "content-forge",
                                                  "intelligence", "system"}));
    for (const auto& id : views) EXPECT_NE(section_display_name(id), id) << id << " has no name";
    EXPECT_EQ(views.front(), "command-center-radial");
    EXPECT_EQ(views.size(), 35u);

    const auto targets = home::navigation_target_ids();
    ASSERT_FALSE(targets.empty());
    int section_targets = 0;
    for (const auto& t : targets)
        if (t.kind == home::NavigationKind::section) ++section_targets;
    EXPECT_EQ(section_targets, 1);
    EXPECT_EQ(targets.back().id, "my-home");
}

TEST(NavigationIds, AListedHomeTargetIsWhatItsPhraseResolvesTo) {
    for (const auto& [phrase, id] :
         std::vector<std::pair<std::string, std::string>>{{"open my health", "my-health"},
                                                          {"show my profile", "core-settings"},
                                                          {"open my home", "my-home"}}) {
        auto found = home::match_navigation_phrase(phrase, "");
        ASSERT_TRUE(found) << phrase;
        EXPECT_EQ(found->id, id);
        bool listed = false;
        for (const auto& t : home::navigation_target_ids())
            listed = listed || (t.id == id && t.kind == found->kind);
        EXPECT_TRUE(listed) << id;
    }
}

}  // namespace
}  // namespace qv::voice
