#pragma once
// Zip backups of the data directory and their restore.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "backup/zip_writer.hpp"
#include "platform/tree_files.hpp"
#include "util/json_record.hpp"
#include "util/result.hpp"

namespace qv::backup {

inline constexpr const char* kManifestName = "_dravik_backup_manifest.json";

// ~/.dravik, or "Could not resolve home directory".
Result<std::filesystem::path> resolve_backup_data_dir();

struct Manifest {
    std::string app;
    std::uint32_t version = 0;
    std::string created_at;
    std::string app_version;
    static const json::Record<Manifest>& json_record();
};
// Pretty JSON, keys in order, no final line feed.
std::string manifest_text(const Manifest& m);
Result<Manifest> parse_manifest(const std::string& bytes);

// Adds every regular file below `dir` to `zip`, named relative to `root`.
// `excluded` is the archive being written; folders in `entered` are not
// walked again (a link back into the walk).
Result<void> write_backup_zip_tree(ZipWriter& zip, const std::filesystem::path& root,
                                   const std::filesystem::path& dir,
                                   const std::optional<platform::FileId>& excluded,
                                   std::uint32_t& file_count, const EntrySettings& settings,
                                   std::set<platform::FileId>& entered);

struct BackupResult {
    std::string path;
    std::uint64_t size_bytes = 0;
    std::uint32_t file_count = 0;
    static const json::Record<BackupResult>& json_record();
};
// The archive of `data_dir` at `destination`, made at `now`.
Result<BackupResult> write_backup(const std::filesystem::path& data_dir,
                                  const std::filesystem::path& destination,
                                  std::chrono::system_clock::time_point now);

struct RestoreResult {
    std::string restored_from;
    std::uint32_t file_count = 0;
    std::optional<std::string> backup_of_existing;
    static const json::Record<RestoreResult>& json_record();
};
// Puts the archive back as `data_dir`; the previous one is renamed to
// ".dravik.pre-restore-" + `stamp`. Nothing moves until the whole archive
// has been checked and extracted. The archive file is opened once; an archive
// that declares more bytes than the disk has free is refused.
Result<RestoreResult> restore_backup(const std::filesystem::path& archive,
                                     const std::filesystem::path& data_dir, const std::string& stamp);

// Test builds call the hook right after the archive was opened and again
// once it has been checked; answers whether this build calls it at all.
enum class RestoreStep { opened, checked };
bool set_restore_test_hook(std::function<void(RestoreStep)> hook);

// Local time as "%Y-%m-%d-%H%M%S".
std::string local_stamp(std::chrono::system_clock::time_point at);

Result<BackupResult> backup_create();
Result<RestoreResult> backup_restore();

}  // namespace qv::backup
