// The native social widgets' page commands. Each is synchronous but waits on
// a remote service for up to its time-out, so the router runs it off the
// window's loop.
#include "app/command.hpp"
#include "widgets/discord_widgets.hpp"
#include "widgets/follower_widgets.hpp"
#include "widgets/x_widgets.hpp"

namespace qv::widgets {

// Adds the widget commands to the router's table. Each handler reads its arguments by the
// camelCase names the page sends and hands them to a plain function; a missing or unusable
// argument ends the handler with that error before any request goes out. Renaming a command or an
// argument here breaks the pages that use it.
void register_commands(router::CommandTable& t) {
    using router::Dispatch;
    using router::Invocation;
    using router::Kind;
    t.add(
        "x_post_tweet", Kind::Sync,
        [](Invocation& inv) -> Result<router::Answer> {
            // The five strings are read in turn, so the first one that fails decides the error the
            // page gets.
            PostInput in;
            QV_TRY_ASSIGN(in.text, inv.arg<std::string>("text"));
            QV_TRY_ASSIGN(in.api_key, inv.arg<std::string>("apiKey"));
            QV_TRY_ASSIGN(in.api_secret, inv.arg<std::string>("apiSecret"));
            QV_TRY_ASSIGN(in.access_token, inv.arg<std::string>("accessToken"));
            QV_TRY_ASSIGN(in.access_secret, inv.arg<std::string>("accessSecret"));
            return x_post_tweet(in);
        },
        Dispatch::off_main_loop());
    t.add(
        "x_user_followers", Kind::Sync,
        [](Invocation& inv) -> Result<router::Answer> {
            QV_TRY_ASSIGN(auto username, inv.arg<std::string>("username"));
            QV_TRY_ASSIGN(auto token, inv.arg<std::string>("bearerToken"));
            return x_user_followers(username, token);
        },
        Dispatch::off_main_loop());
    t.add(
        "x_public_follower_count", Kind::Sync,
        [](Invocation& inv) -> Result<router::Answer> {
            QV_TRY_ASSIGN(auto username, inv.arg<std::string>("username"));
            return x_public_follower_count(username);
        },
        Dispatch::off_main_loop());
    using Counter = Result<router::Answer> (*)(const std::string&);
    // These commands take one username and differ only in name and function, so a further one of
    // that shape needs just another row.
    const std::pair<const char*, Counter> counters[] = {
        {"tiktok_public_follower_count", &tiktok_public_follower_count},
        {"twitch_public_follower_count", &twitch_public_follower_count},
        {"reddit_public_user_karma", &reddit_public_user_karma},
    };
    for (const auto& [name, counter] : counters) {
        // The handler captures the function pointer by value, because it runs long after this
        // table of rows has gone out of scope.
        t.add(
            name, Kind::Sync,
            [counter](Invocation& inv) -> Result<router::Answer> {
                QV_TRY_ASSIGN(auto username, inv.arg<std::string>("username"));
                return counter(username);
            },
            Dispatch::off_main_loop());
    }
    // An empty botToken is a valid request: the count then falls back to the stored token or to
    // the public widget.
    t.add(
        "discord_guild_count", Kind::Sync,
        [](Invocation& inv) -> Result<router::Answer> {
            QV_TRY_ASSIGN(auto server_id, inv.arg<std::string>("serverId"));
            QV_TRY_ASSIGN(auto bot_token, inv.arg<std::string>("botToken"));
            return discord_guild_count(server_id, bot_token);
        },
        Dispatch::off_main_loop());
    // Takes no arguments; both the token and the guild come from the stored credentials.
    t.add(
        "discord_list_channels", Kind::Sync,
        [](Invocation&) -> Result<router::Answer> { return discord_list_channels(); },
        Dispatch::off_main_loop());
}

}  // namespace qv::widgets
