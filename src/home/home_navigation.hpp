#pragma once
// Spoken requests to show one of the home screen's fixed places: pure text
// matching over fixed tables, in one normal form (lower case, letters and
// digits of any script, single blanks).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::home {

enum class NavigationKind { view, section };

struct HomeNavigationTarget {
    NavigationKind kind = NavigationKind::view;
    std::string id;
    std::string label;
    std::optional<std::string> settings_tab;
    // The utterance asks for more than showing the target.
    bool has_other_request = false;
};

// Every target of the table, in table order.
struct NavigationTargetId {
    NavigationKind kind = NavigationKind::view;
    std::string id;
};
std::vector<NavigationTargetId> navigation_target_ids();

// Lower case; "&" becomes " and "; every character that is neither a letter
// nor a digit becomes a blank; words joined with single blanks.
std::string normalize_spoken_phrase(std::string_view text);

// One whole text against the tables.
std::optional<HomeNavigationTarget> match_navigation_phrase(std::string_view text,
                                                            std::string_view ai_name);

// The whole utterance, else a later clause that opens with a navigation
// phrase (then marked as holding another request). Quotation marks stop the
// clause search: quoted words are someone else's.
std::optional<HomeNavigationTarget> resolve_home_navigation(std::string_view utterance,
                                                            std::string_view ai_name);

}  // namespace qv::home
