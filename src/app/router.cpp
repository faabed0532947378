/*
 * Takes a page call from its name to its reply. The router looks the name up in the command table,
 * then runs the body on the calling thread or posts it to a pool; both ways end in one helper that
 * builds the Invocation, runs the body guarded and replies. The Invocation readers fetch arguments
 * through a shared lookup and turn a failure into a rejection sentence. Posted tasks keep pointers
 * into the table, so it must be filled before the first call and outlive them.
 */
#include "app/router.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "app/fatal.hpp"
#include "app/runtime.hpp"
#include "platform/env.hpp"

namespace qv::router {

std::string Invocation::rejection(std::string_view key, std::string_view reason) const {
    std::string s = "invalid args `";
    s.append(key).append("` for command `").append(command_).append("`: ").append(reason);
    return s;
}

// A raw byte body refuses optional keys too. Arguments that are not an object count as having no
// keys, so an optional key is then absent and a required one is missing. A key present with null
// is found, which leaves null to the caller. The pointer handed out refers into the call's own
// arguments.
std::string Invocation::lookup(std::string_view key, bool required, const Json*& out) const {
    out = nullptr;
    if (raw_) {
        return rejection(key, "command " + command_ + " expected a value for key " + std::string(key) +
                                  " but the IPC call used a bytes payload");
    }
    if (args_.is_object()) {
        auto it = args_.find(key);
        if (it != args_.end()) out = &*it;
    }
    if (!out && required) {
        return rejection(key, "command " + command_ + " missing required key " + std::string(key));
    }
    return {};
}

Result<void> check_path_text(std::string_view key, std::string_view text) {
    // The search covers the view's whole length, so a NUL in the middle is found: "a", NUL, "b"
    // has length 3 and is refused.
    if (text.find('\0') == std::string_view::npos) return {};
    std::string s = "The path in `";
    s.append(key).append("` holds a NUL character");
    return err(std::move(s));
}

Result<std::string> Invocation::path(std::string_view key) const {
    QV_TRY_ASSIGN(auto text, arg<std::string>(key));
    QV_TRY(check_path_text(key, text));
    return text;
}

Result<std::optional<std::string>> Invocation::opt_path(std::string_view key) const {
    QV_TRY_ASSIGN(auto text, opt<std::string>(key));
    if (text) QV_TRY(check_path_text(key, *text));
    return text;
}

Result<std::vector<std::string>> Invocation::paths(std::string_view key) const {
    QV_TRY_ASSIGN(auto list, arg<std::vector<std::string>>(key));
    for (const auto& text : list) QV_TRY(check_path_text(key, text));
    return list;
}

void CommandTable::add(std::string name, Kind kind, Body body, Dispatch dispatch) {
    if (find(name)) crash::fatal("command registered twice: " + name);
    commands_.push_back({std::move(name), kind, std::move(body), dispatch});
}

void CommandTable::set_dispatch(std::initializer_list<std::string_view> names,
                                const Dispatch& dispatch) {
    for (std::string_view name : names) {
        auto it = std::find_if(commands_.begin(), commands_.end(),
                               [&](const CommandSpec& c) { return c.name == name; });
        // An asynchronous command is refused as well, because route_command does not consult the
        // dispatch of that kind.
        if (it == commands_.end() || it->kind != Kind::Sync)
            crash::fatal("not a synchronous command: " + std::string(name));
        it->dispatch = dispatch;
    }
}

// The pointer refers into the vector, and a later add may move the entries, so it holds only while
// the table stays unchanged.
const CommandSpec* CommandTable::find(std::string_view name) const {
    for (const auto& c : commands_) {
        if (c.name.size() == name.size() && c.name == name) return &c;
    }
    return nullptr;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    out.reserve(commands_.size());
    for (const auto& c : commands_) out.push_back(c.name);
    return out;
}

Answer Answer::text(std::string json_text) {
    Answer a;
    a.text_ = std::move(json_text);
    a.is_text_ = true;
    return a;
}

std::string Answer::write() const {
    if (is_text_) return text_;
    // Invalid UTF-8 in a string becomes the replacement character; the default handler would throw
    // here.
    return value_.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json Answer::value() const {
    if (!is_text_) return value_;
    // Our own writers' text: it parses, unless a writer is broken, and then
    // the caller sees a discarded value rather than an exception.
    return Json::parse(text_, nullptr, /*allow_exceptions=*/false);
}

std::string not_found_text(const std::string& name) { return "Command " + name + " not found"; }

namespace {

// Decodes, runs and replies. A body that throws is a fatal error of this call:
// it is recorded and the page gets an error instead of waiting for ever.
void run_and_reply(const CommandSpec& spec, app::App* app, CommandCall& call) {
    // A placeholder that the body's answer overwrites; it is read only when the guarded run
    // finished.
    Result<Answer> result = err("");
    bool finished = crash::run_guarded([&] {
        Invocation inv(spec.name, call.args, call.raw_body, call.window, app);
        result = spec.body(inv);
    });
    // Replies are sent outside the guard, so a reply handler that throws cannot lead to a second
    // reply from here.
    if (!finished) {
        call.reply(false, Json("Command " + spec.name + " failed unexpectedly"));
        return;
    }
    if (result) {
        call.reply(true, std::move(result).value());
    } else {
        call.reply(false, Json(result.error()));
    }
}

}  // namespace

bool route_command(const CommandTable& table, app::App* app, CommandCall call) {
    const CommandSpec* spec = table.find(call.name);
    if (!spec) return false;
    using Where = Dispatch::Where;
    if (spec->kind == Kind::Sync && spec->dispatch.where == Where::InPlace) {
        run_and_reply(*spec, app, call);
        return true;
    }
    // The task outlives this function, so the call moves to the heap. Shared ownership keeps the
    // task copyable, as std::function requires, and its copies share one call and one reply.
    auto owned = std::make_shared<CommandCall>(std::move(call));
    auto task = [spec, app, owned] { run_and_reply(*spec, app, *owned); };
    // Kind is tested before dispatch. A synchronous in-place command has already returned above,
    // so the last branch takes the off-main-loop ones. True then means the task was posted, not
    // that it has replied.
    if (spec->kind == Kind::Async)
        runtime::post_async(std::move(task));
    else if (spec->dispatch.where == Where::InOrder)
        runtime::post_in_order(spec->dispatch.queue, std::move(task));
    else
        runtime::post_blocking(std::move(task));
    return true;
}

bool trace_command_dispatch(const CommandTable& table, app::App* app, CommandCall call) {
    const bool trace = platform::get_env("DRAVIK_STARTUP_DIAGNOSTICS").has_value();
    // Copied first because the call is moved away before the second trace line. For a posted
    // command that line marks the hand-over, not the end of the body.
    std::string name = call.name;
    if (trace) std::fprintf(stderr, "[native-dispatch] begin %s\n", name.c_str());
    bool found = route_command(table, app, std::move(call));
    if (trace) std::fprintf(stderr, "[native-dispatch] returned %s\n", name.c_str());
    return found;
}

}  // namespace qv::router
