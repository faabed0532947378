#pragma once
// A streaming zip writer: Deflate entries of regular files, made by Unix with
// mode 0644, one modification moment for all, no extra fields, no comment.
// Sizes and CRC go into the local header once an entry is done, so no data
// descriptor follows the data. More than 65,535 entries or a directory past
// 4 GiB end the archive with ZIP64 end records; an entry itself stays within
// 4,294,967,295 bytes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qv::backup {

// The DOS date and time every entry of one archive carries.
struct EntrySettings {
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
};

// `at` in UTC, to the two seconds the format keeps; 1980-01-01 00:00:00 for
// anything earlier (and 2107-12-31 23:59:58 for anything past the range).
EntrySettings entry_settings_at(std::chrono::system_clock::time_point at);

class ZipWriter {
public:
    // Creates (or truncates) the file. The error is the system's text.
    static Result<std::unique_ptr<ZipWriter>> create(const std::filesystem::path& path);
    ~ZipWriter();

    // Errors below are the cause alone; the caller names the entry.
    Result<void> start_entry(const std::string& name, const EntrySettings& settings);
    Result<void> write(std::string_view bytes);
    Result<void> end_entry();
    // Writes the central directory and closes the file.
    Result<void> finish();

private:
    struct Entry {
        std::string name;
        EntrySettings settings;
        std::uint16_t flags = 0;
        std::uint32_t crc = 0;
        std::uint64_t compressed = 0;
        std::uint64_t size = 0;
        std::uint64_t offset = 0;
    };
    ZipWriter() = default;
    Result<void> deflate_out(bool finish);
    Result<void> put(std::string_view bytes);
    Result<void> io_error();

    std::ofstream out_;
    std::uint64_t position_ = 0;
    std::vector<Entry> entries_;
    bool open_entry_ = false;
    struct Stream;
    std::unique_ptr<Stream> z_;
    std::vector<unsigned char> buffer_;
};

}  // namespace qv::backup
