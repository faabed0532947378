/*
 * Resolves a business id to its folder, and reads or edits the list of businesses and the stored
 * choice of the active one. The paths built here start at business_data_dir, whose failure ends
 * the call before a file is touched. Creating and renaming take the file lock, read the whole
 * list, change it in memory and replace the file; listing takes no lock and passes the stored text
 * on. The active id lives in config.json instead, written by set_active_business and read back by
 * resolve_business_dir. Timestamps and new ids share one clock, which a test can stop.
 */
#include "businesses/registry.hpp"

#include <atomic>
#include <mutex>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/file_system.hpp"
#include "platform/user_dirs.hpp"
#include "settings/runtime_mode.hpp"
#include "settings/store.hpp"
#include "util/file_presence.hpp"
#include "util/json_decode.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"
#include "util/owner_only.hpp"
#include "util/utc_time.hpp"

namespace qv::businesses {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Guards g_fixed_now. The mutex is not recursive, so now() must not be called while holding it.
std::mutex g_clock_mu;
std::optional<std::chrono::system_clock::time_point> g_fixed_now;


// Stands in for the list while businesses.json is absent; createdAt is taken afresh on each call,
// so it stays fixed only once the record is stored.
Json default_record() {
    return Json{
        {"createdAt", util::rfc3339_utc(now())}, {"id", "default"}, {"name", "My Business"}};
}

using util::exists_no_follow;

// An element that is no object, or whose id is missing or not a string, is passed over, since the
// list may hold foreign values. The is_string test must come first because get_ref throws on
// another type.
bool list_has_id(const std::vector<Json>& list, const std::string& id) {
    for (const auto& e : list) {
        if (!e.is_object()) continue;
        auto it = e.find("id");
        if (it != e.end() && it->is_string() && it->get_ref<const std::string&>() == id)
            return true;
    }
    return false;
}

std::string profile_text(const std::string& name) {
    return "# " + name +
           " Business Profile\n\nEdit this profile in Settings to describe your business.\n";
}

std::int64_t millis(std::chrono::system_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// The stored active business: empty when unset or when config.json cannot
// be read as JSON (the resolver then uses "default").
std::string stored_active_id(const fs::path& dir) {
    auto text = settings::read_utf8_file(dir / "config.json");
    if (!text || !*text) return {};
    auto value = json::parse_json(settings::skip_byte_order_marks(**text));
    if (!value || !value->is_object()) return {};
    auto it = value->find("activeBusinessId");
    if (it == value->end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

Result<fs::path> business_data_dir() {
    auto d = platform::data_dir();
    if (!d) return err(kNoHome);
    return *d;
}

std::chrono::system_clock::time_point now() {
    std::lock_guard lock(g_clock_mu);
    return g_fixed_now ? *g_fixed_now : std::chrono::system_clock::now();
}

// An empty value lets now() follow the system clock again.
void set_clock_for_tests(std::optional<std::chrono::system_clock::time_point> at) {
    std::lock_guard lock(g_clock_mu);
    g_fixed_now = at;
}

Result<fs::path> businesses_file() {
    QV_TRY_ASSIGN(auto dir, business_data_dir());
    return dir / "businesses.json";
}

Result<fs::path> businesses_root() {
    QV_TRY_ASSIGN(auto dir, business_data_dir());
    return dir / "businesses";
}

std::string default_list_text() {
    return json::write_pretty(Json::array({default_record()}));
}

// An empty given id counts as none. With "" given and "biz_5" stored, the result is
// businesses/biz_5; with nothing stored it is businesses/default. Either id is checked before it
// is joined to the path.
Result<fs::path> resolve_business_dir(const std::optional<std::string>& given) {
    QV_TRY_ASSIGN(auto dir, business_data_dir());
    std::string id;
    if (given && !given->empty()) {
        if (!settings::valid_business_id(*given)) return err(kInvalidId);
        id = *given;
    } else {
        id = stored_active_id(dir);
        if (id.empty()) {
            id = "default";
        } else if (!settings::valid_business_id(id)) {
            // A hand-edited setting must not steer the folder outside businesses/.
            return err("Invalid selected business");
        }
    }
    fs::path folder = dir / "businesses" / id;
    std::error_code ec;
    // An existing folder is no error here, so repeated calls give the same result.
    fs::create_directories(folder, ec);
    if (ec) return err("Failed to create business dir: " + ec.message());
    return folder;
}

Result<std::string> list_businesses() {
    QV_TRY_ASSIGN(auto file, businesses_file());
    // The outer result tells whether reading failed, the inner optional whether there is a file at
    // all.
    auto text = settings::read_utf8_file(file);
    if (!text) return err("Failed to read businesses.json: " + text.error());
    // The default record is only answered, not stored; the stored text below goes out without
    // being parsed.
    if (!*text) return json::write_compact(Json::array({default_record()}));
    return std::move(**text);
}

Result<std::string> create_business(const std::string& name) {
    QV_TRY_ASSIGN(auto dir, business_data_dir());
    const fs::path file = dir / "businesses.json";
    // Held from before the read until return. Otherwise two calls could start from the same list,
    // and the later write would drop the other's change.
    settings::SettingsFileLock lock(file);

    std::vector<Json> list;
    auto text = settings::read_utf8_file(file);
    if (!text) return err("Failed to read businesses.json: " + text.error());
    if (!*text) {
        // The page has been shown this default record, so it is stored with the first created
        // business; otherwise it would vanish from the list.
        list.push_back(default_record());
    } else {
        auto parsed = json::from_json_text<std::vector<Json>>(**text);
        // Stopping here leaves an unreadable list untouched instead of replacing it with a new
        // one.
        if (!parsed) return err("Failed to parse: " + parsed.error());
        list = std::move(*parsed);
    }

    // Two calls in one millisecond, or a folder left from an earlier run,
    // must not share an id: step on to the next free millisecond.
    std::int64_t ms = millis(now());
    std::string id;
    // With the clock at 1700000000000 and biz_1700000000000 already listed, the loop moves on and
    // takes biz_1700000000001 if that is free in both the list and the folder.
    for (;; ++ms) {
        id = "biz_" + std::to_string(ms);
        if (!list_has_id(list, id) && !exists_no_follow(dir / "businesses" / id)) break;
    }
    Json record{{"createdAt", util::rfc3339_utc(now())}, {"id", id}, {"name", name}};
    list.push_back(record);

    // The folder and profile come before the list entry, so a failure on the way leaves no entry
    // without a folder. A leftover folder does no harm to a later call, which steps past its id.
    const fs::path folder = dir / "businesses" / id;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return err("Failed to create business directory: " + ec.message());
    if (auto w = platform::write_file_in_place(folder / "business-profile.md", profile_text(name));
        !w)
        return err("Failed to write default profile: " + w.error());
    (void)util::make_owner_only(folder / "business-profile.md");
    if (auto w = settings::write_file_atomically(file, json::write_pretty(Json(list))); !w)
        return err("Failed to write businesses.json: " + w.error());
    return json::write_compact(record);
}

// Changes only the name in the list; the folder is named by the id and stays put. The id is merely
// compared, not used as a path, so its form is not checked. Unlike creation, this needs an
// existing list file.
Result<std::string> rename_business(const std::string& id, const std::string& name) {
    QV_TRY_ASSIGN(auto dir, business_data_dir());
    const fs::path file = dir / "businesses.json";
    settings::SettingsFileLock lock(file);

    auto text = settings::read_utf8_file(file);
    if (!text) return err("Failed to read: " + text.error());
    if (!*text) return err("businesses.json not found");
    auto parsed = json::from_json_text<std::vector<Json>>(**text);
    if (!parsed) return err("Failed to parse: " + parsed.error());
    std::vector<Json>& list = *parsed;

    bool found = false;
    for (auto& e : list) {
        if (!e.is_object()) continue;
        auto it = e.find("id");
        if (it == e.end() || !it->is_string() || it->get_ref<const std::string&>() != id) continue;
        // Editing the element in place keeps its other keys; the search ends at the first match.
        e["name"] = name;
        found = true;
        break;
    }
    if (!found) return err("Business '" + id + "' not found");
    if (auto w = settings::write_file_atomically(file, json::write_pretty(Json(list))); !w)
        return err("Failed to write: " + w.error());
    return std::string("Renamed");
}

Result<std::string> set_active_business(const std::string& id) {
    // The empty text clears the choice; anything else must be a folder name
    // that stays inside businesses/.
    if (!id.empty() && !settings::valid_business_id(id)) return err(kInvalidId);
    // Tells a refusal by the callback apart from a failure after it, so that only the latter gets
    // the write prefix.
    bool changed = false;
    auto r = settings::update_config_value([&](settings::Json& doc) -> Result<void> {
        // A null document becomes an empty object, while any other non-object is refused rather
        // than overwritten.
        if (doc.is_null()) doc = Json::object();
        if (!doc.is_object())
            return err(
                "config.json does not hold a JSON object, "
                "so the active business was not stored");
        doc["activeBusinessId"] = id;
        changed = true;
        return {};
    });
    if (!r) {
        // Past the change only the write can have failed.
        if (changed) return err("Failed to write config: " + r.error());
        return std::move(r).take_error();
    }
    return std::string("Active business set");
}

}  // namespace qv::businesses
