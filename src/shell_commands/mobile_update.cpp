/*
 * Publishes the mobile app's update by running the publishing command in its project folder and
 * waiting for it to end. Developer mode and the folder are checked before anything is started. The
 * reply carries the exit result and the combined output.
 */
#include "shell_commands/mobile_update.hpp"

#include <system_error>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/user_dirs.hpp"
#include "shell_commands/dev_support.hpp"
#include "shell_commands/lines.hpp"
#include "util/json_utf8.hpp"

namespace qv::shell_commands {
namespace fs = std::filesystem;

std::optional<fs::path> mobile_project_dir() {
    // An empty variable counts as unset, so the home folder is tried next.
    if (auto v = platform::get_env("DRAVIK_MOBILE_DIR"); v && !v->empty()) return fs::path(*v);
    if (auto home = platform::profile_dir()) return *home / "DravikMobile";
    return std::nullopt;
}

// Trimming comes first, so a message of blanks alone becomes "Update"; say "hi" becomes say 'hi'.
std::string mobile_update_message(const std::string& message) {
    std::string m(trim_unicode(message));
    if (m.empty()) m = "Update";
    for (char& c : m) {
        if (c == '"') c = '\'';
    }
    return m;
}

// Errors mean the command was refused, could not be started or its output not collected. A run
// that ends badly is still a reply, with ok = false and the output to explain it.
Result<MobileUpdateReply> publish_mobile_update(const std::string& message) {
    if (!is_dev_mode()) return err("Dev mode not enabled");
    auto dir = mobile_project_dir();
    std::error_code ec;
    // The status is wanted only for its error code, which decides below whether the folder is
    // usable.
    if (dir) (void)fs::status(*dir, ec);
    if (!dir || ec) {
        return err("DravikMobile directory not found at " +
                   (dir ? dir->string() : std::string("DravikMobile")));
    }

    platform::SpawnOptions o;
    o.program = "npx";
    // The message travels as the flag's own value, so one that begins with
    // a dash cannot be read as another flag.
    o.args = {"--no",
              "--",
              "eas",
              "update",
              "--branch",
              "preview",
              "--message=" + mobile_update_message(message),
              "--non-interactive"};
    o.env = platform::current_environment();
    o.cwd = *dir;
    // With no input to read, a question from the program meets end of file and does not wait for
    // an answer.
    o.std_in = platform::Stdio::null_device();
    o.std_out = platform::Stdio::pipe();
    o.std_err = platform::Stdio::pipe();
    auto child = platform::spawn(o);
    if (!child) return err("Failed to run eas update: " + child.error());
    auto collected = child->collect();
    if (!collected) return err("Failed to run eas update: " + collected.error());

    // Each stream is made valid UTF-8 separately, so a broken character at the end of one cannot
    // join with the start of the other. This also has to precede trim_unicode, which requires
    // valid UTF-8.
    std::string combined = json::to_valid_utf8(collected->out);
    combined += json::to_valid_utf8(collected->err);
    MobileUpdateReply reply;
    // Without an exit status the run counts as failed.
    reply.ok = collected->status && collected->status->success();
    reply.output = std::string(trim_unicode(combined));
    return reply;
}

}  // namespace qv::shell_commands
