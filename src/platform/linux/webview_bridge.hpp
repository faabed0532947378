#pragma once
// The page side of the command channel: the script every page gets at
// document start, and the texts the shell sends into pages. Pure string work,
// kept apart from GTK so it can be read and tested on its own.
#include <string>
#include <string_view>

namespace qv::platform::webview {

// Scheme and host our own pages are served from: qv://app/index.html.
inline constexpr std::string_view kScheme = "qv";
inline constexpr std::string_view kOrigin = "qv://app";
// Name of the script message handler behind window.__QV__.invoke.
inline constexpr std::string_view kChannel = "qvIpc";

// Defines window.__QV__ = {invoke(name, args) -> Promise, listen(event, cb)
// -> unlisten}. listen("*", cb) receives every event.
std::string bridge_script();

// A JavaScript string literal (double quotes) holding `text` exactly.
std::string js_string_literal(std::string_view text);

// A JSON string holding `text` (which should be UTF-8).
std::string json_string_literal(std::string_view text);

// Script that hands one event to the page's listeners.
std::string deliver_event_script(std::string_view event, std::string_view payload_json);

// The text a page call is answered with; the bridge unwraps it, resolving
// with the value of {"ok":..} and rejecting with the value of {"err":..}.
std::string reply_envelope(bool ok, std::string_view json);

// True for URIs of our own pages (qv://app/...), the only ones that may call
// commands.
bool is_own_page(std::string_view uri);

// The asset path of a qv://app/... request ("/index.html"), or empty when
// the URI is not ours. "/" and "" map to "/index.html"; query and fragment
// are dropped and %-escapes decoded.
std::string asset_path_of(std::string_view uri);

}  // namespace qv::platform::webview
