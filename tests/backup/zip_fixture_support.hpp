#pragma once
// Test-side zip tools: a raw builder for archives of any shape (methods,
// flags, bad checksums, link entries) and a strict reader of our own
// archives that checks every header field.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::backup::testing {

struct RawEntry {
    std::string name;
    std::string data;        // the uncompressed bytes
    std::uint16_t method = 0;
    std::string packed;      // the stored bytes; `data` itself for method 0
    std::uint16_t flags = 0;
    std::uint32_t external = (0100644u) << 16;
    bool bad_crc = false;
    // The uncompressed size the headers declare, when it is not data's own
    // (past 4 GiB through a ZIP64 extra field).
    std::optional<std::uint64_t> declared_size;
};

RawEntry stored(std::string name, std::string data);
RawEntry deflated(std::string name, std::string data);
// Through the bzip2 and zstd programs.
RawEntry bzipped(std::string name, std::string data, const std::filesystem::path& scratch);
RawEntry zstded(std::string name, std::string data, const std::filesystem::path& scratch);
RawEntry link_entry(std::string name, std::string target);
std::string manifest_json(const std::string& app = "quorvel", std::uint32_t version = 1);

std::string build_zip(const std::vector<RawEntry>& entries);

struct ReadEntry {
    std::string name;
    std::string data;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
};
// Reads an archive written by ZipWriter and checks its fixed settings
// (Deflate, made by Unix, mode 0644, bit 11 only for non-ASCII names, no
// extra field, no comment, no data descriptor, CRC and sizes matching).
// Failures are reported as test failures.
std::vector<ReadEntry> read_our_zip(const std::filesystem::path& file);

std::string random_bytes(size_t n, unsigned seed);

}  // namespace qv::backup::testing
