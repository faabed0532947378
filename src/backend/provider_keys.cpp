/*
 * Puts model-provider keys into a child's environment and turns OAuth credentials into short-lived
 * keys. Each configured provider's stored key is tried first, then fetch_oauth_api_key, which goes
 * through the cache, the account hooks, a private credentials file, the Node helper and the
 * commit. The hooks must be installed beforehand with set_oauth_account_hooks, since without them
 * only keys already cached are found. They are shared between threads behind g_hooks_mu.
 */
#include "backend/provider_keys.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "backend/node_helper.hpp"
#include "backend/staging.hpp"
#include "platform/private_files.hpp"
#include "platform/process_info.hpp"
#include "settings/credentials.hpp"
#include "settings/provider_env.hpp"
#include "settings/store.hpp"

namespace qv::backend {
using settings::provider_env_var;
using settings::read_provider_key;
using settings::read_secret_or_empty;
using settings::kApiKeyEntry;
using settings::load_config_value;
using Json = nlohmann::json;

namespace {

constexpr std::chrono::milliseconds kKeyLifetime{300'000};
constexpr std::chrono::milliseconds kFailureLifetime{60'000};
// One hung helper must not stall every launch that needs a key.
constexpr std::chrono::seconds kHelperTimeLimit{20};

std::mutex g_hooks_mu;
OAuthAccountHooks g_hooks;

std::int64_t now_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? 0 : ms;
}

// Keeps file names apart when two calls of this process fall in the same millisecond.
std::atomic<std::uint64_t> g_stage_counter{0};

}  // namespace

// The credentials go to the helper in a private file, never on its command
// line, where every local user could read them.
Result<std::filesystem::path> stage_oauth_credentials(std::string_view text) {
    auto dir = backend::staging_dir();
    if (!dir) return err("Failed to stage account credentials");
    auto file = *dir / ("dravik-oauth-" + std::to_string(platform::current_pid()) + "-" +
                        std::to_string(now_ms()) + "-" + std::to_string(g_stage_counter.fetch_add(1)) +
                        ".json");
    if (!platform::create_private_file(file, text)) return err("Failed to stage account credentials");
    return file;
}

void set_oauth_account_hooks(OAuthAccountHooks hooks) {
    std::lock_guard lock(g_hooks_mu);
    g_hooks = std::move(hooks);
}

std::optional<std::string> fetch_oauth_api_key(std::string_view provider) {
    if (auto cached = settings::cached_oauth_api_key(provider)) {
        // An empty cached key records a recent failure, so the helper is not run again while that
        // entry lasts.
        if (cached->empty()) return std::nullopt;
        return cached;
    }
    OAuthAccountHooks hooks;
    {
        // Copied so that the lock is not held through the helper run, which may take 20 seconds,
        // and so that read and commit come from the same set.
        std::lock_guard lock(g_hooks_mu);
        hooks = g_hooks;
    }
    if (!hooks.read) return std::nullopt;
    auto connection = hooks.read(provider);
    if (!connection || connection->credentials.empty()) return std::nullopt;

    auto staged = stage_oauth_credentials(connection->credentials);
    if (!staged) return std::nullopt;
    auto answer = backend::run_node_helper(
        {"oauth-get-api-key", std::string(provider), "@qvmsg:" + staged->string()},
        platform::deadline_after(kHelperTimeLimit));
    // Removed before the answer is examined, so no early return below skips it; a failed removal
    // is ignored.
    std::error_code ec;
    std::filesystem::remove(*staged, ec);

    Json reply;
    if (answer) reply = Json::parse(*answer, nullptr, false);
    // Only the JSON value true counts as success: a missing member becomes null and fails, as does
    // the string "true". The object check must come first, because value() throws on other types.
    if (!answer || reply.is_discarded() || !reply.is_object() || reply.value("success", Json()) != true) {
        settings::cache_oauth_api_key(provider, {}, kFailureLifetime);
        return std::nullopt;
    }
    Json data = reply.value("data", Json::object());
    // Data of another type counts as empty, which keeps the old credentials and ends as a failure
    // for want of a key.
    if (!data.is_object()) data = Json::object();
    std::string renewed = data.contains("newCredentials") ? data["newCredentials"].dump()
                                                           : connection->credentials;
    // Called even when nothing was renewed, because a refusal means the connection changed
    // meanwhile and the key must not be used. Nothing is cached then, so the next call starts
    // over.
    if (!hooks.commit || !hooks.commit(provider, *connection, renewed)) return std::nullopt;
    std::string key;
    if (auto it = data.find("apiKey"); it != data.end() && it->is_string()) key = it->get<std::string>();
    if (key.empty()) {
        settings::cache_oauth_api_key(provider, {}, kFailureLifetime);
        return std::nullopt;
    }
    settings::cache_oauth_api_key(provider, key, kKeyLifetime);
    return key;
}

void apply_llm_provider_env(platform::EnvList& env) {
    std::string older = read_secret_or_empty(kApiKeyEntry);
    Json config = Json::object();
    // A config that cannot be loaded, or is no object, leaves the default provider and no
    // candidates.
    if (auto value = load_config_value(); value && value->is_object()) config = std::move(value).value();
    std::string llm_provider = "anthropic";
    if (auto it = config.find("llmProvider"); it != config.end() && it->is_string())
        llm_provider = it->get<std::string>();
    std::set<std::string> candidates;
    for (const char* list : {"providerKeys", "oauthProviders"}) {
        auto it = config.find(list);
        if (it == config.end() || !it->is_array()) continue;
        for (const auto& e : *it)
            if (e.is_string()) candidates.insert(e.get<std::string>());
    }
    std::set<std::string_view> set_vars;
    for (const auto& provider : candidates) {
        std::string key = read_provider_key(provider);
        if (key.empty()) key = fetch_oauth_api_key(provider).value_or("");
        auto var = provider_env_var(provider);
        if (!key.empty() && var) {
            platform::env_set(env, *var, key);
            set_vars.insert(*var);
        }
    }
    auto var = provider_env_var(llm_provider);
    if (older.empty() || !var) return;
    // A key the loop found for the same variable wins over the older one here.
    if (!set_vars.count(*var)) platform::env_set(env, *var, older);
    if (llm_provider == "google") platform::env_set(env, "GEMINI_API_KEY", older);
}

}  // namespace qv::backend
