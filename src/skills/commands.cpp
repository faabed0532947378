// The skill commands. The core writes and deletes skill folders itself; the
// list, a single skill and retrieval are the backend's, whose replies are
// read strictly into the skill records. The MCP and memory-health commands
// register from mcp_commands.cpp.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/command.hpp"
#include "app/command_queues.hpp"
#include "backend/child_env.hpp"
#include "backend/reply_records.hpp"
#include "backend/staging.hpp"
#include "backend/typed_envelope.hpp"
#include "platform/durable_file.hpp"
#include "platform/folder_watch.hpp"
#include "platform/process_info.hpp"
#include "platform/user_dirs.hpp"
#include "plugins/skill_files.hpp"
#include "skills/skills.hpp"
#include "util/owner_only.hpp"
#include "util/unicode.hpp"

namespace qv::skills {
using namespace router;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoHome = "Cannot determine home directory";

Result<fs::path> skills_root() {
    auto home = platform::profile_dir();
    if (!home) return err(std::string(kNoHome));
    return *home / ".dravik" / "skills";
}

Result<fs::path> skill_dir(const std::string& name) {
    QV_TRY_ASSIGN(auto root, skills_root());
    return root / fs::path(name);
}

// The backend's answer read by the skill reply rule: the data decides, any
// unreadable reply is "Failed to parse response: " and the reader's words.
template <class D>
Result<D> skill_reply(const std::string& operation, const std::vector<std::string>& args) {
    QV_TRY_ASSIGN(std::string reply, backend::run_node_api_staged(operation, args));
    return backend::data_reply<D>(operation, reply);
}

std::vector<std::string> with_workspace(std::vector<std::string> args,
                                        const std::optional<std::string>& workspace) {
    if (workspace) args.push_back(*workspace);
    return args;
}

Result<void> save_skill(const std::string& name, const std::string& content) {
    if (!is_valid_skill_name(name))
        return err(
            "Skill name must be non-empty and contain only letters, numbers, hyphens, or "
            "underscores.");
    QV_TRY_ASSIGN(auto dir, skill_dir(name));
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Something other than a folder under the name is no place for the document.
    std::error_code kind_ec;
    if (!ec && !fs::is_directory(dir, kind_ec))
        ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return err("Failed to create skill directory: " + ec.message());
    if (auto w = plugins::replace_skill_file(dir, "SKILL.md", content); !w)
        return err("Failed to write SKILL.md: " + w.error());
    return {};
}

Result<void> delete_skill(const std::string& name) {
    if (!is_valid_skill_name(name)) return err("Invalid skill name.");
    QV_TRY_ASSIGN(auto dir, skill_dir(name));
    std::error_code ec;
    // The entry itself: a link under the name is removed, never followed.
    auto st = fs::symlink_status(dir, ec);
    if (ec || !fs::exists(st)) return err("Skill not found.");
    if (!fs::is_directory(st) && !fs::is_symlink(st))
        return err("Failed to delete skill: " +
                   std::make_error_code(std::errc::not_a_directory).message());
    fs::remove_all(dir, ec);
    if (ec) return err("Failed to delete skill: " + ec.message());
    return {};
}

}  // namespace

bool is_valid_skill_name(std::string_view name) {
    if (name.empty()) return false;
    for (size_t i = 0; i < name.size();) {
        char32_t c = unicode::next_code_point(name, i);
        if (c == U'-' || c == U'_') continue;
        if (c == unicode::kNotACodePoint || !unicode::is_letter_or_digit(c)) return false;
    }
    return true;
}

namespace {

// A one-shot run that retrieves skills would otherwise look at every skill
// document to learn whether any changed since the last run; the watch of the
// user's skills folder tells it, and while its token stands the run trusts
// what it stored. Lanes and the bridge outlive a token, so they get none.
void skills_watch_step(platform::EnvList& env, backend::ChildKind kind) {
    if (kind != backend::ChildKind::OneShot && kind != backend::ChildKind::AgentStream) return;
    auto root = skills_root();
    if (!root) return;
    const fs::path& dir = *root;
    static std::mutex mu;
    static std::unique_ptr<platform::FolderWatch> watch;
    static fs::path watched;
    std::optional<std::string> token;
    {
        std::lock_guard lock(mu);
        // The profile folder can move (tests do that): a watch vouches for its own folder only.
        if (!watch || watched != dir) {
            watch = std::make_unique<platform::FolderWatch>(dir);
            watched = dir;
        }
        token = watch->token();
    }
    if (!token) return;
    platform::env_set(env, "QV_SKILLS_WATCH_DIR", dir.string());
    platform::env_set(env, "QV_SKILLS_WATCH", *token);
}

}  // namespace

void register_commands(CommandTable& t) {
    backend::set_env_step(backend::EnvStep::SkillsWatch, skills_watch_step);
    t.add("save_skill", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto name, inv.arg<std::string>("name"));
        QV_TRY_ASSIGN(auto content, inv.arg<std::string>("content"));
        return as_null(save_skill(name, content));
    });
    t.add("delete_skill", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto name, inv.arg<std::string>("name"));
        return as_null(delete_skill(name));
    });
    t.add("list_skills", Kind::Sync, [](Invocation& inv) -> Result<Answer> {
        QV_TRY_ASSIGN(auto workspace, inv.opt_path("workspaceDir"));
        QV_TRY_ASSIGN(auto list, skill_reply<std::vector<backend::SkillSummary>>(
                                     "list-skills", with_workspace({}, workspace)));
        return record_reply(list);
    });
    t.add("get_skill", Kind::Sync, [](Invocation& inv) -> Result<Answer> {
        QV_TRY_ASSIGN(auto name, inv.arg<std::string>("name"));
        QV_TRY_ASSIGN(auto workspace, inv.opt_path("workspaceDir"));
        QV_TRY_ASSIGN(auto detail, skill_reply<backend::SkillDetail>(
                                       "get-skill", with_workspace({name}, workspace)));
        return record_reply(detail);
    });
    t.add("skill_rag_init", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto workspace, inv.opt_path("workspaceDir"));
        return skill_reply<Json>("skill-rag-init", with_workspace({}, workspace));
    });
    t.add("skill_rag_query", Kind::Sync, [](Invocation& inv) -> Result<Answer> {
        QV_TRY_ASSIGN(auto message, inv.arg<std::string>("userMessage"));
        QV_TRY_ASSIGN(auto workspace, inv.opt_path("workspaceDir"));
        // A message above 2000 bytes travels in a staging file: one argument
        // of 128 KiB or more would not even start the backend.
        QV_TRY_ASSIGN(auto result, skill_reply<backend::SkillRagQueryResult>(
                                       "skill-rag-query", with_workspace({message}, workspace)));
        return record_reply(result);
    });
    // Most wait for a backend run: off the window's loop, in call order.
    t.set_dispatch({"save_skill", "delete_skill", "list_skills", "get_skill", "skill_rag_init",
                    "skill_rag_query"},
                   router::queues::skills());
    register_mcp_commands(t);
}

}  // namespace qv::skills
