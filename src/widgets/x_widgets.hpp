#pragma once
// The microblogging widgets: a post signed with OAuth 1.0a, and the follower
// count from the API (with a bearer token) or from the public profile page.
// The service's hosts come from DRAVIK_X_API_HOST and DRAVIK_X_WEB_HOST.
#include <string>

#include "app/command.hpp"

namespace qv::widgets {

struct PostInput {
    std::string text, api_key, api_secret, access_token, access_secret;
};
// {id, text} of the new post, or the error text.
Result<router::Answer> x_post_tweet(const PostInput& in);
// {user_id, followers}.
Result<router::Answer> x_user_followers(const std::string& username, const std::string& bearer_token);
// A FollowerCountResult.
Result<router::Answer> x_public_follower_count(const std::string& username);

// The handle without surrounding white space and leading at signs.
std::string strip_handle(const std::string& raw);
// The same, empty when nothing usable as a path segment is left.
std::string clean_username(const std::string& raw);

}  // namespace qv::widgets
