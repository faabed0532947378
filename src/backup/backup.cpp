/*
 * Packs the data directory into a zip and puts such a zip back. A backup writes a manifest entry,
 * then walks the tree and streams each file it keeps into the ZipWriter. A restore reads the
 * archive twice through one open ZipSource: check_archive gathers the manifest, the declared size
 * and the first bad name, and after restore_backup has judged these, extract_into writes the
 * entries to a new folder beside the data directory. Two renames then swap the folders, so the
 * order check, extract, swap must stay.
 */
#include "backup/backup.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "dialogs/dialogs.hpp"
#include "platform/clock.hpp"
#include "platform/file_system.hpp"
#include "platform/process_info.hpp"
#include "platform/user_dirs.hpp"
#include "util/json_decode.hpp"
#include "util/json_utf8.hpp"
#include "util/owner_only.hpp"
#include "util/utc_time.hpp"

namespace qv::backup {
namespace fs = std::filesystem;

// Names the keys that parse_manifest reads. manifest_text writes the same four by hand, so a new
// field has to be added in both places.
const json::Record<Manifest>& Manifest::json_record() {
    using R = Manifest;
    static const json::Record<R> r("Manifest", {
                                                   json::field<&R::app>("app"),
                                                   json::field<&R::version>("version"),
                                                   json::field<&R::created_at>("created_at"),
                                                   json::field<&R::app_version>("app_version"),
                                               });
    return r;
}

Result<fs::path> resolve_backup_data_dir() {
    auto home = platform::profile_dir();
    if (!home) return err("Could not resolve home directory");
    return *home / ".dravik";
}

std::string manifest_text(const Manifest& m) {
    // Dumping a JSON string value gives the surrounding quotes and escapes quotes, backslashes and
    // control characters within.
    auto quoted = [](const std::string& s) { return nlohmann::json(s).dump(); };
    return "{\n  \"app\": " + quoted(m.app) + ",\n  \"version\": " + std::to_string(m.version) +
           ",\n  \"created_at\": " + quoted(m.created_at) + ",\n  \"app_version\": " +
           quoted(m.app_version) + "\n}";
}

Result<Manifest> parse_manifest(const std::string& bytes) { return json::from_json_text<Manifest>(bytes); }

std::string local_stamp(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    // The offset is added before the day is cut off, so that the date is the local one too:
    // 23:30:05 UTC at two hours ahead becomes 01:30:05 of the next day and ends in "-013005".
    const auto local = floor<seconds>(at) + platform::local_utc_offset(at);
    const auto day = floor<days>(local);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> tod{local - day};
    // A four-digit year gives 17 characters and the closing zero, well within 32.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u-%02d%02d%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                  static_cast<int>(tod.seconds().count()));
    return buf;
}

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    // The length test has to come first: for a shorter text the subtraction would wrap round and
    // substr would throw.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Top-level build output and package folders are no user data.
bool skipped_top_level(const fs::path& relative) {
    // Only the first component counts: "target/a" is skipped, "src/target" is kept. A plain file
    // with one of these names is skipped as well.
    auto first = relative.begin();
    if (first == relative.end()) return false;
    const std::string name = first->string();
    return name == "dist" || name == "target" || name == "node_modules";
}

// Copies one file into one zip entry in pieces of 64 KiB, so memory use does not grow with the
// file. Any error is passed up and ends the whole backup.
Result<void> store_file(ZipWriter& zip, const fs::path& path, const std::string& name,
                        const EntrySettings& settings) {
    if (auto r = zip.start_entry(name, settings); !r) return err("zip start_file " + name + ": " + r.error());
    std::ifstream in(path, std::ios::binary);
    if (!in) return err("open " + path.string() + ": " + std::error_code(errno, std::generic_category()).message());
    std::vector<char> buf(64 * 1024);
    for (;;) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const auto got = in.gcount();
        // The bytes are written before the stream state is looked at, because the last read
        // delivers data and sets eof together. A file of 100 KiB comes as 64 KiB, then 36 KiB with
        // eof set.
        if (got > 0) {
            if (auto r = zip.write(std::string_view(buf.data(), static_cast<size_t>(got))); !r)
                return err("zip write " + name + ": " + r.error());
        }
        if (in.eof()) break;
        // A short read at the end sets the fail bit too, so this test is only right after the eof
        // test. EIO stands in when errno holds no cause.
        if (!in) return err("read " + path.string() + ": " + std::error_code(errno ? errno : EIO, std::generic_category()).message());
    }
    if (auto r = zip.end_entry(); !r) return err("zip write " + name + ": " + r.error());
    return {};
}

}  // namespace

// Walks depth first and calls itself for each folder; file_count and entered are shared by the
// whole walk. The first error stops it.
Result<void> write_backup_zip_tree(ZipWriter& zip, const fs::path& root, const fs::path& dir,
                                   const std::optional<platform::FileId>& excluded,
                                   std::uint32_t& file_count, const EntrySettings& settings,
                                   std::set<platform::FileId>& entered) {
    // Marked before its children are visited, so that a link below it that leads back here is
    // recognised. As the set is never emptied, a folder reachable by two paths is stored only
    // under the path met first.
    if (auto id = platform::file_id(dir)) entered.insert(*id);
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return err("read_dir " + dir.string() + ": " + ec.message());
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return err("entry: " + ec.message());
        const fs::path path = it->path();
        const auto id = platform::file_id(path);
        // Compared by file identity and not by path, so the archive is left out even when it is
        // saved inside the data directory and reached under another name.
        if (excluded && id && *id == *excluded) continue;
        // Relative to root, not to dir, so that entry names keep their folders at each depth of
        // the walk.
        fs::path relative = path.lexically_relative(root);
        if (relative.empty()) relative = path;
        if (skipped_top_level(relative)) continue;
        const std::string leaf = path.filename().string();
        // Comes before the type is known, so folders with these endings are skipped with all they
        // hold. A name that is no valid UTF-8 is kept whatever its ending.
        if (json::is_valid_utf8(leaf) && (ends_with(leaf, ".tmp") || ends_with(leaf, ".lock"))) continue;
        std::error_code sec;
        // Follows links: a link to a file is stored as a regular entry with the file's content,
        // and a link to a folder is walked like a folder.
        const auto st = fs::status(path, sec);
        if (sec) continue;  // a broken link
        if (st.type() == fs::file_type::directory) {
            // A link back to a folder already walked would never end.
            if (id && entered.count(*id)) continue;
            QV_TRY(write_backup_zip_tree(zip, root, path, excluded, file_count, settings, entered));
        } else if (st.type() == fs::file_type::regular) {
            // Name bytes that are no UTF-8 are stored as U+FFFD.
            QV_TRY(store_file(zip, path, json::to_valid_utf8(relative.generic_string()), settings));
            ++file_count;
        }
        // Pipes, sockets and devices are never opened: a pipe would block.
    }
    // A failed increment turns the iterator into the end iterator, which leaves the loop before
    // the test inside it. Without this check a listing cut short would pass as complete.
    if (ec) return err("entry: " + ec.message());
    return {};
}

// Creates the archive, narrows its access, writes the manifest, then walks the data directory. The
// checks of the data directory itself are left to the caller.
Result<BackupResult> write_backup(const fs::path& data_dir, const fs::path& destination,
                                  std::chrono::system_clock::time_point now) {
    auto created = ZipWriter::create(destination);
    if (!created) return err("Create file failed: " + created.error());
    auto zip = std::move(created).value();
    // The archive holds everything of the data directory: as private as it.
    if (auto r = util::make_owner_only(destination); !r)
        return err("Create file failed: " + r.error());
    // Needs the archive to exist on disk, so it has to follow the create. Without the id the walk
    // could read the archive into itself.
    const auto excluded = platform::file_id(destination);
    // One set of settings made from now serves the manifest and all files alike.
    const EntrySettings settings = entry_settings_at(now);
    Manifest m{"quorvel", 1, util::rfc3339_utc(now), QV_APP_VERSION};
    const std::string text = manifest_text(m);
    // The manifest is the first entry, though check_archive accepts it at any position. It is not
    // part of file_count.
    if (auto r = zip->start_entry(kManifestName, settings); !r) return err("Zip start_file failed: " + r.error());
    if (auto r = zip->write(text); !r) return err("Zip write manifest failed: " + r.error());
    if (auto r = zip->end_entry(); !r) return err("Zip write manifest failed: " + r.error());
    BackupResult result;
    result.path = destination.string();
    std::set<platform::FileId> entered;
    QV_TRY(write_backup_zip_tree(*zip, data_dir, data_dir, excluded, result.file_count, settings, entered));
    if (auto r = zip->finish(); !r) return err("Zip finish failed: " + r.error());
    std::error_code ec;
    const auto size = fs::file_size(destination, ec);
    // The archive is already finished here, so a size that cannot be read is reported as 0 and
    // does not turn the backup into a failure.
    result.size_bytes = ec ? 0 : size;
    return result;
}

Result<BackupResult> backup_create() {
    QV_TRY_ASSIGN(fs::path data, resolve_backup_data_dir());
    std::error_code ec;
    // The status call has to stand left of the ec test, as it is what sets ec. A path that cannot
    // be examined is treated as missing, and the user is not asked for a file name when there is
    // nothing to save.
    if (fs::status(data, ec).type() == fs::file_type::not_found || ec) return err("No data directory to back up at " + data.string());
    const auto proposed = "dravik-backup-" + local_stamp(std::chrono::system_clock::now()) + ".zip";
    auto chosen = dialogs::run_dialog(dialogs::backup_save_dialog(proposed));
    // Closing the dialog without a choice reaches the caller as an error with this text.
    if (!chosen) return err("Backup cancelled");
    return write_backup(data, *chosen, std::chrono::system_clock::now());
}

namespace {

struct ArchiveFree {
    // Also closes the reader if it is still open. The ZipSource behind it must still be alive
    // then, as libarchive holds a pointer to it.
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

std::string archive_cause(archive* a) {
    // libarchive gives null when no error text was set, and a std::string must not be built from
    // null.
    const char* s = archive_error_string(a);
    return s ? s : "unknown zip reader error";
}

// Must be called right after the failed operation, before another call can change errno; fallback
// is used when errno is 0.
std::string errno_text(int fallback) {
    return std::error_code(errno ? errno : fallback, std::generic_category()).message();
}

// The archive file, opened once. Every pass over it reads through this one
// handle, so what is extracted is the file that was checked, whatever
// happens to its name in between. The zip reader seeks in it, as it needs
// to for the central directory and for zstd entries.
class ZipSource {
  public:
    // Made on the heap because pass() hands libarchive the object's address, which must not change
    // while a reader is in use.
    static Result<std::unique_ptr<ZipSource>> open(const fs::path& path) {
        std::unique_ptr<ZipSource> s(new ZipSource);
        // Cleared so that errno_text cannot report the cause of some earlier failure.
        errno = 0;
        s->in_.open(path, std::ios::binary);
        if (!s->in_) return err("Open ZIP failed: " + errno_text(ENOENT));
        return s;
    }

    // A reader from the first byte on.
    Result<ArchivePtr> pass() {
        // Only one reader may be in use at a time: all passes share the stream position and the
        // buffer. Format, option and seek callback are set before the open, which already starts
        // reading.
        ArchivePtr a(archive_read_new());
        if (!a) return err("Read ZIP failed: out of memory");
        archive_read_support_format_zip_seekable(a.get());
        // Names without the UTF-8 flag are CP437, whatever the locale says.
        archive_read_set_format_option(a.get(), "zip", "hdrcharset", "CP437");
        archive_read_set_seek_callback(a.get(), &ZipSource::seek);
        // rewind serves as the open callback, which is what makes each pass begin at byte 0. There
        // is no close callback, so the stream stays open for the next pass when a reader is freed.
        if (archive_read_open2(a.get(), this, &ZipSource::rewind, &ZipSource::read,
                               &ZipSource::skip, nullptr) != ARCHIVE_OK)
            return err("Read ZIP failed: " + archive_cause(a.get()));
        return a;
    }

  private:
    ZipSource() : buf_(64 * 1024) {}

    static int rewind(archive* a, void* self) {
        auto& in = static_cast<ZipSource*>(self)->in_;
        // The previous pass may have left eof and fail bits set, and with the fail bit set seekg
        // does nothing.
        in.clear();
        if (in.seekg(0)) return ARCHIVE_OK;
        archive_set_error(a, EIO, "cannot seek in the archive");
        return ARCHIVE_FATAL;
    }
    // Lends libarchive the shared buffer, whose content holds until the next read. A count of 0
    // tells it that the file has ended.
    static la_ssize_t read(archive* a, void* self, const void** out) {
        auto* s = static_cast<ZipSource*>(self);
        s->in_.read(s->buf_.data(), static_cast<std::streamsize>(s->buf_.size()));
        // Only bad() counts as an error: a short read at the end of the file sets eof and fail,
        // and its bytes are still to be delivered.
        if (s->in_.bad()) {
            archive_set_error(a, EIO, "cannot read the archive");
            return -1;
        }
        *out = s->buf_.data();
        return static_cast<la_ssize_t>(s->in_.gcount());
    }
    // Answers with the new position counted from the start of the file, as libarchive expects, not
    // with the distance moved.
    static la_int64_t seek(archive*, void* self, la_int64_t offset, int whence) {
        auto& in = static_cast<ZipSource*>(self)->in_;
        in.clear();
        const auto dir = whence == SEEK_END   ? std::ios::end
                         : whence == SEEK_CUR ? std::ios::cur
                                              : std::ios::beg;
        if (!in.seekg(offset, dir)) return ARCHIVE_FATAL;
        return static_cast<la_int64_t>(in.tellg());
    }
    static la_int64_t skip(archive* a, void* self, la_int64_t request) {
        auto& in = static_cast<ZipSource*>(self)->in_;
        in.clear();
        const auto from = in.tellg();
        if (from < 0 || !in.seekg(0, std::ios::end)) return 0;
        const la_int64_t left = static_cast<la_int64_t>(in.tellg() - from);
        // Limited to what is left, since a file stream can be placed beyond its end without an
        // error. At byte 900 of 1000, a request for 500 skips 100 and answers 100.
        const la_int64_t step = std::min(request, left);
        if (seek(a, self, static_cast<la_int64_t>(from) + step, SEEK_SET) < 0) return 0;
        return step;
    }

    std::ifstream in_;
    std::vector<char> buf_;
};

// Backslashes count as separators on every system, so that "..\x" is judged like "../x" and a name
// gives the same folders everywhere.
std::string forward_slashes(std::string name) {
    for (char& c : name)
        if (c == '\\') c = '/';
    return name;
}

// Splits at slashes and drops empty and "." parts: "a//./b/" gives "a" and "b". A ".." is kept, as
// the callers have to see it.
std::vector<std::string> components(const std::string& slashed) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= slashed.size()) {
        size_t next = slashed.find('/', start);
        if (next == std::string::npos) next = slashed.size();
        std::string part = slashed.substr(start, next - start);
        if (!part.empty() && part != ".") out.push_back(std::move(part));
        start = next + 1;
    }
    return out;
}

bool rooted(const std::string& slashed) {
    if (!slashed.empty() && slashed[0] == '/') return true;  // also UNC and device prefixes
    // Setting bit 0x20 folds ASCII capitals to small letters, so "C:" and "c:" both count as a
    // drive. "C:x" without a slash is rooted too.
    const unsigned char c = slashed.empty() ? 0 : static_cast<unsigned char>(slashed[0]);
    return slashed.size() >= 2 && ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') && slashed[1] == ':';
}

// Refuses each name with a ".." part, even one such as "a/../b" that would end up inside.
bool safe_name(const std::string& name) {
    const std::string s = forward_slashes(name);
    if (rooted(s)) return false;
    for (const auto& part : components(s))
        if (part == "..") return false;
    return true;
}

// A link stays inside when its target, read from the link's own folder,
// never climbs above the archive's root.
bool safe_link(const std::string& name, const std::string& target) {
    const std::string t = forward_slashes(target);
    if (t.empty() || rooted(t)) return false;
    // The depth of the folder the link lies in, hence one less than the name's parts. For
    // "a/b/link" it is 2: the target "../../x" goes 1, 0, 1 and passes, "../../../x" reaches -1
    // and is refused.
    long depth = static_cast<long>(components(forward_slashes(name)).size()) - 1;
    for (const auto& part : components(t)) {
        depth += part == ".." ? -1 : 1;
        // Tested after each part and not just at the end: from "d/link", the target "../../a/b"
        // ends at depth 1 but passes through -1 on its way.
        if (depth < 0) return false;
    }
    return true;
}

// Used by both passes, so that checking and writing judge by the same rule. A link must also have
// a readable target that stays inside.
bool safe_entry(archive_entry* e, const std::string& name) {
    if (!safe_name(name)) return false;
    if (archive_entry_filetype(e) != AE_IFLNK) return true;
    const char* target = archive_entry_symlink_utf8(e);
    return target && safe_link(name, target);
}

// Where an entry goes below `base`; none when the name would lead anywhere
// else. Asked again for every entry as it is written, whatever an earlier
// pass over the archive found.
std::optional<fs::path> target_of(const fs::path& base, archive_entry* e, const std::string& name) {
    if (!safe_entry(e, name)) return std::nullopt;
    fs::path p = base;
    for (const auto& part : components(forward_slashes(name))) p /= part;
    // Tests the joined path once more, by the path rules of the platform instead of the text of
    // the name. It is a comparison of names only and does not look at the disk.
    const fs::path rel = p.lexically_normal().lexically_relative(base.lexically_normal());
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    return p;
}

// What an entry declares it holds once written out.
std::uint64_t declared_bytes(archive_entry* e) {
    // Must agree with what extract_into writes, because the sum becomes its limit. Folders write
    // no bytes there, so they count 0 here.
    if (archive_entry_filetype(e) == AE_IFDIR) return 0;
    std::uint64_t n = 0;
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > 0)
        n = static_cast<std::uint64_t>(archive_entry_size(e));
    // A link is extracted as a file holding its target text, so the length of that text has to be
    // counted as well.
    if (archive_entry_filetype(e) == AE_IFLNK)
        if (const char* link = archive_entry_symlink_utf8(e)) n += std::strlen(link);
    return n;
}

// What the first pass finds. A bad name is noted here and not returned as an error, so that
// restore_backup can first say that the file is no backup at all.
struct Checked {
    std::optional<std::string> manifest;
    std::optional<std::string> unsafe;
    std::uint64_t declared = 0;  // bytes of every entry but the manifest
};

Result<Checked> check_archive(archive* a) {
    Checked c;
    archive_entry* e = nullptr;
    for (std::uint64_t i = 0;; ++i) {
        // Moving to the next header passes over the data of the current entry; the manifest is the
        // one entry whose content this pass reads. A warning still leaves a usable entry.
        const int rc = archive_read_next_header(a, &e);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
            return err("Read entry " + std::to_string(i) + ": " + archive_cause(a));
        const char* raw = archive_entry_pathname_utf8(e);
        if (!raw)
            return err("Read entry " + std::to_string(i) + ": the entry's name cannot be read");
        const std::string name = raw;
        if (name == kManifestName) {
            // The first manifest counts. Later entries of that name are ignored here, and
            // extract_into writes none of them.
            if (c.manifest) continue;
            std::string bytes;
            char buf[16 * 1024];
            for (;;) {
                const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
                if (n < 0) return err("Read manifest: " + archive_cause(a));
                if (n == 0) break;
                bytes.append(buf, static_cast<size_t>(n));
                // Tested after each piece, so at most 1 MiB and 16 KiB are ever held, whatever
                // size the entry declares.
                if (bytes.size() > 1024 * 1024)
                    return err("Read manifest: the manifest is larger than 1 MiB");
            }
            c.manifest = std::move(bytes);
            continue;
        }
        const std::uint64_t n = declared_bytes(e);
        // Stops at the largest value instead of wrapping round to a small sum that would pass the
        // free space check. In 8 bits, 250 + 10 would wrap to 4; here it would stay at 255.
        c.declared = n > UINT64_MAX - c.declared ? UINT64_MAX : c.declared + n;
        if (!c.unsafe && !safe_entry(e, name)) c.unsafe = name;
    }
    return c;
}

// The free bytes of the volume that will hold `dir`, which need not exist
// yet; none when the system does not say.
std::optional<std::uint64_t> free_bytes_for(const fs::path& dir) {
    std::error_code ec;
    fs::path probe = dir;
    // Climbs to the nearest ancestor that exists, as space() needs a real path. A relative path of
    // which nothing exists ends up empty, and the current folder is asked instead.
    while (!probe.empty() && fs::symlink_status(probe, ec).type() == fs::file_type::not_found)
        probe = probe.parent_path();
    const auto space = fs::space(probe.empty() ? fs::path(".") : probe, ec);
    if (ec) return std::nullopt;
    return space.available;
}

// Writes every entry below `base`, never more than `allowed` bytes in all:
// the archive was checked against the free space for that much.
Result<std::uint32_t> extract_into(archive* a, const fs::path& base, std::uint64_t allowed) {
    // Counts files only; folder entries are created but not counted, and neither is the manifest.
    std::uint32_t files = 0;
    // Runs over all entries together, so one entry may hold more than it declares as long as the
    // total stays within allowed.
    std::uint64_t written = 0;
    archive_entry* e = nullptr;
    std::vector<char> buf(64 * 1024);
    for (std::uint64_t i = 0;; ++i) {
        const int rc = archive_read_next_header(a, &e);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
            return err("Read entry " + std::to_string(i) + ": " + archive_cause(a));
        const char* raw = archive_entry_pathname_utf8(e);
        if (!raw)
            return err("Read entry " + std::to_string(i) + ": the entry's name cannot be read");
        const std::string name = raw;
        // check_archive left the manifest out of the declared sum, so writing it here would use up
        // bytes meant for other entries.
        if (name == kManifestName) continue;
        const auto target = target_of(base, e, name);
        if (!target) return err("Refusing unsafe path in archive: " + name);
        const std::string slashed = forward_slashes(name);
        // A trailing slash marks a folder even when the type does not, and after the conversion a
        // trailing backslash does so too.
        if ((!slashed.empty() && slashed.back() == '/') || archive_entry_filetype(e) == AE_IFDIR) {
            if (auto r = util::create_owner_only_dirs(*target); !r)
                return err("mkdir " + target->string() + ": " + r.error());
            continue;
        }
        // An archive need not list its folders: write_backup stores file entries only, so their
        // parents have to be made here.
        if (auto r = util::create_owner_only_dirs(target->parent_path()); !r)
            return err("mkdir " + target->parent_path().string() + ": " + r.error());
        auto out = platform::WriteFile::open(*target);
        if (!out) return err("Create " + target->string() + ": " + out.error());
        // Access is narrowed while the file is still empty, so its content is at no time readable
        // for others.
        if (auto r = util::make_owner_only(*target); !r)
            return err("Create " + target->string() + ": " + r.error());
        auto put = [&](std::string_view bytes) -> Result<void> {
            // Counted before the write, so no byte above the limit reaches the disk: with 100
            // allowed and 90 written, a piece of 20 is refused whole.
            written += bytes.size();
            if (written > allowed)
                return err("Read " + name + ": the archive holds more data than it declares");
            if (auto w = out->write(bytes); !w)
                return err("Write " + target->string() + ": " + w.error());
            return {};
        };
        if (archive_entry_filetype(e) == AE_IFLNK) {
            // Links are never made: the file holds the link's text.
            const char* link = archive_entry_symlink_utf8(e);
            QV_TRY(put(link ? link : ""));
        }
        for (;;) {
            const la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
            if (n < 0) return err("Read " + name + ": " + archive_cause(a));
            if (n == 0) break;
            QV_TRY(put(std::string_view(buf.data(), static_cast<size_t>(n))));
        }
        // Closed explicitly because a write error may show up only now; left to the destructor, it
        // could not be returned.
        if (auto w = out->close(); !w) return err("Write " + target->string() + ": " + w.error());
        ++files;
    }
    return files;
}

std::function<void(RestoreStep)>& restore_test_hook() {
    // A function-local static is built on first use, so the hook can be set at any time, even
    // before main.
    static std::function<void(RestoreStep)> hook;
    return hook;
}

// Lets restore_backup mark its steps without conditions of its own; without QV_TEST_SEAMS the body
// is empty.
void at_restore_step([[maybe_unused]] RestoreStep step) {
#if defined(QV_TEST_SEAMS)
    if (auto& hook = restore_test_hook()) hook(step);
#endif
}

}  // namespace

// The hook is stored in either build. False tells a test that its hook will not run, and an empty
// function removes the hook.
bool set_restore_test_hook(std::function<void(RestoreStep)> hook) {
    restore_test_hook() = std::move(hook);
#if defined(QV_TEST_SEAMS)
    return true;
#else
    return false;
#endif
}

// Up to the creation of the fresh folder, errors return directly; after it they have to go through
// fail, or the folder would be left behind.
Result<RestoreResult> restore_backup(const fs::path& archive_path, const fs::path& data_dir,
                                     const std::string& stamp) {
    // Entry names come out as UTF-8 whatever the locale of the process.
    platform::ThreadUtf8Text utf8_names;
    QV_TRY_ASSIGN(auto source, ZipSource::open(archive_path));
    at_restore_step(RestoreStep::opened);
    Checked c;
    {
        // The block frees this reader before the second pass begins, as both use the same stream
        // and buffer.
        QV_TRY_ASSIGN(ArchivePtr a, source->pass());
        QV_TRY_ASSIGN(c, check_archive(a.get()));
    }
    // From here the tests go from "is it a backup" over "is it ours and readable" to its content,
    // so that the user gets the most telling message. Nothing has been written so far.
    if (!c.manifest) return err("Not a Quorvel backup (manifest missing)");
    auto m = parse_manifest(*c.manifest);
    if (!m) return err("Parse manifest: " + m.error());
    if (m->app != "quorvel") return err("Backup file is not from Quorvel");
    if (m->version > 1)
        return err("Backup was created by a newer version (manifest v" +
                   std::to_string(m->version) + "). Update the app and try again.");
    if (c.unsafe) return err("Refusing unsafe path in archive: " + *c.unsafe);
    // The fresh folder is made next to the data directory, so that the swap is a rename within one
    // folder and not a copy.
    const fs::path parent = data_dir.parent_path();
    // When the free space is unknown this check is passed over; extract_into still keeps to the
    // declared sum.
    if (auto free = free_bytes_for(parent); free && c.declared > *free)
        return err("Not enough free space to restore: the backup holds " +
                   std::to_string(c.declared) + " bytes, the disk has " + std::to_string(*free) +
                   " free");
    at_restore_step(RestoreStep::checked);

    // Everything is written into a new private folder first; the data
    // directory is only swapped for it once the whole archive is out.
    if (auto r = util::create_owner_only_dirs(parent); !r)
        return err("Could not create data dir: " + r.error());
    std::error_code ec;
    fs::path fresh;
    // create_directory answers false without an error when the name is taken, and the next number
    // is tried, up to 100. A real error ends the loop at once. So fresh is always a folder this
    // call made itself.
    for (int n = 0; fresh.empty(); ++n) {
        // The pid in the name lets a later start tell a killed restore's
        // folder from a running one's (main/leftover_files reads it).
        fs::path candidate =
            parent / (data_dir.filename().string() + ".restoring-" + stamp + "-" +
                      std::to_string(platform::current_pid()) + "-" + std::to_string(n));
        if (fs::create_directory(candidate, ec))
            fresh = candidate;
        else if (ec || n >= 100)
            return err("Could not create data dir: " +
                       (ec ? ec.message() : std::string("no free name")));
    }
    // Removes the half-filled folder and passes the message on. It may delete the whole tree
    // because fresh belongs to this call alone; an error in the removal does not hide the first
    // cause.
    auto fail = [&](std::string why) -> Result<RestoreResult> {
        std::error_code rec;
        fs::remove_all(fresh, rec);
        return err(std::move(why));
    };
    if (auto r = util::make_owner_only(fresh); !r)
        return fail("Could not create data dir: " + r.error());

    RestoreResult result;
    result.restored_from = archive_path.string();
    {
        // Not QV_TRY, which would return past fail and leave the fresh folder on disk.
        auto a = source->pass();
        if (!a) return fail(a.error());
        auto files = extract_into(a->get(), fresh, c.declared);
        if (!files) return fail(files.error());
        result.file_count = *files;
    }

    std::optional<fs::path> aside;
    // Does not follow links: a data directory that is itself a link counts as present, even a
    // broken one, and the link is what gets renamed.
    if (fs::symlink_status(data_dir, ec).type() != fs::file_type::not_found) {
        fs::path to = parent / (data_dir.filename().string() + ".pre-restore-" + stamp);
        // Never replaces: if an earlier restore already left a folder with this stamp, the restore
        // fails and both folders stay as they are.
        if (auto r = platform::rename_no_replace(data_dir, to);
            r.state != platform::RenameOutcome::renamed)
            return fail("Could not move existing data aside: " + r.reason);
        // Set only after the rename has worked, as the rollback below takes it as proof that there
        // is something to move back.
        aside = to;
        result.backup_of_existing = to.string();
    }
    if (auto r = platform::rename_no_replace(fresh, data_dir);
        r.state != platform::RenameOutcome::renamed) {
        // Tries to move the previous directory back to its place before fail deletes the fresh
        // one. The error reported stays that of the failed swap.
        if (aside) (void)platform::rename_no_replace(*aside, data_dir);
        return fail("Could not create data dir: " + r.reason);
    }
    return result;
}

// A missing data directory is no error here, unlike in backup_create: the restore then creates it
// and leaves backup_of_existing unset.
Result<RestoreResult> backup_restore() {
    auto chosen = dialogs::run_dialog(dialogs::backup_open_dialog());
    if (!chosen) return err("Restore cancelled");
    QV_TRY_ASSIGN(fs::path data, resolve_backup_data_dir());
    return restore_backup(*chosen, data, local_stamp(std::chrono::system_clock::now()));
}

}  // namespace qv::backup
