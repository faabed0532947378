/*
 * Shows a GTK file chooser without blocking and hands the chosen path, or nothing, to a callback.
 * show_native_file_dialog sets up the chooser from the spec and returns at once; on_response runs
 * later from the GTK main loop, works out the answer and calls the callback. A heap-allocated
 * Pending carries the spec and the callback from one to the other. In test builds,
 * test_dialog_answer can supply an answer taken from the environment instead of a dialog.
 */
#include "platform/linux/file_dialog.hpp"

#include <gtk/gtk.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/env.hpp"

namespace qv::platform {
namespace {

// What on_response needs after show_native_file_dialog has returned. The spec is held by value,
// since the caller's reference may be gone by then.
struct Pending {
    FileDialogSpec spec;
    FileDialogDone done;
};

std::string strip_extended_prefix(std::string path) {
    if (path.rfind("\\\\?\\", 0) == 0) path.erase(0, 4);
    return path;
}

// Looks at the last path component alone, so the dot in "/a.b/notes" does not count. A leading dot
// marks a hidden file and not an extension: ".profile" gives false, "notes.md" gives true.
bool has_extension(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = name.find_last_of('.');
    return dot != std::string::npos && dot != 0;
}

// Turns the response into an answer: a local path on accept, and nothing on cancel, on closing the
// dialog or for a location without a local path.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    // Takes back ownership of the object allocated in show_native_file_dialog, so it is freed on
    // return. This handler must therefore run once per dialog.
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    std::optional<std::string> answer;
    if (response == GTK_RESPONSE_ACCEPT) {
        GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
        // A location without a local path (a network or virtual one) gives none.
        if (char* path = file ? g_file_get_path(file) : nullptr) {
            answer = path;
            g_free(path);
        }
        if (file) g_object_unref(file);
    }
    const auto& spec = pending->spec;
    // GTK has no default extension: a save name typed without one gets the
    // first filter's first extension.
    if (answer && spec.kind == FileDialogKind::SaveFile && !spec.filters.empty() &&
        !spec.filters.front().extensions.empty() && !has_extension(*answer)) {
        *answer += "." + spec.filters.front().extensions.front();
    }
    // Drops the reference obtained when the dialog was created. The spec and the callback live in
    // pending, so they stay valid for the call below.
    g_object_unref(dialog);
    pending->done(std::move(answer));
}

}  // namespace

// The two optionals mean different things. An empty outer one says that no test answer is set; an
// outer one holding an empty inner one says that the user cancelled.
std::optional<std::optional<std::string>> test_dialog_answer(const FileDialogSpec& spec) {
#if defined(QV_TEST_SEAMS)
    // Only a build configured with QV_TEST_SEAMS (the test preset) has this seam.
    const auto answer = get_env("QV_TEST_DIALOG_ANSWER");
    if (!answer) return std::nullopt;
    // Appends one JSON object per line describing the requested dialog, so a test can check what
    // was asked for. Unset fields are written as null.
    if (const auto log = get_env("QV_TEST_DIALOG_LOG"); log && !log->empty()) {
        nlohmann::json filters = nlohmann::json::array();
        for (const auto& f : spec.filters) filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
        auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
        // Indexed by the enum's numeric value, so the order here must match the order of
        // FileDialogKind.
        const char* kinds[] = {"folder", "open", "save"};
        nlohmann::json line = {{"kind", kinds[static_cast<int>(spec.kind)]},
                               {"title", opt(spec.title)},
                               {"startFolder", opt(spec.start_folder)},
                               {"fileName", opt(spec.file_name)},
                               {"filters", filters}};
        std::ofstream(*log, std::ios::app) << line.dump() << '\n';
    }
    // The explicit inner type matters: std::nullopt here would empty the outer optional and read
    // as "no test answer".
    if (*answer == "cancel") return std::optional<std::string>{};
    return std::optional<std::string>(*answer);
#else
    (void)spec;
    return std::nullopt;
#endif
}

void show_native_file_dialog(const FileDialogSpec& spec, FileDialogDone done) {
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    if (spec.kind == FileDialogKind::Folder) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    if (spec.kind == FileDialogKind::SaveFile) action = GTK_FILE_CHOOSER_ACTION_SAVE;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        spec.title ? spec.title->c_str() : nullptr, nullptr, action, nullptr, nullptr);
    if (!dialog) {
        // Without a dialog no response will ever arrive, so the callback is run here with the same
        // empty answer as a cancel.
        done(std::nullopt);
        return;
    }
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (spec.start_folder && !spec.start_folder->empty()) {
        const std::string folder = strip_extended_prefix(*spec.start_folder);
        // A folder that does not exist leaves the dialog where GTK opens it.
        if (g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR))
            (void)gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    }
    if (spec.kind == FileDialogKind::SaveFile) {
        if (spec.file_name) gtk_file_chooser_set_current_name(chooser, spec.file_name->c_str());
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    }
    if (spec.kind != FileDialogKind::Folder) {
        if (spec.filters.empty()) {
            GtkFileFilter* all = gtk_file_filter_new();
            gtk_file_filter_set_name(all, "All Files");
            // "*" rather than "*.*": files here often have no extension.
            gtk_file_filter_add_pattern(all, "*");
            gtk_file_chooser_add_filter(chooser, all);
        }
        for (const auto& f : spec.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
            gtk_file_chooser_add_filter(chooser, filter);
        }
    }
    // Owned by the signal handler from here on; on_response deletes it. The spec is copied and the
    // callback moved in.
    auto* pending = new Pending{spec, std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), FALSE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace qv::platform
