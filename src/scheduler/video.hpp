#pragma once
// Product lifecycle events, the video services (avatar and voice lists, key
// tests), video research and monetization goals: page commands that forward
// one bundle operation each. Only `video_research` checks anything itself:
// its action must be one of the known names before anything runs.
#include <string_view>

namespace qv::router {
class CommandTable;
}

namespace qv::scheduler {

// Whether `action` is a video research action, byte for byte.
bool is_video_research_action(std::string_view action);

void register_video_commands(router::CommandTable& t);

}  // namespace qv::scheduler
