/*
 * Builds zip archives byte by byte for tests and takes finished ones apart again. The entry makers
 * fill a RawEntry with both plain and packed bytes, packing through zlib in memory or through an
 * outside program; build_zip then lays the entries out as local headers with data, central
 * directory and end record, taking their fields as given. read_our_zip walks the other way, from
 * the end record to the directory and from there to each local header. The two are no round trip:
 * the builder writes 831 as its made-by field and the reader expects 788.
 */
#include "zip_fixture_support.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "tools/support/test_env.hpp"

namespace qv::backup::testing {
namespace fs = std::filesystem;

namespace {

// Appends the low byte first, the order zip uses for its numbers: 0x4B50 becomes 50 4B.
void le16(std::string& s, std::uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}
void le32(std::string& s, std::uint32_t v) {
    // Shifts by 0, 8, 16 and 24, so the signature 0x04034b50 lands as 50 4B 03 04, with the
    // letters PK in front.
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
std::uint16_t rd16(const std::string& s, size_t at) {
    // The bytes go through unsigned char because a plain char of 0x80 or more can be negative, and
    // its sign bits would then fill the upper part of the result. Both at and at + 1 must lie
    // inside the string.
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                      (static_cast<unsigned char>(s[at + 1]) << 8));
}
std::uint32_t rd32(const std::string& s, size_t at) {
    return rd16(s, at) | (static_cast<std::uint32_t>(rd16(s, at + 2)) << 16);
}
std::uint32_t crc_of(const std::string& d) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(d.data()), static_cast<uInt>(d.size())));
}

std::string raw_deflate(const std::string& data) {
    z_stream z{};
    // Negative window bits ask zlib for a bare deflate stream without its own header and trailer,
    // which is the form a zip entry of method 8 holds.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // Room for the whole result, so that the one deflate call with Z_FINISH can end the stream
    // without a loop.
    std::string out(deflateBound(&z, data.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // Cuts off the spare room, which would otherwise count as packed bytes.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The size has to be the exact plain length. Too small a buffer stops inflate before Z_STREAM_END;
// too large a one leaves zero bytes at the end, which then go into the caller's checksum test.
std::string raw_inflate(const std::string& packed, size_t size) {
    z_stream z{};
    inflateInit2(&z, -15);
    std::string out(size, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    EXPECT_EQ(rc, Z_STREAM_END);
    // Input left over after the end of the stream means that the headers claim too large a packed
    // size.
    EXPECT_EQ(z.total_in, packed.size());
    inflateEnd(&z);
    return out;
}

// Packs by running a command-line program on a file and reading the result it leaves beside it,
// with ext added to the name. The file names are fixed, so calls that share a scratch directory
// must run one after another.
std::string through_program(const std::string& program, const std::string& ext, const std::string& data,
                            const fs::path& scratch) {
    fs::create_directories(scratch);
    const fs::path in = scratch / "piece";
    const fs::path out = scratch / ("piece" + ext);
    // Without this, a run that wrote nothing could hand back the result of an earlier call.
    fs::remove(out);
    qv::testing::write_file(in, data);
    auto r = qv::testing::run_program({program, "-q", "-f", "-k", in.string()});
    EXPECT_EQ(r.exit_code, 0) << program << ": " << r.err;
    return qv::testing::read_file(out);
}

}  // namespace

RawEntry stored(std::string name, std::string data) {
    RawEntry e;
    e.name = std::move(name);
    // Copied here because the next line moves data away.
    e.packed = data;
    e.data = std::move(data);
    return e;
}

RawEntry deflated(std::string name, std::string data) {
    RawEntry e;
    e.name = std::move(name);
    e.method = 8;
    // Packing comes before the move, which leaves data without a dependable value.
    e.packed = raw_deflate(data);
    e.data = std::move(data);
    return e;
}

RawEntry bzipped(std::string name, std::string data, const fs::path& scratch) {
    RawEntry e;
    e.name = std::move(name);
    // The zip number for bzip2; build_zip also derives the version needed from it.
    e.method = 12;
    e.packed = through_program("bzip2", ".bz2", data, scratch);
    e.data = std::move(data);
    return e;
}

RawEntry zstded(std::string name, std::string data, const fs::path& scratch) {
    RawEntry e;
    e.name = std::move(name);
    e.method = 93;
    e.packed = through_program("zstd", ".zst", data, scratch);
    e.data = std::move(data);
    return e;
}

RawEntry link_entry(std::string name, std::string target) {
    RawEntry e = stored(std::move(name), std::move(target));
    // Octal 0120777 marks a Unix symbolic link with full permissions. The mode sits in the upper
    // 16 bits of the external attributes, and the link's target is the entry's plain data.
    e.external = (0120777u) << 16;
    return e;
}

std::string manifest_json(const std::string& app, std::uint32_t version) {
    // The app name is pasted in without escaping, so it must hold no quote or backslash.
    return "{\"app\":\"" + app + "\",\"version\":" + std::to_string(version) +
           ",\"created_at\":\"2025-03-14T08:30:05+00:00\",\"app_version\":\"0.5.3\"}";
}

// Grows two strings side by side: body takes the local headers with their data, cd the matching
// directory records. Joining them only at the end means that the offsets noted on the way are
// already final.
std::string build_zip(const std::vector<RawEntry>& entries) {
    std::string body, cd;
    for (const auto& e : entries) {
        // XOR with a constant other than zero changes the checksum for certain, so a bad_crc entry
        // never matches by chance.
        const std::uint32_t crc = crc_of(e.data) ^ (e.bad_crc ? 0x5A5A5A5Au : 0u);
        // Taken before the local header is written, since the directory has to point at that
        // header's first byte.
        const auto offset = static_cast<std::uint32_t>(body.size());
        // The version a reader needs: 6.3 for zstd, 4.6 for bzip2, 2.0 for the rest.
        const std::uint16_t needed = e.method == 93 ? 63 : e.method == 12 ? 46 : 20;
        le32(body, 0x04034b50);
        le16(body, needed);
        le16(body, e.flags);
        le16(body, e.method);
        le16(body, 0);
        // A DOS date counts years from 1980 in the upper seven bits, then month and day: 45, 3 and
        // 14 give 14 March 2025.
        le16(body, (45 << 9) | (3 << 5) | 14);
        le32(body, crc);
        const std::uint64_t size = e.declared_size.value_or(e.data.size());
        // 0xFFFFFFFF itself already counts as too large, because that value in the 32-bit field
        // means that the real size is in the extra field.
        const bool zip64 = size >= 0xFFFFFFFFull;
        std::string extra;
        if (zip64) {
            // Tag 1 is the ZIP64 field, and 8 is the length of the one 64-bit size that follows,
            // low half first. A declared 5 GiB is 0x140000000, written as 0x40000000 and then 1.
            le16(extra, 0x0001);
            le16(extra, 8);
            le32(extra, static_cast<std::uint32_t>(size));
            le32(extra, static_cast<std::uint32_t>(size >> 32));
        }
        const std::uint32_t size32 = zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(size);
        le32(body, static_cast<std::uint32_t>(e.packed.size()));
        le32(body, size32);
        le16(body, static_cast<std::uint16_t>(e.name.size()));
        le16(body, static_cast<std::uint16_t>(extra.size()));
        body += e.name;
        body += extra;
        body += e.packed;
        le32(cd, 0x02014b50);
        // The upper byte 3 says Unix, which is what makes the mode bits in the external attributes
        // count; 63 stands for version 6.3.
        le16(cd, (3 << 8) | 63);
        le16(cd, needed);
        le16(cd, e.flags);
        le16(cd, e.method);
        le16(cd, 0);
        le16(cd, (45 << 9) | (3 << 5) | 14);
        le32(cd, crc);
        le32(cd, static_cast<std::uint32_t>(e.packed.size()));
        le32(cd, size32);
        le16(cd, static_cast<std::uint16_t>(e.name.size()));
        le16(cd, static_cast<std::uint16_t>(extra.size()));
        le16(cd, 0);
        le16(cd, 0);
        le16(cd, 0);
        le32(cd, e.external);
        le32(cd, offset);
        cd += e.name;
        cd += extra;
    }
    std::string end;
    le32(end, 0x06054b50);
    le16(end, 0);
    le16(end, 0);
    le16(end, static_cast<std::uint16_t>(entries.size()));
    le16(end, static_cast<std::uint16_t>(entries.size()));
    le32(end, static_cast<std::uint32_t>(cd.size()));
    // The directory follows body directly in the result, so the length of body is the directory's
    // offset.
    le32(end, static_cast<std::uint32_t>(body.size()));
    le16(end, 0);
    return body + cd + end;
}

std::vector<ReadEntry> read_our_zip(const fs::path& file) {
    const std::string z = qv::testing::read_file(file);
    std::vector<ReadEntry> out;
    // The end record is 22 bytes long without a comment, so anything shorter cannot hold one. The
    // ASSERT macros return nothing and cannot be used in a function with a result, hence the
    // explicit failure and return.
    if (z.size() < 22) {
        ADD_FAILURE() << "too short";
        return out;
    }
    const size_t eocd = z.size() - 22;  // no archive comment
    EXPECT_EQ(rd32(z, eocd), 0x06054b50u);
    EXPECT_EQ(rd16(z, eocd + 20), 0) << "comment";
    const std::uint16_t count = rd16(z, eocd + 10);
    const std::uint32_t cd_size = rd32(z, eocd + 12);
    size_t at = rd32(z, eocd + 16);
    // The directory must end exactly where the end record begins, with no gap and no overlap.
    EXPECT_EQ(at + cd_size, eocd);
    for (std::uint16_t i = 0; i < count; ++i) {
        EXPECT_EQ(rd32(z, at), 0x02014b50u);
        EXPECT_EQ(rd16(z, at + 4), (3 << 8) | 20) << "made by Unix";
        EXPECT_EQ(rd16(z, at + 6), 20);
        const std::uint16_t flags = rd16(z, at + 8);
        EXPECT_EQ(rd16(z, at + 10), 8) << "Deflate";
        ReadEntry e;
        e.dos_time = rd16(z, at + 12);
        e.dos_date = rd16(z, at + 14);
        const std::uint32_t crc = rd32(z, at + 16), csize = rd32(z, at + 20), usize = rd32(z, at + 24);
        const std::uint16_t nlen = rd16(z, at + 28);
        EXPECT_EQ(rd16(z, at + 30), 0) << "extra";
        EXPECT_EQ(rd16(z, at + 32), 0) << "entry comment";
        EXPECT_EQ(rd32(z, at + 38), (0100644u) << 16) << "attributes";
        const size_t local = rd32(z, at + 42);
        e.name = z.substr(at + 46, nlen);
        bool ascii = true;
        for (unsigned char c : e.name) ascii = ascii && c < 0x80;
        // Compares the whole flag word, so any other bit fails as well, including bit 3 for a data
        // descriptor. Bit 11, 0x800, marks a UTF-8 name.
        EXPECT_EQ(flags, ascii ? 0 : 0x800) << e.name;
        // The local header repeats everything, sizes patched in.
        EXPECT_EQ(rd32(z, local), 0x04034b50u);
        EXPECT_EQ(rd16(z, local + 4), 20);
        EXPECT_EQ(rd16(z, local + 6), flags) << "no data descriptor";
        EXPECT_EQ(rd16(z, local + 8), 8);
        EXPECT_EQ(rd16(z, local + 10), e.dos_time);
        EXPECT_EQ(rd16(z, local + 12), e.dos_date);
        EXPECT_EQ(rd32(z, local + 14), crc);
        EXPECT_EQ(rd32(z, local + 18), csize);
        EXPECT_EQ(rd32(z, local + 22), usize);
        EXPECT_EQ(rd16(z, local + 26), nlen);
        EXPECT_EQ(rd16(z, local + 28), 0) << "local extra";
        EXPECT_EQ(z.substr(local + 30, nlen), e.name);
        // The data starts after the 30 fixed bytes of the local header and the name; this holds
        // because the local extra field was expected to be empty.
        e.data = raw_inflate(z.substr(local + 30 + nlen, csize), usize);
        EXPECT_EQ(crc_of(e.data), crc) << e.name;
        out.push_back(std::move(e));
        // A directory record is 46 fixed bytes plus the name, since its extra field and comment
        // were expected to be empty too.
        at += 46 + nlen;
    }
    return out;
}

std::string random_bytes(size_t n, unsigned seed) {
    // The C++ standard fixes the output of mt19937, so the same seed gives the same bytes on every
    // platform.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

}  // namespace qv::backup::testing
