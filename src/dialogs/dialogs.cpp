/*
 * Shows native file dialogs for callers on other threads and waits for the chosen path. The small
 * builder functions fill a FileDialogSpec, and run_dialog takes it through two hand-overs: a
 * detached thread posts the request to the main thread, waits for the dialog's callback and then
 * answers the caller. Each hand-over has its own promise and future, and no state outlives a call.
 * The caller must not be the main thread, which would then wait for a dialog that only it can
 * show.
 */
#include "dialogs/dialogs.hpp"

#include <fstream>
#include <future>
#include <memory>

#include "app/app.hpp"
#include "platform/env.hpp"
#include "platform/thread.hpp"
#include "platform/user_dirs.hpp"

namespace qv::dialogs {
namespace fs = std::filesystem;
using platform::FileDialogKind;
using platform::FileDialogSpec;

namespace {

// Common base of the save and open dialogs for archives, so they offer the same filter.
FileDialogSpec zip_spec(FileDialogKind kind) {
    FileDialogSpec spec;
    spec.kind = kind;
    spec.filters = {{"ZIP archive", {"zip"}}};
    return spec;
}

// Turns an empty string into none, so that a blank default path leaves the start folder unset.
std::optional<std::string> non_empty(std::optional<std::string> s) {
    if (s && s->empty()) return std::nullopt;
    return s;
}

}  // namespace

std::optional<fs::path> run_dialog(FileDialogSpec spec) {
    // Held by shared pointer because both this frame and the detached thread use it.
    auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
    auto answer = promise->get_future();
    const bool started = platform::start_detached_thread([spec = std::move(spec), promise]() mutable {
        // The main thread shows the dialog; this thread waits for it to close.
        auto shown = std::make_shared<std::promise<std::optional<std::string>>>();
        auto closed = shown->get_future();
        // False means the main thread didn't take the request. No callback will come then, so the
        // wait below is skipped and the path stays empty.
        const bool handed = app::post_to_main([spec, shown](app::App& app) {
            app.shell().show_file_dialog(spec, [shown](std::optional<std::string> path) {
                shown->set_value(std::move(path));
            });
        });
        std::optional<std::string> path;
        if (handed) {
            try {
                // Blocks this helper thread until the callback delivers a path, or none for a
                // cancelled dialog.
                path = closed.get();
            } catch (const std::future_error&) {
                // The main loop ended with the dialog open.
            }
        }
        // Also reached when the request wasn't handed over, so the caller gets an empty answer
        // instead of waiting on.
        promise->set_value(std::move(path));
    });
    // Without the thread nobody would fill the promise, so this must return before the wait below.
    if (!started) return std::nullopt;
    try {
        auto path = answer.get();
        if (!path) return std::nullopt;
        return fs::path(*path);
    } catch (const std::future_error&) {
        return std::nullopt;  // the dialog thread ended without answering
    }
}

FileDialogSpec folder_dialog(std::optional<std::string> default_path) {
    FileDialogSpec spec;
    spec.kind = FileDialogKind::Folder;
    // The title and the filters stay at their defaults; a folder has no extension to filter by.
    spec.start_folder = non_empty(std::move(default_path));
    return spec;
}

FileDialogSpec open_file_dialog(std::optional<std::string> title, std::optional<std::string> filter_name,
                                std::optional<std::vector<std::string>> extensions,
                                std::optional<std::string> default_path) {
    FileDialogSpec spec;
    spec.kind = FileDialogKind::OpenFile;
    // Passed on as given: an empty title stays an empty string, unlike an empty default path.
    spec.title = std::move(title);
    spec.start_folder = non_empty(std::move(default_path));
    // The extensions decide whether there is a filter. With {"png", "jpg"} and no name it is
    // labelled "Files"; a name without extensions has no effect.
    if (extensions) spec.filters.push_back({filter_name.value_or("Files"), std::move(*extensions)});
    return spec;
}

FileDialogSpec source_pack_save_dialog(std::string default_filename) {
    FileDialogSpec spec = zip_spec(FileDialogKind::SaveFile);
    spec.title = "Save Quorvel Editable Source Pack";
    // With no Downloads folder known, the start folder is left unset and the dialog is still
    // shown.
    if (auto downloads = downloads_dir()) spec.start_folder = downloads->string();
    spec.file_name = std::move(default_filename);
    return spec;
}

// Sets neither title nor start folder, in contrast to the source pack's dialog.
FileDialogSpec backup_save_dialog(std::string proposed_name) {
    FileDialogSpec spec = zip_spec(FileDialogKind::SaveFile);
    spec.file_name = std::move(proposed_name);
    return spec;
}

FileDialogSpec backup_open_dialog() { return zip_spec(FileDialogKind::OpenFile); }

std::optional<fs::path> downloads_dir() { return platform::downloads_dir(); }

}  // namespace qv::dialogs
