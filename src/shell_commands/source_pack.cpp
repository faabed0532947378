/*
 * Fetches a zip into a part file beside the destination and renames it into place once it is
 * flushed, synced and starts like a zip. download_source_pack checks the URL and the destination
 * before anything is touched, and removes the part file after a failure. stream_source_pack
 * repeats none of those checks, so its caller must have made them. The response callbacks report
 * through a shared failure text, which takes precedence over the HTTP client's own error.
 */
#include "shell_commands/source_pack.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/durable_file.hpp"
#include "shell_commands/release_storage.hpp"
#include "util/http_client.hpp"

namespace qv::shell_commands {
namespace fs = std::filesystem;

namespace {

constexpr auto kDownloadTimeout = std::chrono::seconds(1800);
// The closing slash matters: without it a path such as "/source-pack-old/x" would match as well.
constexpr std::string_view kPackPath = "/source-pack/";

std::string errno_text(int e) {
    return std::error_code(e, std::generic_category()).message();
}

// Upper-case letters fail too, so the host must arrive in lower case, the form in which
// object_storage_domain() returns the domain it is compared with.
bool host_is_plain_ascii(const std::string& host) {
    for (char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// "." and ".." are resolved while parsing, but not their escaped spellings,
// which a server may still read as a step up.
bool has_dot_segment(const std::string& path) {
    size_t start = 0;
    // The "<=" gives the empty segment after a final slash its turn: for "a/" the second round
    // starts at 2, which equals the size.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string seg = path.substr(start, end - start);
        // Folding 'E' alone is enough, because it is the one character in these spellings that has
        // two cases.
        for (char& c : seg) {
            if (c == 'E') c = 'e';
        }
        for (const char* dot : {".", "..", "%2e", ".%2e", "%2e.", "%2e%2e"}) {
            if (seg == dot) return true;
        }
        start = end + 1;
    }
    return false;
}

// Only packs under the release storage's own domain, over https.
bool passes_security_check(const http::Url& url) {
    if (url.scheme != "https") return false;
    // Parsers disagree on where credentials end and the host begins.
    if (url.has_credentials) return false;
    const std::string domain = object_storage_domain();
    if (domain.empty()) return false;
    // Internationalised or escaped host names could mean another host once
    // converted; the release storage never uses them.
    if (!host_is_plain_ascii(url.host)) return false;
    // The leading dot ties the match to a whole label: with the domain "example.com",
    // "a.example.com" passes and "badexample.com" does not.
    const std::string suffix = "." + domain;
    // Something must stand before the dot, so the bare domain is refused. This also keeps the
    // subtraction on the next line from wrapping below zero.
    if (url.host.size() <= suffix.size()) return false;
    if (url.host.compare(url.host.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    return url.path.compare(0, kPackPath.size(), kPackPath) == 0 && !has_dot_segment(url.path);
}

// A file named just ".zip" is refused as well, because std::filesystem treats a leading dot as
// part of the name and reports no extension.
bool has_zip_extension(const fs::path& p) {
    const std::string ext = p.extension().string();
    if (ext.size() != 4 || ext[0] != '.') return false;
    auto lower = [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return lower(ext[1]) == 'z' && lower(ext[2]) == 'i' && lower(ext[3]) == 'p';
}

// Closes the file on whichever return is taken. Code that closes the file itself must set f to
// null first, or it would be closed twice.
struct FileCloser {
    std::FILE* f = nullptr;
    ~FileCloser() {
        if (f) std::fclose(f);
    }
};

}  // namespace

Result<std::uint64_t> stream_source_pack(const std::string& url, const std::string& part_path,
                                         const std::string& destination) {
    http::ClientOptions options;
    options.total_timeout = kDownloadTimeout;
    options.ca_file = release_storage_ca_file();
    auto client = http::Client::create(options);
    if (!client) return err("Unable to prepare the Source Pack download: " + client.error());

    FileCloser out;
    std::string failure;
    std::uint64_t written = 0;
    // Opens the part file for a 2xx status alone, so an error response does not leave its error
    // page on disk. A refusal puts its reason in `failure` before returning false.
    auto on_head = [&](const http::ResponseHead& head) {
        if (head.status < 200 || head.status > 299) {
            std::string cause = "HTTP " + http::status_text(head.status);
            // Redirects are not followed: the pack must come from the host
            // that passed the check.
            if (head.status >= 300 && head.status <= 399) cause += " (redirect not followed)";
            failure = "Source Pack download failed: " + cause;
            return false;
        }
        out.f = std::fopen(part_path.c_str(), "wb");
        if (!out.f) {
            failure = "Unable to create the selected file: " + errno_text(errno);
            return false;
        }
        return true;
    };
    auto on_body = [&](std::string_view piece) {
        if (!out.f) return false;
        if (std::fwrite(piece.data(), 1, piece.size(), out.f) != piece.size()) {
            failure = "Source Pack download was interrupted: " + errno_text(errno);
            return false;
        }
        written += piece.size();
        return true;
    };
    http::Exchange ex = client->get(url, on_head, on_body);
    // Looked at first, because a callback that ended the exchange knows the exact cause.
    if (!failure.empty()) return err(failure);
    // Having a head means that the transfer broke off midway; having none means that no response
    // began at all.
    if (!ex.completed) {
        if (!ex.head) return err("Source Pack download failed: " + ex.error);
        return err("Source Pack download was interrupted: " + ex.error);
    }
    if (!out.f) {
        // A final head always comes before completion; be safe anyway.
        return err("Source Pack download failed: no response");
    }

    // Write errors the stream buffered (a full disk) show up here.
    if (std::fflush(out.f) != 0)
        return err("Unable to finish writing the Source Pack: " + errno_text(errno));
    // Ownership leaves FileCloser before fclose, since a stream may not be closed again even when
    // fclose reports an error.
    std::FILE* f = out.f;
    out.f = nullptr;
    if (std::fclose(f) != 0)
        return err("Unable to finish writing the Source Pack: " + errno_text(errno));
    // Synced before the rename, so that the destination's name is not given to content that may
    // still be waiting to be written.
    if (auto synced = platform::sync_file(part_path); !synced)
        return err("Unable to finish writing the Source Pack: " + synced.error());

    FileCloser check;
    check.f = std::fopen(part_path.c_str(), "rb");
    if (!check.f) return err("Unable to verify the downloaded Source Pack: " + errno_text(errno));
    unsigned char magic[4] = {0, 0, 0, 0};
    // A body shorter than four bytes, an empty one included, ends here.
    if (std::fread(magic, 1, 4, check.f) != 4)
        return err("The downloaded Source Pack is incomplete.");
    // These are the letters "PK", with which zip files start. It tells the kind of file and does
    // not prove that the archive is whole.
    if (magic[0] != 0x50 || magic[1] != 0x4B)
        return err("The downloaded file is not a valid ZIP archive.");

    // One rename replaces an existing destination: the old file stays whole
    // until the new one takes its name.
    auto moved = platform::rename_synced(part_path, destination);
    if (!moved) return err("Unable to finalize the Source Pack download: " + moved.error());
    return written;
}

Result<SourcePackDownload> download_source_pack(const std::string& url,
                                                const std::string& destination) {
    auto parsed = http::parse_url(url);
    if (!parsed) return err("Invalid Source Pack URL");
    // The check looks at the parsed URL, and the request below uses the same parse result's href
    // rather than the caller's text, so the two cannot be read differently.
    if (!passes_security_check(*parsed)) {
        return err("The Source Pack download URL did not pass the security check.");
    }
    const fs::path dest(destination);
    if (!dest.is_absolute() || !has_zip_extension(dest)) {
        return err("Choose an absolute .zip destination for the Source Pack.");
    }
    const fs::path parent = dest.parent_path();
    if (parent.empty()) return err("Invalid download destination");
    std::error_code ec;
    auto st = fs::status(parent, ec);
    if (ec || st.type() == fs::file_type::not_found)
        return err("The selected download folder no longer exists.");

    // "/x/Pack.ZIP" gives "/x/Pack.zip.part". Staying in the destination's folder keeps the final
    // step a rename within one directory.
    fs::path part = dest;
    part.replace_extension("zip.part");
    fs::remove(part, ec);  // left by an earlier run; a failure shows when it is created

    auto bytes = stream_source_pack(parsed->href, part.string(), destination);
    if (!bytes) {
        // The outcome of the removal is ignored, so the caller gets the error of the download
        // itself.
        fs::remove(part, ec);
        return std::move(bytes).take_error();
    }
    return SourcePackDownload{destination, *bytes};
}

}  // namespace qv::shell_commands
