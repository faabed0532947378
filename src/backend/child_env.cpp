/*
 * Builds the environment a backend child starts with. A table holds one function per EnvStep;
 * child_environment copies the table under its lock, then runs the functions in enum order over a
 * copy of our own environment, each deciding by child kind what to add. Steps read settings and
 * credentials when they run, so a changed key reaches the next child, not one already started. The
 * other functions work on a finished list: one expresses it as a difference from a base for
 * sending over standard input, one moves the extra certificate file to a second name.
 */
#include "backend/child_env.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "backend/provider_keys.hpp"
#include "backend/runtime_paths.hpp"
#include "records/website_records.hpp"
#include "settings/bridge_token.hpp"
#include "settings/credential_server.hpp"
#include "settings/credentials.hpp"
#include "settings/skill_credentials.hpp"
#include "settings/store.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"

namespace qv::backend {
namespace {

void bundled_python_step(platform::EnvList& env, ChildKind kind) {
    if (kind == ChildKind::Helper) return;
    if (auto python = bundled_python_path()) platform::env_set(env, "BUNDLED_PYTHON", *python);
}

using settings::Json;

bool is_kind(ChildKind kind, std::initializer_list<ChildKind> kinds) {
    for (auto k : kinds)
        if (k == kind) return true;
    return false;
}

// A failed load and a config that is no object both become a null value, so callers need a single
// is_object test.
Json config_or_none() {
    auto value = settings::load_config_value();
    if (!value || !value->is_object()) return Json();
    return std::move(value).value();
}

std::string config_text(const Json& config, const char* key) {
    if (!config.is_object()) return {};
    auto it = config.find(key);
    return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Both names are set even when the stored secret reads as empty, so a value inherited from our own
// environment does not reach these children.
void cdp_keys_step(platform::EnvList& env, ChildKind kind) {
    if (!is_kind(kind, {ChildKind::OneShot, ChildKind::AgentStream, ChildKind::Bridge})) return;
    platform::env_set(env, "CDP_API_KEY_NAME",
                      settings::read_secret_or_empty(settings::kCdpApiKeyNameEntry));
    platform::env_set(env, "CDP_API_KEY_PRIVATE_KEY",
                      settings::read_secret_or_empty(settings::kCdpApiKeyPrivateKeyEntry));
}

void team_token_step(platform::EnvList& env, ChildKind kind) {
    if (!is_kind(kind, {ChildKind::OneShot, ChildKind::AgentStream, ChildKind::Lane})) return;
    platform::env_set(env, "QV_TEAM_SUPABASE_REFRESH_TOKEN", settings::read_team_refresh_token());
}

void bridge_token_step(platform::EnvList& env, ChildKind) {
    platform::env_set(env, "QV_BRIDGE_ADMIN_TOKEN", settings::process_bridge_admin_token());
}

void credential_server_step(platform::EnvList& env, ChildKind) {
    // Without a listener the child starts without the two variables; its
    // credential reads then fail the way a stopped server's would.
    auto info = settings::credential_server_info();
    if (!info) return;
    platform::env_set(env, "QV_CREDENTIAL_IPC_PORT", std::to_string(info->port));
    platform::env_set(env, "QV_CREDENTIAL_IPC_TOKEN", info->token);
}

void provider_keys_step(platform::EnvList& env, ChildKind) { apply_llm_provider_env(env); }

void skill_credentials_step(platform::EnvList& env, ChildKind kind) {
    std::string business = settings::active_business_id();
    // Lanes get the speech keys and nothing else from this step. A key without a stored value is
    // unset here, whereas the loop for other kinds leaves an inherited value as it is.
    if (kind == ChildKind::Lane) {
        for (auto key : settings::speech_credential_keys()) {
            std::string value = settings::read_skill_credential(key, business);
            if (value.empty())
                platform::env_unset(env, key);
            else
                platform::env_set(env, key, value);
        }
        return;
    }
    const auto& withheld = settings::withheld_credential_keys();
    for (const auto& key : settings::skill_credential_keys()) {
        // Withheld and social keys are passed over: this step neither sets nor removes them.
        if (std::find(withheld.begin(), withheld.end(), key) != withheld.end()) continue;
        if (settings::is_social_credential_key(key)) continue;
        // Names come from settings: never let one replace what the system
        // itself relies on (PATH, NODE_OPTIONS, our own variables).
        if (!settings::is_settable_credential_env_name(key)) continue;
        std::string value = settings::read_skill_credential(key, business);
        if (!value.empty()) platform::env_set(env, key, value);
    }
}

void website_target_step(platform::EnvList& env, ChildKind kind) {
    if (!is_kind(kind, {ChildKind::OneShot, ChildKind::AgentStream, ChildKind::Bridge})) return;
    Json config = config_or_none();
    if (!config.is_object()) return;
    std::string wanted(text::trim(config_text(config, "activeWebsiteTargetId")));
    if (wanted.empty()) return;
    auto targets = config.find("websiteTargets");
    if (targets == config.end() || !targets->is_array() || targets->empty()) return;
    auto active_business = config.find("activeBusinessId");
    // The first target that passes every test wins and ends the step; if none does, the
    // environment stays as it was.
    for (const auto& t : *targets) {
        // An element counts only when it reads as a target; its businessId is
        // outside the record and looked at here.
        auto target = json::decode<records::WebsiteTarget>(t);
        if (!target) continue;
        auto business = t.find("businessId");
        // The end() tests must come before the dereferences. A target without a text businessId is
        // skipped, even when the config names no active business either.
        if (business == t.end() || !business->is_string() || active_business == config.end() ||
            !active_business->is_string() || *business != *active_business)
            continue;
        if (target->id != wanted) continue;
        if (text::trim(target->domain).empty() || text::trim(target->docroot).empty()) continue;
        // Domain and docroot are known to be filled here; host, user and key may be blank, and a
        // blank one leaves that variable untouched.
        for (auto [var, value] : {std::pair<const char*, const std::string*>{"CPANEL_HOST", &target->host},
                                  {"CPANEL_USER", &target->user},
                                  {"CPANEL_DOMAIN", &target->domain},
                                  {"CPANEL_DOCROOT", &target->docroot},
                                  {"CPANEL_SSH_KEY", &target->sshKey}}) {
            if (!text::trim(*value).empty()) platform::env_set(env, var, *value);
        }
        return;
    }
}

void trade_keys_step(platform::EnvList& env, ChildKind kind) {
    if (!is_kind(kind, {ChildKind::OneShot, ChildKind::AgentStream})) return;
    auto path = settings::wallets_path();
    if (!path) return;
    auto text = settings::read_utf8_file(*path);
    // Two layers: the read itself may fail, or succeed without giving a text. Either way there are
    // no wallets to look at.
    if (!text || !*text) return;
    Json wallets = Json::parse(**text, nullptr, false);
    if (wallets.is_discarded() || !wallets.is_array()) return;
    // The first trade wallet with a stored key name is used. For id "7" the entries read are
    // cb_trade_7_name and cb_trade_7_secret; a wallet whose name entry is empty is passed over for
    // the next one.
    for (const auto& w : wallets) {
        if (!w.is_object() || w.value("type", Json()) != "trade") continue;
        auto id = w.find("id");
        if (id == w.end() || !id->is_string()) continue;
        std::string base = "cb_trade_" + id->get<std::string>();
        std::string name = settings::read_secret_or_empty(base + "_name");
        if (name.empty()) continue;
        platform::env_set(env, "CB_TRADE_KEY_NAME", name);
        // Set even when empty, so the new name is never paired with a secret inherited from our
        // own environment.
        platform::env_set(env, "CB_TRADE_KEY_SECRET", settings::read_secret_or_empty(base + "_secret"));
        return;
    }
}

// The enum value is the index, so the steps run in the order of EnvStep, not of these assignments;
// moving an enumerator changes which value wins for a shared name. SkillsWatch has no body here,
// and its slot stays empty until set_env_step fills it.
struct Steps {
    std::mutex mu;
    std::array<EnvStepFn, kEnvStepCount> fns;
    Steps() {
        fns[static_cast<int>(EnvStep::CdpKeys)] = cdp_keys_step;
        fns[static_cast<int>(EnvStep::TeamRefreshToken)] = team_token_step;
        fns[static_cast<int>(EnvStep::BridgeAdminToken)] = bridge_token_step;
        fns[static_cast<int>(EnvStep::CredentialServer)] = credential_server_step;
        fns[static_cast<int>(EnvStep::ProviderKeys)] = provider_keys_step;
        fns[static_cast<int>(EnvStep::BundledPython)] = bundled_python_step;
        fns[static_cast<int>(EnvStep::SkillCredentials)] = skill_credentials_step;
        fns[static_cast<int>(EnvStep::WebsiteTarget)] = website_target_step;
        fns[static_cast<int>(EnvStep::TradeKeys)] = trade_keys_step;
    }
};

Steps& steps() {
    static Steps s;
    return s;
}

}  // namespace

// A child environment already being built works on its own copy of the table and keeps the old
// body.
void set_env_step(EnvStep step, EnvStepFn fn) {
    auto& s = steps();
    std::lock_guard lock(s.mu);
    s.fns[static_cast<int>(step)] = std::move(fn);
}

// Works out what turns `base` into `full`. With base A=1, B=2 and full A=1, C=3, A is left out, C
// goes to "set" and B to "unset"; the JSON is 31 bytes long, so the text starts with 0000000031
// and a newline.
std::string handed_environment(const platform::EnvList& base, const platform::EnvList& full,
                               const std::vector<std::string>* args) {
    Json set = Json::object();
    Json unset = Json::array();
    std::set<std::string_view> seen;
    for (std::string_view entry : full) {
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view name = entry.substr(0, eq), value = entry.substr(eq + 1);
        // When `full` holds a name twice, the first entry counts. The flag variable is left out of
        // both lists, as it concerns only the handing over itself.
        if (name == kHandedEnvFlag || !seen.insert(name).second) continue;
        if (auto was = platform::env_get(base, name); !was || *was != value) set[std::string(name)] = std::string(value);
    }
    for (std::string_view entry : base) {
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view name = entry.substr(0, eq);
        if (name != kHandedEnvFlag && !platform::env_get(full, name)) unset.push_back(std::string(name));
    }
    Json header{{"set", std::move(set)}, {"unset", std::move(unset)}};
    if (args) header["args"] = *args;
    // Without the replace handler, dump would throw on a text that is not UTF-8. The length is
    // taken afterwards, so it counts the bytes really sent, replacements included.
    const std::string body = header.dump(-1, ' ', false, Json::error_handler_t::replace);
    char head[16];
    // Ten digits, the newline and the terminator take 12 of the 16 bytes.
    std::snprintf(head, sizeof head, "%010zu\n", body.size());
    return head + body;
}

platform::EnvList child_environment(ChildKind kind) {
    platform::EnvList env = platform::current_environment();
    // Helpers leave before the steps and before the run id is added.
    if (kind == ChildKind::Helper) return env;
    std::array<EnvStepFn, kEnvStepCount> fns;
    {
        auto& s = steps();
        std::lock_guard lock(s.mu);
        fns = s.fns;
    }
    // Outside the lock: steps read the credential store and settings files.
    // The store is read once for all of them, as it is at this moment.
    settings::CredentialSnapshot keys;
    // An empty slot is skipped, since calling an empty std::function throws.
    for (auto& fn : fns)
        if (fn) fn(env, kind);
    // Set after the steps, so none of them can replace the run id.
    platform::env_set(env, kCoreRunVar, core_run_id());
    return env;
}

void defer_extra_ca(platform::EnvList& env) {
    // Only ever the file named here: one inherited under the second name
    // would add authorities nobody asked for.
    platform::env_unset(env, kDeferredExtraCaVar);
    auto file = platform::env_get(env, kExtraCaVar);
    // With no file named, the second name stays removed and nothing is deferred.
    if (!file || file->empty()) return;
    platform::env_unset(env, kExtraCaVar);
    platform::env_set(env, kDeferredExtraCaVar, *file);
}

const std::string& core_run_id() {
    static const std::string id = [] {
        // Not a secret: it only tells one start from another.
        std::random_device source;
        std::string out;
        // Four draws of eight hex digits give 32 characters; `part` has a ninth byte for the
        // terminator.
        for (int i = 0; i < 4; ++i) {
            char part[9];
            std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(source()));
            out += part;
        }
        return out;
    }();
    return id;
}

}  // namespace qv::backend
