#include "files/file_organise.hpp"

#include <filesystem>
#include <system_error>

#include "files/fs_entry.hpp"
#include "platform/file_system.hpp"
#include "settings/copy_dir.hpp"
#include "util/json_utf8.hpp"
#include "util/unicode.hpp"

namespace qv::files {
namespace fs = std::filesystem;

namespace {

constexpr int kMaxFreeNameTries = 999;

std::string in_quotes(std::string_view name) {
    return "\"" + json::to_valid_utf8(name) + "\"";
}

// The folder part of `path` (trailing "/" already gone) and whether it has
// one: "a/b" gives "a", "/b" gives "/", "b" gives "" (the current folder).
std::optional<std::string> parent_of(std::string_view path) {
    if (path.empty() || path == "/") return std::nullopt;
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::string();
    return std::string(without_trailing_slashes(path.substr(0, slash + 1)));
}

// `inner` is `outer` or lies below it, component by component.
bool is_within(const fs::path& inner, const fs::path& outer) {
    auto o = outer.begin();
    for (auto i = inner.begin(); o != outer.end(); ++o, ++i)
        if (i == inner.end() || *i != *o) return false;
    return true;
}

// Moving a folder into itself or below it: the rename fails and the copy
// would chase its own output. A link to a folder moves as a link, so only
// its own place counts, not what it points at.
bool moves_into_itself(const std::string& src, const std::string& dest_dir,
                       const std::string& name) {
    std::string folder = parent_of(src).value_or("/");
    if (folder.empty()) folder = ".";
    std::error_code ec;
    const fs::path parent = fs::canonical(folder, ec);
    if (ec) return false;
    const fs::path self = parent / name;
    const fs::path dest = fs::canonical(dest_dir, ec);
    if (ec) return false;
    return is_within(dest, self);
}

}  // namespace

NameParts split_name(std::string_view file_name) {
    size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {std::string(file_name), std::nullopt};
    return {std::string(file_name.substr(0, dot)), std::string(file_name.substr(dot + 1))};
}

Result<std::string> copy_file_into(const std::string& src, const std::string& dest_dir) {
    if (!is_file(src)) return err("Source file does not exist");
    if (!is_folder(dest_dir)) return err("Destination is not a directory");
    auto name = file_name_of(src);
    if (!name) return err("Cannot determine file name");
    std::string dest = join_path(dest_dir, *name);
    if (path_exists(dest)) {
        NameParts parts = split_name(*name);
        if (parts.stem.empty() || !json::is_valid_utf8(parts.stem)) parts.stem = "asset";
        const bool long_form =
            parts.extension && !parts.extension->empty() && json::is_valid_utf8(*parts.extension);
        bool found = false;
        for (int n = 1; n <= kMaxFreeNameTries && !found; ++n) {
            std::string candidate = parts.stem + " (" + std::to_string(n) + ")";
            if (long_form) candidate += "." + *parts.extension;
            dest = join_path(dest_dir, candidate);
            found = !path_exists(dest);
        }
        if (!found) return err("Could not create a unique destination file name");
    }
    // Never over an existing name, a dangling link included: something that
    // appeared since the free-name test makes the copy fail instead.
    std::error_code ec;
    fs::copy_file(src, dest, fs::copy_options::none, ec);
    if (ec) return err("Copy failed: " + ec.message());
    return json::to_valid_utf8(dest);
}

Result<std::string> move_item(const std::string& src_path, const std::string& dest_dir) {
    if (!path_exists(src_path)) return err("Source does not exist");
    if (!is_folder(dest_dir)) return err("Destination is not a directory");
    auto name = file_name_of(src_path);
    if (!name) return err("Cannot determine file name");
    const std::string dest = join_path(dest_dir, *name);
    const std::string exists_text = in_quotes(*name) + " already exists in destination";
    if (path_exists(dest)) return err(exists_text);
    // The entry itself: with a trailing "/" a link would be looked through.
    const std::string src(without_trailing_slashes(src_path));
    const bool folder = is_folder(src);
    if (folder && moves_into_itself(src, dest_dir, *name))
        return err("Cannot move a folder into itself or into one of its subfolders");

    auto renamed = platform::rename_no_replace(src, dest);
    if (renamed.state == platform::RenameOutcome::renamed) return json::to_valid_utf8(dest);
    if (renamed.state == platform::RenameOutcome::target_exists) return err(exists_text);

    // Another file system, typically: copy, then remove the source.
    std::error_code ec;
    if (folder) {
        if (auto copied = settings::copy_dir_recursive(src, dest); !copied)
            return err("Move failed: " + copied.error());
        fs::remove_all(src, ec);  // a link goes as a link
    } else {
        fs::copy_file(src, dest, fs::copy_options::none, ec);
        if (ec) return err("Move failed: " + ec.message());
        fs::remove(src, ec);
    }
    if (ec) return err("Move succeeded but cleanup failed: " + ec.message());
    return json::to_valid_utf8(dest);
}

Result<std::string> rename_item(const std::string& path_in, std::string_view new_name) {
    const std::string name(unicode::trim_white_space(new_name));
    if (name.empty()) return err("Name cannot be empty");
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
        return err("Name cannot contain path separators");
    if (!path_exists(path_in)) return err("Item does not exist");
    const std::string path(without_trailing_slashes(path_in));
    auto parent = parent_of(path);
    if (!parent) return err("Cannot determine parent directory");
    const std::string dest = parent->empty() ? name : join_path(*parent, name);
    const std::string exists_text = in_quotes(name) + " already exists";
    // "." and ".." always exist, so the new name cannot leave the folder.
    if (path_exists(dest)) return err(exists_text);
    auto renamed = platform::rename_no_replace(path, dest);
    if (renamed.state == platform::RenameOutcome::target_exists) return err(exists_text);
    if (renamed.state == platform::RenameOutcome::failed)
        return err("Rename failed: " + renamed.reason);
    return json::to_valid_utf8(dest);
}

}  // namespace qv::files
