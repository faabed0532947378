/*
 * Stores the texts of the business pages as plain files and reads them back. Savers find the
 * folder, create it if needed and write through write_state; getters go through read_state, which
 * turns a missing file into an empty text. The business profile is the special case: it can live
 * in the business folder or in a target folder chosen by the page, and both its saver and its
 * getter work towards keeping just one copy, in the target. Nothing is cached, so each call sees
 * the files as they are.
 */
#include "businesses/page_state.hpp"

#include <filesystem>
#include <system_error>

#include "businesses/registry.hpp"
#include "platform/file_system.hpp"
#include "platform/user_dirs.hpp"
#include "settings/store.hpp"
#include "util/file_presence.hpp"
#include "util/owner_only.hpp"
#include "util/unicode.hpp"

namespace qv::businesses {
namespace fs = std::filesystem;

namespace {

constexpr const char* kProfile = "business-profile.md";


// The stored text, the empty text when the file is missing, else the
// prefix and the system's reason (bytes that are not UTF-8 included).
Result<std::string> read_state(const fs::path& file, const char* failure) {
    // Two layers come back: an error if reading failed, and inside a success an empty optional if
    // there is no file. Testing them in this order keeps a missing file from being reported as a
    // failure.
    auto text = settings::read_utf8_file(file);
    if (!text) return err(failure + text.error());
    if (!*text) return std::string();
    return std::move(**text);
}

// Restricts the file to its owner after writing. The result of that step is ignored, so a save
// succeeds even where permissions cannot be changed.
Result<void> write_state(const fs::path& file, const std::string& content, const char* failure) {
    if (auto w = platform::write_file_in_place(file, content); !w) return err(failure + w.error());
    (void)util::make_owner_only(file);
    return {};
}

Result<void> make_dir(const fs::path& dir, const char* failure) {
    std::error_code ec;
    // A folder that already exists is not an error here, so savers can call this each time.
    fs::create_directories(dir, ec);
    if (ec) return err(failure + ec.message());
    return {};
}

using util::exists_no_follow;

std::optional<fs::path> given_target(const std::optional<std::string>& target_dir) {
    // White space is trimmed for this test only; the path returned keeps the text as given.
    if (!target_dir || unicode::trim_white_space(*target_dir).empty()) return std::nullopt;
    return fs::path(*target_dir);
}

// One folder however it is written: absolute, normalised, no trailing
// separator. A relative target is taken from the working folder, as the
// file calls would take it.
fs::path comparable(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    fs::path n = abs.lexically_normal();
    // Normalising "/a/b/" keeps the final separator, which shows as an empty file name; the parent
    // path is then "/a/b". A bare root has no relative part and stays as it is.
    if (n.has_relative_path() && n.filename().empty()) n = n.parent_path();
    return n;
}

}  // namespace

// Keeps letters, digits, "-" and "_" and drops everything else, including dots and path
// separators, so the result is a single name without any folder part: "../my site_1" becomes
// "mysite_1".
std::string clean_site_id(const std::string& site_id) {
    std::string out;
    size_t i = 0;
    while (i < site_id.size()) {
        const size_t start = i;
        // Advances i past the character, so start to i spans its original bytes. Letters outside
        // ASCII are thus copied whole, and invalid bytes are skipped.
        const char32_t c = unicode::next_code_point(site_id, i);
        if (c == unicode::kNotACodePoint) continue;
        if (c == U'-' || c == U'_' || unicode::is_letter_or_digit(c))
            out.append(site_id, start, i - start);
    }
    return out;
}

Result<std::string> get_bb_state(const std::optional<std::string>& business_id) {
    QV_TRY_ASSIGN(auto folder, resolve_business_dir(business_id));
    return read_state(folder / "business-builder.json", "Failed to read business builder state: ");
}

Result<std::string> save_bb_state(const std::string& content,
                                  const std::optional<std::string>& business_id) {
    QV_TRY_ASSIGN(auto folder, resolve_business_dir(business_id));
    // The folder of a business may not exist before its first save. The getter needs no such step,
    // because a missing file reads as empty.
    QV_TRY(make_dir(folder, "Failed to create business directory: "));
    QV_TRY(write_state(folder / "business-builder.json", content,
                       "Failed to write business builder state: "));
    return std::string("Business builder state saved");
}

Result<std::string> get_tc_state() {
    QV_TRY_ASSIGN(auto dir, business_data_dir());
    return read_state(dir / "true-calling.json", "Failed to read true calling state: ");
}

Result<std::string> save_tc_state(const std::string& content) {
    QV_TRY_ASSIGN(auto dir, business_data_dir());
    QV_TRY(make_dir(dir, "Failed to create .dravik directory: "));
    QV_TRY(write_state(dir / "true-calling.json", content, "Failed to write true calling state: "));
    return std::string("True calling state saved");
}

Result<std::string> get_site_brief(const std::string& site_id) {
    QV_TRY_ASSIGN(auto dir, business_data_dir());
    const std::string safe = clean_site_id(site_id);
    // Without this check, an id made only of dropped characters would lead to a file called ".md".
    if (safe.empty()) return err("Invalid site ID");
    return read_state(dir / "site-briefs" / (safe + ".md"), "Failed to read site brief: ");
}

Result<std::string> save_site_brief(const std::string& site_id, const std::string& content) {
    QV_TRY_ASSIGN(auto dir, business_data_dir());
    QV_TRY(make_dir(dir / "site-briefs", "Failed to create site-briefs directory: "));
    const std::string safe = clean_site_id(site_id);
    // Checked again on saving, so both directions map an id to the same file or reject it alike.
    if (safe.empty()) return err("Invalid site ID");
    QV_TRY(
        write_state(dir / "site-briefs" / (safe + ".md"), content, "Failed to write site brief: "));
    return std::string("Site brief saved");
}

Result<std::string> save_business_profile(const std::string& content,
                                          const std::optional<std::string>& business_id,
                                          const std::optional<std::string>& target_dir) {
    const auto target = given_target(target_dir);
    fs::path folder;
    // With a target the business id is not needed for writing, so an id that cannot be resolved
    // does not stop the save.
    if (target) {
        folder = *target;
    } else {
        QV_TRY_ASSIGN(folder, resolve_business_dir(business_id));
    }
    QV_TRY(make_dir(folder, "Failed to create business directory: "));
    QV_TRY(write_state(folder / kProfile, content, "Failed to write business profile: "));
    if (target) {
        // The target folder's copy is now the one that counts.
        auto business = resolve_business_dir(business_id);
        // Comparing the folders keeps the file just written from being deleted when the target is
        // the business folder spelled differently, say with a trailing separator. A business that
        // cannot be resolved is passed over, since the profile is already stored.
        if (business && comparable(*business) != comparable(*target)) {
            std::error_code ec;
            // An error is ignored, and a copy that does not exist is not one.
            fs::remove(*business / kProfile, ec);
        }
    }
    return std::string("Business profile saved");
}

Result<std::string> get_business_profile(const std::optional<std::string>& business_id,
                                         const std::optional<std::string>& target_dir) {
    const auto target = given_target(target_dir);
    // The copy in the target wins, even if the business folder still holds another.
    if (target && exists_no_follow(*target / kProfile))
        return read_state(*target / kProfile, "Failed to read business profile: ");

    QV_TRY_ASSIGN(auto folder, resolve_business_dir(business_id));
    // No profile anywhere gives an empty text, and the move below is not attempted, so no empty
    // file appears in the target.
    if (!exists_no_follow(folder / kProfile)) return std::string();
    QV_TRY_ASSIGN(auto text, read_state(folder / kProfile, "Failed to read business profile: "));

    if (target && comparable(folder) != comparable(*target)) {
        // Move the profile to where the page now keeps it; the business
        // folder's copy goes only once the new one is written.
        std::error_code ec;
        fs::create_directories(*target, ec);
        // If the folder or the new file cannot be written, the old copy stays and the next read
        // tries again. The caller gets the text in either case.
        if (!ec && platform::write_file_in_place(*target / kProfile, text))
            fs::remove(folder / kProfile, ec);
    }
    return text;
}

// Kept once per data folder instead of per call argument: there is no business id, and a new save
// replaces the earlier text.
Result<std::string> save_website_info(const std::string& content) {
    QV_TRY_ASSIGN(auto dir, business_data_dir());
    QV_TRY(make_dir(dir, "Failed to create .dravik directory: "));
    QV_TRY(write_state(dir / "website-info.md", content, "Failed to write website info: "));
    return std::string("Website info saved");
}

Result<std::string> get_website_info() {
    QV_TRY_ASSIGN(auto dir, business_data_dir());
    return read_state(dir / "website-info.md", "Failed to read website info: ");
}

}  // namespace qv::businesses
