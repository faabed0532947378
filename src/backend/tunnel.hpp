#pragma once
// The tunnel program that publishes the bridge port: a quick tunnel (the
// service assigns a public address, read from the program's output), a named
// tunnel (the user's token and saved public URL), or none of ours when the
// machine's connection service manages it (desktop.json names the address).
// One program at most; one start at a time, from the command or the watchdog.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace qv::tunnel {

using Json = nlohmann::json;

inline constexpr const char* kQuickDomain = "trycloudflare.com";
inline constexpr const char* kNamedDomain = "cfargotunnel.com";

// Trimmed; "https://" put in front unless it begins with http:// or https://.
std::string normalize_public_url(std::string_view url);
// The first "https://" address of the line when it is on a tunnel domain.
std::optional<std::string> capture_url(std::string_view line);
// The last six lines of the output tail, joined with " | ".
std::string failure_detail(std::string_view tail);

// The managed address from desktop.json, trusted only when the file and its
// folder belong to us or to root and neither can be written by other users.
std::optional<std::string> read_mobile_public_url();
std::string read_tunnel_public_url();
bool tunnel_auto_start_enabled();
Result<void> write_connection_control(bool enabled);
void save_tunnel_url(const std::string& url);
void clear_tunnel_url();

Json tunnel_state();
Json named_tunnel_config();
Result<Json> start_tunnel();
void stop_tunnel_process();

// One watchdog check: restarts the tunnel when auto-connect is on and it is
// not running. The thread body runs it every 15 s until exit begins.
void tunnel_watchdog_pass();
void tunnel_watchdog();

// The downloaded program's SHA-256 against the pinned digest (setting
// `cloudflaredSha256`); the sentence says why not.
Result<void> verify_tunnel_program(const std::filesystem::path& program);
std::filesystem::path downloaded_program_path();
// Downloads from the setting `cloudflaredDownloadUrl`, checks the digest and
// only then puts the program in place. {success, path}.
Result<Json> tunnel_download();

}  // namespace qv::tunnel
