// The agent roster, dispatch, reference-file, avatar and chat-session
// commands. The roster, dispatch history and reference folder live in the
// backend: each command hands one operation to it and turns the reply's
// `data` into its answer. Only images, avatars and the session files on disk
// are read here.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "app/command_queues.hpp"
#include "app/runtime.hpp"
#include "backend/envelope.hpp"
#include "backend/runner.hpp"
#include "backend/staging.hpp"
#include "dialogs/dialogs.hpp"
#include "platform/opener.hpp"
#include "records/agent_records.hpp"
#include "roster/dispatch_text.hpp"
#include "roster/images.hpp"
#include "roster/sessions.hpp"
#include "util/json_record.hpp"

namespace qv::roster {

using router::Invocation;
using router::Json;
using router::Kind;

namespace {

// One backend call. Page texts go through the general staging, so a long one
// never meets the command-line limit and none can pose as a file reference;
// texts this module staged itself are passed as they are.
class Call {
  public:
    // The operation name goes first and as it is; what `text` and `prestaged` add follows in call
    // order.
    explicit Call(std::string operation) { args_.push_back(std::move(operation)); }
    // Pushes one argument per call, even for an empty text, so the arguments after it keep their
    // positions.
    Call& text(std::string_view t) {
        args_.push_back(staged_.add(t));
        return *this;
    }
    // For an argument that is already in its final form, such as `DispatchText::argument()`. The
    // object that owns the staging file must outlive `run`.
    Call& prestaged(std::string t) {
        args_.push_back(std::move(t));
        return *this;
    }
    // The reply's `data` (null when missing) after the loose reading.
    Result<Json> run() const {
        QV_TRY_ASSIGN(std::string reply, backend::run_node_api(args_));
        return backend::parse_reply_text(reply);
    }

  private:
    // A member rather than a local of `text`, so what it staged lasts as long as the call object,
    // past the end of `run`.
    backend::StagedArguments staged_;
    std::vector<std::string> args_;
};

// The page gets the record as its writer writes it, members in declared order.
template <class T>
Result<router::Answer> decoded(const Json& data, std::string_view prefix) {
    // Decoding also checks the reply's shape: data that does not fit T becomes an error with the
    // caller's prefix in front.
    auto r = json::decode<T>(data);
    if (!r) return err(std::string(prefix) + r.error());
    return router::record_reply(*r);
}

// An absent value gives empty text and a present one gives its JSON text, which is never empty, so
// the two stay distinct on the backend's side.
template <class T>
std::string json_text_or_empty(const std::optional<T>& v) {
    return v ? json::to_json_text(*v) : std::string();
}

std::string text_or_empty(const std::optional<std::string>& v) {
    return v.value_or(std::string());
}

// Lenient on purpose of the answer's type: data that is no object, a missing key and a value that
// is no string all give an empty string, not an error or null.
Json text_member(const Json& data, const char* key) {
    if (data.is_object()) {
        auto it = data.find(key);
        if (it != data.end() && it->is_string()) return *it;
    }
    return "";
}

// Passes a string through and turns any other value, null included, into an empty string, so
// callers can rely on the result being a string.
Json text_or_empty_value(const Json& data) {
    return data.is_string() ? data : Json("");
}

// The answer stays the agent's text; an action the agent left waiting for
// the person goes to the page beside it, as an event, so the page can offer
// Approve and Decline where the answer shows.
Result<Json> dispatch(Invocation& inv, const char* operation, const char* label,
                      const std::string& agent_id, const std::string& task) {
    // Must stay in scope until `run` returns: its destructor removes the staging file that the
    // argument may point to.
    DispatchText staged(task, label);
    QV_TRY_ASSIGN(Json data, Call(operation).text(agent_id).prestaged(staged.argument()).run());
    // Events need an app to go to; without one, both checks are skipped and the message is still
    // answered.
    if (data.is_object() && inv.has_app()) {
        auto waiting = data.find("needsConfirmation");
        if (waiting != data.end() && waiting->is_object()) {
            Json event = {{"agentId", agent_id}, {"confirmation", *waiting}};
            // The dispatch id is optional: when it is missing or not a string, the event goes out
            // without that member.
            if (auto id = data.find("dispatchId"); id != data.end() && id->is_string())
                event["dispatchId"] = *id;
            inv.app().emit("agent-dispatch-confirmation", event);
        }
        // Tools the model asked for that the agent may not use: the page says so.
        auto refused = data.find("refusedTools");
        // An empty list counts as nothing refused and sends no event. A reply may carry both
        // members, in which case the confirmation event goes out first.
        if (refused != data.end() && refused->is_array() && !refused->empty()) {
            Json event = {{"agentId", agent_id}, {"tools", *refused}};
            if (auto id = data.find("dispatchId"); id != data.end() && id->is_string())
                event["dispatchId"] = *id;
            inv.app().emit("agent-dispatch-refused", event);
        }
    }
    // The events have been emitted by the time this answer is returned. A reply without a text
    // `message` answers with an empty string.
    return text_member(data, "message");
}

Result<Json> reference_folder() {
    QV_TRY_ASSIGN(Json data, Call("reference-files-folder").run());
    return text_or_empty_value(data);
}

// Reads `filename` and checks it before a backend call is made, so the read, delete and write
// commands refuse the same names. "notes.txt" passes, while "a/b.txt" and "notes..txt" do not,
// because ".." is refused anywhere in the name.
Result<std::string> checked_reference_name(const Invocation& inv) {
    QV_TRY_ASSIGN(auto name, inv.arg<std::string>("filename"));
    QV_TRY(check_file_name(name, "reference file name"));
    return name;
}

platform::FileDialogSpec avatar_dialog() {
    platform::FileDialogSpec spec;
    spec.kind = platform::FileDialogKind::OpenFile;
    spec.title = "Choose avatar image";
    spec.filters = {{"Images", {"jpg", "jpeg", "png", "webp", "gif", "bmp"}}};
    return spec;
}

void register_roster(router::CommandTable& t) {
    t.add("agent_list", Kind::Async, [](Invocation&) -> Result<router::Answer> {
        // There are no arguments to stage, so this goes around `Call`: the backend call runs
        // inside `await_blocking`, and its reply is parsed afterwards by the same reader that
        // `Call::run` uses.
        QV_TRY_ASSIGN(std::string reply, runtime::await_blocking("Agent read failed: ", [] {
                          return backend::run_node_api({"agent-list"});
                      }));
        QV_TRY_ASSIGN(Json data, backend::parse_reply_text(reply));
        return decoded<std::vector<records::AgentRecord>>(data, "Failed to deserialize agents: ");
    });

    t.add("agent_create", Kind::Async, [](Invocation& inv) -> Result<router::Answer> {
        QV_TRY_ASSIGN(auto req, inv.arg<records::CreateAgentRequest>("request"));
        // Declared outside the argument chain so that a staged avatar file still exists when
        // `call.run()` hands its path to the backend.
        DispatchText avatar(text_or_empty(req.avatarUrl), "avatar_create");
        Call call("agent-create");
        // Arguments are positional: name, model, persona, tools, role, provider, avatar, gender,
        // voice, title, preset. Optional ones that are absent go as empty text and are not
        // dropped, or every later one would shift by a place.
        call.text(req.name)
            .text(req.model)
            .text(req.persona)
            .text(json_text_or_empty(req.allowedTools));
        call.text(text_or_empty(req.role))
            .text(text_or_empty(req.provider))
            .prestaged(avatar.argument());
        call.text(text_or_empty(req.gender))
            .text(text_or_empty(req.voice))
            .text(text_or_empty(req.title));
        // False and absent look the same to the backend: both send empty text, and only true sends
        // "true".
        call.text(req.preset.value_or(false) ? "true" : "");
        QV_TRY_ASSIGN(Json data, call.run());
        return decoded<records::AgentRecord>(data, "Failed to deserialize agent: ");
    });

    t.add("agent_update", Kind::Async, [](Invocation& inv) -> Result<router::Answer> {
        QV_TRY_ASSIGN(auto req, inv.arg<records::UpdateAgentRequest>("request"));
        DispatchText avatar(text_or_empty(req.avatarUrl), "avatar_update");
        // This operation has its own order, so lines cannot be copied over from `agent_create`:
        // the provider is third here and sixth there, and the name comes tenth instead of first.
        Call call("agent-update");
        call.text(req.id).text(text_or_empty(req.model)).text(text_or_empty(req.provider));
        call.text(text_or_empty(req.persona)).text(json_text_or_empty(req.allowedTools));
        call.prestaged(avatar.argument())
            .text(text_or_empty(req.gender))
            .text(text_or_empty(req.voice));
        // `text_or_empty` makes an absent text and one given as "" the same argument, so the
        // backend cannot tell them apart from this call.
        call.text(text_or_empty(req.title)).text(text_or_empty(req.name));
        // Unlike the plain texts, the JSON members keep the difference between absent (empty text)
        // and present but empty (JSON text).
        call.text(json_text_or_empty(req.referenceFiles));
        call.text(req.heygenAvatarVariants ? json::to_json_text(*req.heygenAvatarVariants)
                                           : std::string());
        QV_TRY_ASSIGN(Json data, call.run());
        return decoded<records::AgentRecord>(data, "Failed to deserialize agent: ");
    });

    t.add("agent_delete", Kind::Async, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto id, inv.arg<std::string>("id"));
        // The reply's data is dropped; just a failure matters, and it leaves the command here
        // before the null answer.
        QV_TRY(Call("agent-delete").text(id).run());
        return Json(nullptr);
    });

    t.add("agent_history", Kind::Async, [](Invocation& inv) -> Result<router::Answer> {
        QV_TRY_ASSIGN(auto agent_id, inv.arg<std::string>("agentId"));
        // The reply is read into history records before it is answered, so one entry that does not
        // decode fails the whole command.
        QV_TRY_ASSIGN(Json data, Call("agent-history").text(agent_id).run());
        return decoded<std::vector<records::DispatchHistoryEntry>>(
            data, "Failed to deserialize history: ");
    });

    t.add("agent_set_heygen", Kind::Async, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto id, inv.arg<std::string>("id"));
        QV_TRY_ASSIGN(auto avatar_id, inv.arg<std::string>("avatarId"));
        QV_TRY_ASSIGN(auto voice_id, inv.arg<std::string>("voiceId"));
        // Hands back the reply's data as it came, with no decoding into a record, so its shape is
        // whatever the backend sent.
        return Call("agent-set-heygen").text(id).text(avatar_id).text(voice_id).run();
    });

    t.add("agent_clear_history", Kind::Async, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto agent_id, inv.arg<std::string>("agentId"));
        // As with `agent_delete`, success answers null and the reply's data is not looked at.
        QV_TRY(Call("agent-clear-history").text(agent_id).run());
        return Json(nullptr);
    });

    t.add("agents_write_local", Kind::Async, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto business_id, inv.arg<std::string>("businessId"));
        // Taken as raw JSON and written out again without being decoded into agent records, so
        // members unknown to this program pass through.
        QV_TRY_ASSIGN(Json agents, inv.arg<Json>("agents"));
        const std::string payload = json::to_json_text(agents);
        // The backend reads file references only from the private staging
        // folder, so the payload is stashed there rather than in the temp folder.
        auto stash = StashFile::write(payload, "agents_mirror");
        if (!stash) return err("Failed to stash payload: " + stash.error());
        // `stash` holds the file until the handler returns, so it is still there while the backend
        // runs and is removed on success and failure alike. The payload travels as a file even
        // when it is short, unlike a `DispatchText`.
        QV_TRY_ASSIGN(
            Json data,
            Call("agents-write-local").text(business_id).prestaged((*stash)->argument()).run());
        if (data.is_object()) {
            auto count = data.find("count");
            // Answered only when it is a non-negative integer. A missing, negative or fractional
            // count falls through to 0, so 0 can also mean that the reply gave no usable number.
            if (count != data.end() && count->is_number_unsigned()) return *count;
        }
        return Json(0);
    });
}

void register_dispatch(router::CommandTable& t) {
    t.add("agent_dispatch", Kind::Async, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto agent_id, inv.arg<std::string>("agentId"));
        QV_TRY_ASSIGN(auto task, inv.arg<std::string>("task"));
        // The plain and the structured command share `dispatch`; they differ in the backend
        // operation and in the label that names the staging file.
        return dispatch(inv, "agent-dispatch", "agent_dispatch_task", agent_id, task);
    });
    t.add("agent_dispatch_structured", Kind::Async, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto agent_id, inv.arg<std::string>("agentId"));
        QV_TRY_ASSIGN(auto task, inv.arg<std::string>("task"));
        return dispatch(inv, "agent-dispatch-structured", "agent_dispatch_structured_task",
                        agent_id, task);
    });
    t.add("agent_dispatch_structured_with_images", Kind::Async,
          [](Invocation& inv) -> Result<Json> {
              QV_TRY_ASSIGN(auto agent_id, inv.arg<std::string>("agentId"));
              QV_TRY_ASSIGN(auto task, inv.arg<std::string>("task"));
              QV_TRY_ASSIGN(auto paths, inv.paths("imagePaths"));
              // The pictures travel inside the task text, which is why this command uses the same
              // backend operation as the one without images. Their count, types and sizes are
              // checked here, so a bad picture ends the command before the agent is called. With
              // pictures the text soon passes 8000 bytes, and `dispatch` then sends it as a file.
              QV_TRY_ASSIGN(std::string full, task_with_reference_images(std::move(task), paths));
              return dispatch(inv, "agent-dispatch-structured", "agent_dispatch_structured_task",
                              agent_id, full);
          });
}

void register_reference_files(router::CommandTable& t) {
    t.add("reference_files_folder", Kind::Async,
          [](Invocation&) -> Result<Json> { return reference_folder(); });

    t.add("reference_files_open_folder", Kind::Async, [](Invocation&) -> Result<Json> {
        QV_TRY_ASSIGN(Json folder, reference_folder());
        // `get` cannot meet another type here, since `reference_folder` turns any value that is
        // not a string into an empty one. The folder is asked for on each call and not remembered.
        if (auto opened = platform::open_path(folder.get<std::string>()); !opened)
            return err("Failed to open folder: " + opened.error());
        return Json(nullptr);
    });

    t.add("reference_files_list", Kind::Async, [](Invocation&) -> Result<router::Answer> {
        QV_TRY_ASSIGN(Json data, Call("reference-files-list").run());
        return decoded<std::vector<records::ReferenceFileInfo>>(
            data, "Failed to deserialize reference files: ");
    });

    t.add("reference_files_read", Kind::Async, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto name, checked_reference_name(inv));
        QV_TRY_ASSIGN(Json data, Call("reference-files-read").text(name).run());
        // An empty file and a reply without text give the same answer, an empty string.
        return text_or_empty_value(data);
    });

    t.add("reference_files_delete", Kind::Async, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto name, checked_reference_name(inv));
        QV_TRY_ASSIGN(Json data, Call("reference-files-delete").text(name).run());
        // Compares with the boolean true itself: null, 1 or "true" in the reply all answer false,
        // so the page gets a real boolean whatever came back.
        return Json(data == Json(true));
    });

    t.add("reference_files_write", Kind::Async, [](Invocation& inv) -> Result<router::Answer> {
        QV_TRY_ASSIGN(auto name, checked_reference_name(inv));
        QV_TRY_ASSIGN(auto content, inv.arg<std::string>("content"));
        // The content may be far longer than a command line takes, so it is staged under its own
        // label; the object has to live until the call below has returned.
        DispatchText staged(content, "ref_write");
        QV_TRY_ASSIGN(Json data,
                      Call("reference-files-write").text(name).prestaged(staged.argument()).run());
        return decoded<records::ReferenceFileInfo>(data,
                                                   "Failed to deserialize reference file info: ");
    });

    t.add("pick_avatar_image", Kind::Async, [](Invocation&) -> Result<Json> {
        auto chosen = dialogs::run_dialog(avatar_dialog());
        // No file chosen is an ordinary outcome: the page gets null, while a file that cannot be
        // read or is over the size limit gives an error.
        if (!chosen) return Json(nullptr);
        QV_TRY_ASSIGN(std::string url, avatar_data_url(*chosen));
        return Json(std::move(url));
    });
}

void register_sessions(router::CommandTable& t) {
    t.add("list_sessions", Kind::Sync, [](Invocation&) -> Result<Json> { return list_sessions(); });
    t.add("read_session", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto project_id, inv.arg<std::string>("projectId"));
        QV_TRY_ASSIGN(auto topic_id, inv.arg<std::string>("topicId"));
        QV_TRY_ASSIGN(auto session_id, inv.arg<std::string>("sessionId"));
        // The three ids are passed on unchecked by this handler; `read_session` tests each one
        // before it builds a path.
        return read_session(project_id, topic_id, session_id);
    });
    t.add("clear_chat_history", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto project_id, inv.arg<std::string>("projectId"));
        QV_TRY_ASSIGN(auto topic_id, inv.arg<std::string>("topicId"));
        return clear_chat_history(project_id, topic_id);
    });
    // In order with the chat store's other commands.
    t.set_dispatch({"list_sessions", "read_session", "clear_chat_history"},
                   router::queues::chat_store());
}

}  // namespace

// Adds the four groups to one table. Within `register_sessions` the commands are added first and
// then assigned to the chat store's queue by name, so a renamed command must be changed in both
// places.
void register_commands(router::CommandTable& t) {
    register_roster(t);
    register_dispatch(t);
    register_reference_files(t);
    register_sessions(t);
}

}  // namespace qv::roster
