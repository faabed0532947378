#pragma once
// The command framework, the floor every feature module stands on. A module
// may use what src/app/ offers and nothing from src/main/ (the program's
// entry and start-up, which knows every module):
//   app.hpp        the application handle, managed states, events, main-thread work
//   command.hpp    the command table, the kinds and the invocation (this file)
//   router.hpp     routing a named call, for tests and tools
//   runtime.hpp    the async and blocking pools
//   fatal.hpp      fatal errors and guarded work
//   lifecycle_log.hpp, resources.hpp, shutdown.hpp
//                  the lifecycle log, the resource folder, the exit flag and stops
//
// A module registers its page commands in its own register_commands, which
// src/main/modules.cpp calls once:
//
//   void register_commands(CommandTable& t) {
//       t.add("list_topics", Kind::Sync, [](Invocation& inv) -> Result<Json> {
//           QV_TRY_ASSIGN(auto project_id, inv.arg<std::string>("projectId"));
//           ...
//       });
//   }
//
// A body reads its page arguments first, in declaration order, before it does
// anything else: the first argument that fails to decode rejects the call.
// An argument that names a file or folder, or one part of such a name, is
// read with path(), opt_path() or paths().
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "util/json_decode.hpp"
#include "util/json_encode.hpp"
#include "util/result.hpp"

namespace qv::router {

using Json = nlohmann::json;

enum class Kind { Sync, Async };

class Invocation {
public:
    Invocation(std::string_view command, const Json& args, bool raw_body, std::string window,
               app::App* app)
        : command_(command), args_(args), raw_(raw_body), window_(std::move(window)), app_(app) {}

    const std::string& command() const { return command_; }
    const std::string& window() const { return window_; }
    app::App& app() { return *app_; }
    bool has_app() const { return app_ != nullptr; }
    template <class T>
    T& state() {
        return app_->state<T>();
    }

    // A required page argument.
    template <class T>
    Result<T> arg(std::string_view key) const {
        const Json* v = nullptr;
        if (auto e = lookup(key, /*required=*/true, v); !e.empty()) return err(std::move(e));
        auto r = json::decode<T>(*v);
        if (!r) return err(rejection(key, r.error()));
        return r;
    }

    // An optional page argument: absent or null gives none.
    template <class T>
    Result<std::optional<T>> opt(std::string_view key) const {
        const Json* v = nullptr;
        if (auto e = lookup(key, /*required=*/false, v); !e.empty()) return err(std::move(e));
        if (!v || v->is_null()) return std::optional<T>{};
        auto r = json::decode<T>(*v);
        if (!r) return err(rejection(key, r.error()));
        return std::optional<T>(std::move(r).value());
    }

    // A page argument that names a file or folder, or one part of one. The
    // system reads a name only up to a NUL, so one inside would quietly
    // shorten what every later check and open sees: refused first.
    Result<std::string> path(std::string_view key) const;
    Result<std::optional<std::string>> opt_path(std::string_view key) const;
    Result<std::vector<std::string>> paths(std::string_view key) const;

    // The whole arguments value, for commands that read it themselves.
    const Json& raw_args() const { return args_; }

    std::string rejection(std::string_view key, std::string_view reason) const;

private:
    // Empty on success; `out` stays null when an optional key is absent.
    std::string lookup(std::string_view key, bool required, const Json*& out) const;

    std::string command_;
    const Json& args_;
    bool raw_;
    std::string window_;
    app::App* app_;
};

// What a command answers: a generic value, written with its object keys in
// byte order, or the JSON text a typed record's own writer produced, which
// reaches the page unchanged so the record keeps its declared member order
// and its number forms (an f32 as "1.1"). A body may return either; one that
// returns Result<Json> answers a generic value.
class Answer {
public:
    Answer(Json value) : value_(std::move(value)) {}
    // Pre-written JSON text, passed on byte for byte.
    static Answer text(std::string json_text);

    bool is_text() const { return is_text_; }
    // The JSON text the page receives.
    std::string write() const;
    // As a generic value (a record's text parsed: its keys then sort).
    Json value() const;
    operator Json() const { return value(); }

private:
    Answer() = default;
    Json value_;
    std::string text_;
    bool is_text_ = false;
};

// A typed record answered in its own writer's form.
template <class T>
Answer record_reply(const T& record) {
    return Answer::text(json::to_json_text(record));
}

// A typed record in its writer's form, or the failure that stood in its way.
template <class T>
Result<Answer> record_result(Result<T> r) {
    if (!r) return std::move(r).take_error();
    return record_reply(*r);
}

using Body = std::function<Result<Answer>(Invocation&)>;

// Where the router runs a synchronous body. The window's loop runs it at
// once, unless it may wait on a process, a socket or a disk of unknown speed:
// such a body runs on the blocking pool, so the loop never stalls, and still
// answers exactly once with the same value, as any call does.
//   off_main_loop()  any number at once (reads that wait on a remote service)
//   in_order(queue)  one at a time in the order the page called them, with
//                    the other commands of the queue: the commands of one
//                    state (the Team store, the chat store) keep the order
//                    they had on the loop, while other queues and the loop
//                    go on.
struct Dispatch {
    enum class Where { InPlace, OffMainLoop, InOrder };
    Where where = Where::InPlace;
    std::string queue;  // InOrder only

    static Dispatch in_place() { return {}; }
    static Dispatch off_main_loop() { return {Where::OffMainLoop, {}}; }
    static Dispatch in_order(std::string queue) { return {Where::InOrder, std::move(queue)}; }
};

struct CommandSpec {
    std::string name;
    Kind kind;
    Body body;
    Dispatch dispatch;
};

// The page's vocabulary. Filled once at start-up by the modules, read-only after.
class CommandTable {
public:
    void add(std::string name, Kind kind, Body body, Dispatch dispatch = Dispatch::in_place());
    // Gives registered synchronous commands their dispatch, so a module says
    // in one place which of its commands wait. Any other name is a fatal
    // error, as a command registered twice is.
    void set_dispatch(std::initializer_list<std::string_view> names, const Dispatch& dispatch);
    const CommandSpec* find(std::string_view name) const;
    std::vector<std::string> names() const;
    size_t size() const { return commands_.size(); }

private:
    std::vector<CommandSpec> commands_;
};

// The one refusal of a path holding a NUL, naming the argument (or member)
// it came in: "The path in `imagePaths` holds a NUL character".
Result<void> check_path_text(std::string_view key, std::string_view text);

// A command that answers nothing: null on success, else its error.
inline Result<Json> as_null(Result<void> r) {
    if (!r) return std::move(r).take_error();
    return Json(nullptr);
}

// The table of this program, assembled from every module's register_commands.
const CommandTable& command_table();

}  // namespace qv::router
