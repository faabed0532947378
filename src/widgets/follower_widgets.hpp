#pragma once
// Public audience counts of the short-video, streaming and forum services,
// read without any credential of the user. Hosts come from
// DRAVIK_TIKTOK_WEB_HOST, DRAVIK_TWITCH_GQL_HOST and DRAVIK_REDDIT_WEB_HOST;
// the streaming service's public client id from DRAVIK_TWITCH_CLIENT_ID.
#include <string>

#include "app/command.hpp"

namespace qv::widgets {

// Each answers a FollowerCountResult or the error text.
Result<router::Answer> tiktok_public_follower_count(const std::string& username);
Result<router::Answer> twitch_public_follower_count(const std::string& username);
Result<router::Answer> reddit_public_user_karma(const std::string& username);

// The streaming login: the handle in lower case (root locale, full mapping).
std::string twitch_login(const std::string& raw);
// The forum name: the handle without every leading "u/" (case-sensitive).
std::string reddit_name(const std::string& raw);

}  // namespace qv::widgets
