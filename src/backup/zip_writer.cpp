/*
 * Writes a zip archive front to back, going back only to fill in the CRC and sizes of an entry
 * just ended. Data passes from write through deflate_out into put, which appends to the file and
 * advances position_, the source of all offsets recorded here. The expected order is create, then
 * start_entry and write for each file, then finish, which turns the collected entries into the
 * central directory. One deflate stream and one output buffer serve all entries in turn.
 */
#include "backup/zip_writer.hpp"

#include <zlib.h>

#include <cerrno>
#include <system_error>

namespace qv::backup {
namespace fs = std::filesystem;

namespace {

// The largest value of a 32-bit field, which doubles as the zip marker for "see the ZIP64 record".
constexpr std::uint64_t kMax32 = 0xFFFFFFFFull;
constexpr std::uint16_t kMadeByUnix = (3 << 8) | 20;
// The Unix mode belongs in the upper 16 bits of the external attributes: octal 100644 is 0x81A4,
// which gives 0x81A40000.
constexpr std::uint32_t kRegularFile0644 = (0100000u | 0644u) << 16;
constexpr size_t kChunk = 64 * 1024;

void le16(std::string& s, std::uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}
// Shifting byte by byte gives little-endian output on any host: 0x04034b50 is written as 50 4B 03
// 04.
void le32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void le64(std::string& s, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// The limit itself also becomes the marker, so callers must supply the ZIP64 value from kMax32
// upwards, not just above it.
std::uint32_t clamp32(std::uint64_t v) { return v >= kMax32 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v); }

}  // namespace

struct ZipWriter::Stream {
    z_stream z{};
    // Set only after deflateInit2 succeeds, so the destructor never ends a stream that was not
    // started.
    bool live = false;
    ~Stream() {
        if (live) deflateEnd(&z);
    }
};

// Packs the date as year since 1980, month and day, and the time as hours, minutes and half
// seconds. 2024-03-15 13:45:31 gives the date (44 << 9) | (3 << 5) | 15 = 0x586F and the time (13
// << 11) | (45 << 5) | 15 = 0x6DAF, which reads back as 13:45:30.
EntrySettings entry_settings_at(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    const auto secs = floor<seconds>(at);
    const auto day = floor<days>(secs);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> tod{secs - day};
    int year = static_cast<int>(ymd.year());
    EntrySettings s;
    if (year < 1980) {
        s.dos_date = (0 << 9) | (1 << 5) | 1;
        return s;
    }
    // The year has seven bits, so 1980 + 127 = 2107 is the last one that fits.
    if (year > 2107) {
        s.dos_date = static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31);
        s.dos_time = static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29);
        return s;
    }
    s.dos_date = static_cast<std::uint16_t>(((year - 1980) << 9) |
                                            (static_cast<unsigned>(ymd.month()) << 5) |
                                            static_cast<unsigned>(ymd.day()));
    s.dos_time = static_cast<std::uint16_t>((tod.hours().count() << 11) | (tod.minutes().count() << 5) |
                                            (tod.seconds().count() / 2));
    return s;
}

Result<std::unique_ptr<ZipWriter>> ZipWriter::create(const fs::path& path) {
    std::unique_ptr<ZipWriter> w(new ZipWriter());
    // Cleared first so that a stale errno from earlier work is not reported as the reason; if the
    // stream sets none, EIO stands in.
    errno = 0;
    w->out_.open(path, std::ios::binary | std::ios::out | std::ios::trunc);
    if (!w->out_) {
        const int e = errno ? errno : EIO;
        return err(std::error_code(e, std::generic_category()).message());
    }
    w->buffer_.resize(kChunk);
    return w;
}

ZipWriter::~ZipWriter() = default;

Result<void> ZipWriter::io_error() {
    const int e = errno ? errno : EIO;
    return err(std::error_code(e, std::generic_category()).message());
}

// Appends at the end of the archive. position_ moves only after a successful write, and
// end_entry's patch bypasses this method so that it is not counted.
Result<void> ZipWriter::put(std::string_view bytes) {
    errno = 0;
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out_) return io_error();
    position_ += bytes.size();
    return {};
}

Result<void> ZipWriter::start_entry(const std::string& name, const EntrySettings& settings) {
    if (open_entry_) QV_TRY(end_entry());
    // The header stores the name length in 16 bits.
    if (name.size() > 0xFFFF) return err("entry name longer than 65,535 bytes");
    Entry e;
    e.name = name;
    e.settings = settings;
    // Bit 11 declares the name to be UTF-8; plain ASCII names do not need it.
    e.flags = is_ascii(name) ? 0 : (1 << 11);
    e.offset = position_;
    std::string h;
    // The fields up to the CRC take 4 + 5 * 2 = 14 bytes, the distance end_entry seeks to.
    // Changing the layout here means changing it there.
    le32(h, 0x04034b50);
    le16(h, 20);
    le16(h, e.flags);
    le16(h, 8);
    le16(h, settings.dos_time);
    le16(h, settings.dos_date);
    le32(h, 0);  // CRC and sizes are patched in by end_entry
    le32(h, 0);
    le32(h, 0);
    le16(h, static_cast<std::uint16_t>(name.size()));
    le16(h, 0);
    h += name;
    QV_TRY(put(h));
    if (!z_) z_ = std::make_unique<Stream>();
    if (!z_->live) {
        // Negative window bits select raw deflate data without the zlib header and trailer, as zip
        // entries require.
        if (deflateInit2(&z_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return err("deflate could not start");
        z_->live = true;
    } else if (deflateReset(&z_->z) != Z_OK) {
        return err("deflate could not restart");
    }
    e.crc = static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0));
    // Recorded only once the header is written and the stream is ready, so a failed start adds no
    // directory record.
    entries_.push_back(std::move(e));
    open_entry_ = true;
    return {};
}

Result<void> ZipWriter::deflate_out(bool finish) {
    auto& z = z_->z;
    for (;;) {
        z.next_out = buffer_.data();
        z.avail_out = static_cast<uInt>(buffer_.size());
        const int rc = deflate(&z, finish ? Z_FINISH : Z_NO_FLUSH);
        if (rc == Z_STREAM_ERROR) return err("deflate failed");
        const size_t made = buffer_.size() - z.avail_out;
        if (made > 0) {
            QV_TRY(put(std::string_view(reinterpret_cast<const char*>(buffer_.data()), made)));
            entries_.back().compressed += made;
        }
        // When finishing, the loop runs until zlib reports the end of the stream. Otherwise the
        // input must be used up and the buffer left partly empty, because a full buffer may mean
        // that more output is pending. An extra round with nothing to do makes 0 bytes and ends
        // here, so Z_BUF_ERROR is not treated as a failure.
        if (finish ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) return {};
    }
}

Result<void> ZipWriter::write(std::string_view bytes) {
    if (!open_entry_) return err("no entry started");
    Entry& e = entries_.back();
    if (e.size + bytes.size() > kMax32)
        return err("an entry over 4,294,967,295 bytes does not fit a zip entry without ZIP64");
    while (!bytes.empty()) {
        // Slices keep the length within zlib's uInt: 150,000 bytes go in as 65,536, 65,536 and
        // 18,928.
        const size_t n = std::min(bytes.size(), kChunk);
        e.crc = static_cast<std::uint32_t>(
            crc32(e.crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(n)));
        z_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        z_->z.avail_in = static_cast<uInt>(n);
        QV_TRY(deflate_out(false));
        e.size += n;
        bytes.remove_prefix(n);
    }
    return {};
}

// Does nothing without an open entry, so start_entry and finish can call it unconditionally.
Result<void> ZipWriter::end_entry() {
    if (!open_entry_) return {};
    open_entry_ = false;
    z_->z.next_in = nullptr;
    z_->z.avail_in = 0;
    QV_TRY(deflate_out(true));
    const Entry& e = entries_.back();
    // Needs its own check although write limits the input, because data that does not compress
    // grows slightly under deflate.
    if (e.compressed > kMax32)
        return err("the compressed entry is over 4,294,967,295 bytes, past what a zip entry without ZIP64 holds");
    std::string patch;
    le32(patch, e.crc);
    le32(patch, static_cast<std::uint32_t>(e.compressed));
    le32(patch, static_cast<std::uint32_t>(e.size));
    errno = 0;
    out_.seekp(static_cast<std::streamoff>(e.offset + 14));
    out_.write(patch.data(), static_cast<std::streamsize>(patch.size()));
    // Back to the end, or the next put would overwrite the data of this entry.
    out_.seekp(static_cast<std::streamoff>(position_));
    if (!out_) return io_error();
    return {};
}

Result<void> ZipWriter::finish() {
    QV_TRY(end_entry());
    const std::uint64_t cd_start = position_;
    std::string cd;
    for (const Entry& e : entries_) {
        // An entry that starts past 4 GiB can only be found through a ZIP64
        // offset in its directory record.
        const bool far = e.offset >= kMax32;
        le32(cd, 0x02014b50);
        le16(cd, kMadeByUnix);
        le16(cd, far ? 45 : 20);
        le16(cd, e.flags);
        le16(cd, 8);
        le16(cd, e.settings.dos_time);
        le16(cd, e.settings.dos_date);
        le32(cd, e.crc);
        le32(cd, static_cast<std::uint32_t>(e.compressed));
        le32(cd, static_cast<std::uint32_t>(e.size));
        le16(cd, static_cast<std::uint16_t>(e.name.size()));
        // The ZIP64 extra field takes 12 bytes: a 2-byte id, a 2-byte length and the 8-byte
        // offset.
        le16(cd, far ? 12 : 0);
        le16(cd, 0);
        le16(cd, 0);
        le16(cd, 0);
        le32(cd, kRegularFile0644);
        le32(cd, clamp32(e.offset));
        cd += e.name;
        if (far) {
            le16(cd, 0x0001);
            le16(cd, 8);
            le64(cd, e.offset);
        }
        // Large directories go out in pieces of about 1 MiB, so cd never holds the whole
        // directory; its size is therefore taken from position_ below.
        if (cd.size() >= (1 << 20)) {
            QV_TRY(put(cd));
            cd.clear();
        }
    }
    QV_TRY(put(cd));
    const std::uint64_t cd_size = position_ - cd_start;
    const std::uint64_t count = entries_.size();
    std::string end;
    // 0xFFFF and 0xFFFFFFFF are markers themselves, so an archive of exactly 65,535 entries
    // already gets the ZIP64 records.
    if (count >= 0xFFFF || cd_start >= kMax32 || cd_size >= kMax32) {
        const std::uint64_t zip64_end = position_;
        le32(end, 0x06064b50);
        // Counts the bytes of this record after the length field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
        le64(end, 44);
        le16(end, (3 << 8) | 45);
        le16(end, 45);
        le32(end, 0);
        le32(end, 0);
        le64(end, count);
        le64(end, count);
        le64(end, cd_size);
        le64(end, cd_start);
        // The locator gives readers, who start from the end of the file, the position of the ZIP64
        // record.
        le32(end, 0x07064b50);
        le32(end, 0);
        le64(end, zip64_end);
        le32(end, 1);
    }
    le32(end, 0x06054b50);
    le16(end, 0);
    le16(end, 0);
    const std::uint16_t count16 = count >= 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(count);
    le16(end, count16);
    le16(end, count16);
    le32(end, clamp32(cd_size));
    le32(end, clamp32(cd_start));
    le16(end, 0);
    QV_TRY(put(end));
    errno = 0;
    // Closing flushes what the stream still buffers, so a full disk may show up only here.
    out_.close();
    if (out_.fail()) return io_error();
    return {};
}

}  // namespace qv::backup
