/*
 * Maps provider names to the environment variables that carry their keys, and holds a process-wide
 * cache of keys with an expiry time. The table is fixed at compile time and needs no lock, while
 * each cache function takes the same mutex. Lookups hand out copies of cached keys, so a caller's
 * key stays valid after the entry is replaced or dropped.
 */
#include "settings/provider_env.hpp"

#include <array>
#include <map>
#include <mutex>
#include <utility>

namespace qv::settings {
namespace {

// The size must match the number of entries. Too small does not compile; too large leaves empty
// pairs at the end, and an empty provider name would then match one.
constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kProviderVars = {{
    {"anthropic", "ANTHROPIC_API_KEY"},   {"openai", "OPENAI_API_KEY"},
    {"openai-codex", "OPENAI_CODEX_API_KEY"}, {"google", "GOOGLE_API_KEY"},
    {"deepseek", "DEEPSEEK_API_KEY"},     {"mistral", "MISTRAL_API_KEY"},
    {"xai", "XAI_API_KEY"},               {"groq", "GROQ_API_KEY"},
    {"perplexity", "PERPLEXITY_API_KEY"}, {"together", "TOGETHER_API_KEY"},
    {"cohere", "COHERE_API_KEY"},         {"openrouter", "OPENROUTER_API_KEY"},
    {"kimi", "MOONSHOT_API_KEY"},         {"nvidia", "NVIDIA_API_KEY"},
    {"meta", "MODEL_API_KEY"},            {"huggingface", "HF_API_TOKEN"},
    {"qwen", "DASHSCOPE_API_KEY"},        {"glm", "GLM_API_KEY"},
    {"minimax", "MINIMAX_API_KEY"},       {"github-models", "GITHUB_MODELS_API_KEY"},
    {"github-copilot", "GITHUB_COPILOT_API_KEY"}, {"bedrock", "BEDROCK_API_KEY"},
}};

struct CacheEntry {
    std::string key;
    std::chrono::steady_clock::time_point expires;
};

std::mutex g_cache_mu;
// std::less<> lets find take a string_view without building a string.
std::map<std::string, CacheEntry, std::less<>> g_cache;

}  // namespace

std::optional<std::string_view> provider_env_var(std::string_view provider) {
    for (const auto& [name, var] : kProviderVars)
        if (name == provider) return var;
    return std::nullopt;
}

bool is_provider_env_var(std::string_view name) {
    // Accepted in addition to the table, where google maps to GOOGLE_API_KEY.
    if (name == "GEMINI_API_KEY") return true;
    for (const auto& [provider, var] : kProviderVars)
        if (var == name) return true;
    return false;
}

std::optional<std::string> cached_oauth_api_key(std::string_view provider) {
    std::lock_guard lock(g_cache_mu);
    auto it = g_cache.find(provider);
    // An expired entry counts as absent but stays in the map until it is replaced or forgotten. A
    // life of zero has already expired at the first lookup.
    if (it == g_cache.end() || it->second.expires <= std::chrono::steady_clock::now()) return std::nullopt;
    return it->second.key;
}

void cache_oauth_api_key(std::string_view provider, std::string key, std::chrono::milliseconds life) {
    std::lock_guard lock(g_cache_mu);
    g_cache[std::string(provider)] = {std::move(key), std::chrono::steady_clock::now() + life};
}

void forget_oauth_api_key(std::string_view provider) {
    std::lock_guard lock(g_cache_mu);
    // Erasing through the iterator avoids building a string for the key.
    if (auto it = g_cache.find(provider); it != g_cache.end()) g_cache.erase(it);
}

}  // namespace qv::settings
