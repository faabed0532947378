/*
 * Copies the old files of the data folder into businesses/default and leaves the originals where
 * they are. A run first looks for the marker, then clears temporaries of an interrupted run,
 * copies the missing items one by one, and writes the marker and the business list last. Each copy
 * is built under a temporary name and moved into place by settle. An interrupted run therefore
 * leaves no marker, and the next one carries on with the items still missing.
 */
#include "businesses/migration.hpp"

#include <atomic>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "businesses/registry.hpp"
#include "platform/durable_file.hpp"
#include "platform/file_system.hpp"
#include "platform/user_dirs.hpp"
#include "settings/copy_dir.hpp"
#include "settings/store.hpp"
#include "util/file_presence.hpp"
#include "util/utc_time.hpp"

namespace qv::businesses {
namespace fs = std::filesystem;

namespace {

// The positions in this table are what the test cut refers to: 0 to 4 for these files, and 5 for
// the history folder that follows them.
constexpr const char* kFileItems[] = {"business-profile.md", "business-builder.json", "agents.json",
                                      "brand-guide.md", "brand-guide-draft.md"};
constexpr const char* kHistory = "agent-history";
// Names of the copies in flight; none of the items starts with it.
constexpr const char* kTempPrefix = ".migrating-";

// -1 matches no position, so normal runs are never cut.
std::atomic<int> g_cut_at{-1};

// Thrown past the code that removes temporaries, so the partial copy stays behind as it would
// after a crash. migrate_to_businesses catches it.
struct Cut {};

using util::exists_no_follow;

void remove_leftovers(const fs::path& df) {
    std::error_code ec;
    for (fs::directory_iterator it(df, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        if (name.rfind(kTempPrefix, 0) != 0) continue;
        std::error_code rm;
        fs::remove_all(it->path(), rm);
    }
}

// Nothing comes back for a directory or an unreadable file; the caller then skips the item. A link
// to a regular file is followed and its content read.
std::optional<std::string> read_bytes(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
}

// Moves a finished copy into place; false (and the copy gone) when the
// target appeared meanwhile or the rename failed.
bool settle(const fs::path& temp, const fs::path& target) {
    const auto outcome = platform::rename_no_replace(temp, target);
    if (outcome.state == platform::RenameOutcome::renamed) return true;
    std::error_code ec;
    fs::remove_all(temp, ec);
    return false;
}

bool copy_file_item(const fs::path& source, const fs::path& df, const std::string& name,
                    int index) {
    auto data = read_bytes(source);
    if (!data) return false;
    const fs::path temp = df / (kTempPrefix + name);
    if (g_cut_at.load() == index) {
        (void)platform::write_file_in_place(temp, data->substr(0, data->size() / 2));
        throw Cut{};
    }
    if (!platform::write_new_file_synced(temp, *data)) return false;
    return settle(temp, df / name);
}

bool copy_history(const fs::path& source, const fs::path& df, int index) {
    const fs::path temp = df / (std::string(kTempPrefix) + kHistory);
    if (g_cut_at.load() == index) {
        std::error_code ec;
        fs::create_directories(temp, ec);
        throw Cut{};
    }
    // A folder copied in part must not reach settle, which would make it look complete to later
    // runs.
    if (!settings::copy_dir_recursive(source, temp)) {
        std::error_code ec;
        fs::remove_all(temp, ec);
        return false;
    }
    return settle(temp, df / kHistory);
}

void ensure_business_list() {
    auto file = businesses_file();
    if (!file) return;
    settings::SettingsFileLock lock(*file);
    // Checked with the lock held, so a list written by another holder of the lock just before is
    // kept.
    if (exists_no_follow(*file)) return;
    (void)settings::write_file_atomically(*file, default_list_text());
}

}  // namespace

void set_migration_cut_for_tests(std::optional<int> item) {
    g_cut_at.store(item.value_or(-1));
}

Result<std::string> migrate_to_businesses() {
    auto d = platform::data_dir();
    if (!d) return err(kNoHome);
    const fs::path df = *d / "businesses" / "default";
    if (exists_no_follow(df / ".migrated")) return std::string("Already migrated");

    std::error_code ec;
    fs::create_directories(df, ec);
    if (ec) return err("Failed to create default business dir: " + ec.message());
    // Must run before the copying starts, since the new temporaries use the same names as the
    // leftovers.
    remove_leftovers(df);

    std::vector<std::string> copied;
    try {
        int index = 0;
        for (const char* item : kFileItems) {
            const std::string name = item;
            // A target that already exists is kept, even if the source differs. An item that
            // cannot be copied does not stop the run; it is just left out of the list.
            if (exists_no_follow(*d / name) && !exists_no_follow(df / name) &&
                copy_file_item(*d / name, df, name, index))
                copied.push_back(name);
            // Counts skipped items too, so that the index stays the position in the table.
            ++index;
        }
        if (exists_no_follow(*d / kHistory) && !exists_no_follow(df / kHistory) &&
            copy_history(*d / kHistory, df, index))
            copied.push_back(std::string(kHistory) + "/");
    } catch (const Cut&) {
        return err("Migration cut short");
    }

    // The history folder counts as one item however many files it holds.
    const std::string count = std::to_string(copied.size());
    (void)settings::write_file_atomically(
        df / ".migrated", "Migrated " + count + " files on " + util::rfc3339_utc(now()));
    ensure_business_list();

    // With two files and the history copied, the answer reads "Migrated 3 items: agents.json,
    // brand-guide.md, agent-history/".
    std::string joined;
    for (size_t i = 0; i < copied.size(); ++i) {
        if (i) joined += ", ";
        joined += copied[i];
    }
    return "Migrated " + count + " items: " + joined;
}

}  // namespace qv::businesses
