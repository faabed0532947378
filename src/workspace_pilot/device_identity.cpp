/*
 * Makes random tokens and keeps the device's name and user id in one JSON file. The first call
 * finds no file, draws a token as the user id and writes the file; later calls return what was
 * stored. A file that exists but fails to read or parse is an error, so the user id does not
 * change silently.
 */
#include "workspace_pilot/device_identity.hpp"

#include <openssl/rand.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/bounded_read.hpp"
#include "platform/env.hpp"
#include "platform/system_info.hpp"
#include "util/base64.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"
#include "workspace_pilot/connection.hpp"

namespace qv::workspace_pilot {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kIdentityCap = 1024 * 1024;

// COMPUTERNAME as given (even empty), else the host's network name, else
// "Desktop".
std::string device_name() {
    // Names that are not valid UTF-8 are passed over, because the loader below refuses a file
    // containing such bytes.
    if (auto name = platform::get_env("COMPUTERNAME"); name && text::is_valid_utf8(*name))
        return *name;
    if (auto host = platform::computer_host_name(); host && text::is_valid_utf8(*host))
        return *host;
    return "Desktop";
}

}  // namespace

Result<std::string> new_random_token() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return err("Secure randomness unavailable");
    return util::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes),
                               util::Base64Alphabet::UrlSafe, false);
}

Result<json::Json> load_or_create_device_identity() {
    QV_TRY_ASSIGN(auto dir, pilot_data_dir());
    const fs::path file = dir / "workspace-pilot-device.json";
    std::error_code ec;
    const auto st = fs::symlink_status(file, ec);
    // A missing file may be reported through the error code or through the file type, so both
    // count as absent. Other errors stop here rather than lead to a new identity.
    if (ec && ec != std::errc::no_such_file_or_directory) return err("Cannot read device identity");
    // symlink_status looks at the link itself, so a dangling link counts as present and ends in a
    // read error instead of being overwritten.
    if (!ec && st.type() != fs::file_type::not_found) {
        auto read = platform::read_file_capped(file, kIdentityCap);
        if (!read || read->too_large || !text::is_valid_utf8(read->bytes))
            return err("Cannot read device identity");
        auto value = json::parse_json(read->bytes);
        if (!value) return err("Invalid device identity");
        return std::move(value).value();
    }
    QV_TRY_ASSIGN(auto user_id, new_random_token());
    json::Json identity = {{"name", device_name()}, {"userId", user_id}};
    // A failed write returns an error instead of the new identity, which would otherwise differ on
    // the next call.
    QV_TRY(write_pilot_json_file(file, identity));
    return identity;
}

}  // namespace qv::workspace_pilot
