#pragma once
// The chat service's guild size (bot API with a token, else the public
// widget document) and the configured guild's channel list. The host comes
// from DRAVIK_DISCORD_API_HOST; the bot token and guild id of the active
// business from the credential store, read afresh on every call.
#include <string>

#include "app/command.hpp"

namespace qv::widgets {

// {count, label}.
Result<router::Answer> discord_guild_count(const std::string& server_id, const std::string& bot_token);
// The service's channel list as it sent it.
Result<router::Answer> discord_list_channels();

}  // namespace qv::widgets
