/*
 * Answers two questions about one business, its connection status and the end of its host log.
 * Both functions first let read_businesses reject the id, then work from the saved connection:
 * pilot_status passes it on to be tried against the host, and pilot_log requires it to be marked
 * as hosted here.
 */
#include "workspace_pilot/host_status.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "util/json_utf8.hpp"
#include "workspace_pilot/businesses.hpp"
#include "workspace_pilot/connection.hpp"
#include "workspace_pilot/device_session.hpp"
#include "workspace_pilot/local_host.hpp"

namespace qv::workspace_pilot {
namespace fs = std::filesystem;

Result<json::Json> pilot_status(const std::string& business_id) {
    QV_TRY(read_businesses(business_id));
    QV_TRY_ASSIGN(auto file, connection_file_path(business_id));
    // The marker is looked at before the connection is loaded, because a disconnect leaves the
    // connection file in place.
    std::error_code ec;
    if (fs::exists(fs::status(disconnected_marker_path(file), ec)))
        return json::Json{{"status", "disconnected"}};
    QV_TRY_ASSIGN(auto saved, load_saved_connection(business_id));
    if (!saved) return json::Json{{"status", "not-configured"}};
    return classify_connection_failure(*saved);
}

Result<std::string> pilot_log(const std::string& business_id) {
    QV_TRY(read_businesses(business_id));
    QV_TRY_ASSIGN(auto saved, load_saved_connection(business_id));
    if (!saved) return err("No saved host for this business");
    if (!saved->is_host) return err("This computer does not host this business");
    QV_TRY_ASSIGN(auto folder, host_folder(business_id));

    // The host may be appending meanwhile: the length is taken once, and at
    // most one window is read from the offset it gives.
    std::ifstream in(folder / "host.log", std::ios::binary);
    if (!in) return err("Server log unavailable");
    in.seekg(0, std::ios::end);
    const std::streamoff length = in.tellg();
    if (!in || length < 0) return err("Cannot inspect server log");
    const std::streamoff window = static_cast<std::streamoff>(kHostLogWindow);
    // A log of 40000 bytes is read from offset 7232, one of 1000 bytes from the start.
    in.seekg(length > window ? length - window : 0, std::ios::beg);
    if (!in) return err("Cannot read server log");
    std::string bytes(kHostLogWindow, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A log shorter than the window sets the end and fail flags, which is normal here, so only
    // bad() counts as an error and gcount gives the real length.
    if (in.bad()) return err("Cannot read server log");
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    std::string text;
    // The window can begin in the middle of a multi-byte character, so the conversion has to
    // tolerate broken UTF-8.
    json::append_lossy_utf8(text, bytes);
    return text;
}

}  // namespace qv::workspace_pilot
