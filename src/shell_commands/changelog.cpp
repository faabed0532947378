/*
 * Downloads the changelog from the release storage and turns it into JSON. The body is gathered
 * piece by piece, decoded by its charset and parsed once the exchange has completed. A failure at
 * any step returns an error whose text tells which step it was: fetch, HTTP status, read or parse.
 */
#include "shell_commands/changelog.hpp"

#include <nlohmann/json.hpp>

#include "shell_commands/release_storage.hpp"
#include "util/body_text.hpp"
#include "util/http_client.hpp"
#include "util/json_reader.hpp"
#include "util/json_utf8.hpp"

namespace qv::shell_commands {
namespace {

constexpr auto kPhaseTimeout = std::chrono::seconds(10);

// The labels that web standards treat as windows-1252, ISO-8859-1 and ASCII among them. The
// comparison is exact and the table is in lower case.
bool is_windows_1252_label(const std::string& label) {
    static const char* const kLabels[] = {
        "ansi_x3.4-1968", "ascii",           "cp1252",     "cp819",     "csisolatin1",
        "ibm819",         "iso-8859-1",      "iso-ir-100", "iso8859-1", "iso88591",
        "iso_8859-1",     "iso_8859-1:1987", "l1",         "latin1",    "us-ascii",
        "windows-1252",   "x-cp1252"};
    for (const char* l : kLabels) {
        if (label == l) return true;
    }
    return false;
}

// Bytes 0x80 to 0x9F go through the table and other bytes are their own code point: 0x99 gives
// kHigh[25], U+2122, while 0xE9 stays U+00E9. The five positions windows-1252 leaves undefined,
// such as 0x81, map to the control character of the same number, so no byte fails.
std::string decode_windows_1252(std::string_view body) {
    static const char16_t kHigh[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    std::string out;
    out.reserve(body.size());
    for (char ch : body) {
        // Plain char may be signed; without the cast a high byte could be negative and miss the
        // range test.
        auto b = static_cast<unsigned char>(ch);
        char32_t cp = (b >= 0x80 && b <= 0x9F) ? kHigh[b - 0x80] : b;
        json::append_utf8(out, cp);
    }
    return out;
}

}  // namespace

std::string decode_body_text(std::string_view body, std::string_view content_type) {
    if (is_windows_1252_label(util::charset_of(content_type))) return decode_windows_1252(body);
    return json::to_valid_utf8(body);
}

Result<json::Json> fetch_changelog() {
    http::ClientOptions options;
    options.head_timeout = kPhaseTimeout;
    options.body_timeout = kPhaseTimeout;
    options.ca_file = release_storage_ca_file();
    auto client = http::Client::create(options);
    if (!client) return std::move(client).take_error();

    const std::string origin = release_storage_origin();
    if (origin.empty()) return err("Fetch failed: no release storage host is configured");
    std::string body;
    auto on_head = [](const http::ResponseHead& head) {
        return head.status >= 200 && head.status <= 299;
    };
    auto on_body = [&](std::string_view piece) {
        body.append(piece);
        return true;
    };
    http::Exchange ex = client->get(origin + "/changelog.json", on_head, on_body);
    if (!ex.head) return err("Fetch failed: " + ex.error);
    // Tested before `completed`, since on_head turns down such a response and the status says more
    // than a read error would.
    if (ex.head->status < 200 || ex.head->status > 299)
        return err("HTTP " + http::status_text(ex.head->status));
    // A body that broke off is reported here and not parsed as if it were whole.
    if (!ex.completed) return err("Read failed: " + ex.error);

    auto value = json::parse_json(decode_body_text(body, ex.head->content_type));
    if (!value) return err("Parse failed: " + value.error());
    return std::move(value).value();
}

}  // namespace qv::shell_commands
