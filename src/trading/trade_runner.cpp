/*
 * Runs one exchange operation in a Node.js child and turns what the child prints into a JSON
 * result or an error sentence. run_trade_operation reads the wallet's two stored credentials,
 * builds the child's environment from them, starts the child, and hands both output streams to
 * read_trade_reply. Each step returns early on failure, so no process is started for a wallet
 * whose key cannot be read. The caller's TradeSentences supply most of the wording, while an error
 * string inside the reply is passed on unchanged.
 */
#include "trading/trade_runner.hpp"

#include <nlohmann/json.hpp>

#include "backend/child_env.hpp"
#include "backend/runtime_paths.hpp"
#include "platform/process.hpp"
#include "settings/credentials.hpp"
#include "settings/provider_env.hpp"
#include "settings/store.hpp"
#include "util/json_reader.hpp"
#include "util/json_utf8.hpp"
#include "util/unicode.hpp"
#include "util/utf8_prefix.hpp"

namespace qv::trading {
namespace {

constexpr std::size_t kRawPreviewBytes = 200;
// The variables that once all carried the main key; only the configured
// provider's own may reach the child.
constexpr const char* kModelKeyVars[] = {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GOOGLE_API_KEY"};

// A config that is missing or not an object, or an llmProvider that is absent or not a string,
// ends in the fallback, so the caller needs no error path.
std::string configured_provider() {
    auto config = settings::load_config_value();
    if (config && config->is_object())
        if (auto it = config->find("llmProvider"); it != config->end() && it->is_string())
            return it->get<std::string>();
    return "anthropic";
}

// The three model variables are removed before the provider's own is set; the other way round, the
// loop would erase the key just added.
platform::EnvList child_env(const std::string& key_name, const std::string& key_secret) {
    platform::EnvList env = platform::current_environment();
    for (const char* var : kModelKeyVars) platform::env_unset(env, var);
    auto provider_var = settings::provider_env_var(configured_provider());
    const std::string api_key = settings::read_secret_or_empty(settings::kApiKeyEntry);
    // With no stored key the variable is still removed, because the provider's variable need not
    // be one of the three above and an inherited value would otherwise survive. A provider without
    // a variable leaves the child with none of the three.
    if (provider_var) {
        if (api_key.empty())
            platform::env_unset(env, *provider_var);
        else
            platform::env_set(env, *provider_var, api_key);
    }
    platform::env_set(env, "CB_TRADE_KEY_NAME", key_name);
    platform::env_set(env, "CB_TRADE_KEY_SECRET", key_secret);
    return env;
}

struct ChildOutput {
    std::string out;
    std::string err;
};

Result<ChildOutput> run_child(const backend::NodePaths& paths, const std::vector<std::string>& args,
                              platform::EnvList env, std::chrono::milliseconds limit,
                              const std::string& no_output_prefix) {
    platform::SpawnOptions options;
    options.program = paths.program;
    options.args.push_back(paths.script);
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = std::move(env);
    backend::defer_extra_ca(options.env);
    options.std_in = platform::Stdio::null_device();
    options.std_out = platform::Stdio::pipe();
    options.std_err = platform::Stdio::pipe();
    auto child = platform::spawn(options);
    if (!child) return err("Node API error: " + child.error());
    // Set before collecting, so the error return just below does not leave the child running.
    child->set_kill_on_drop(true);
    auto collected = child->collect(platform::deadline_after(limit));
    if (!collected) return err("Node API error: " + collected.error());
    // Output counts only when the child has exited and its pipes have closed; either one alone
    // could mean a reply cut short.
    if (!collected->status || !collected->output_closed) {
        // Hung, or something it started still holds the output open.
        if (!collected->status) (void)platform::kill_process_tree(child->pid());
        (void)child->kill_group();
        (void)child->wait();
        // The cast drops fractions: the default limit reads 60, and 1500 ms would read 1.
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
        return err(no_output_prefix + "no answer within " + std::to_string(seconds) + " seconds");
    }
    // The exit code is not examined: a child that ends with a failure code still has its output
    // read, and read_trade_reply decides the outcome.
    return ChildOutput{std::move(collected->out), std::move(collected->err)};
}

}  // namespace

// Wallet "w1" gives "cb_trade_w1_name". Saving and running both build names here, so a changed
// format would no longer find keys already stored.
std::string trade_key_name_entry(std::string_view wallet_id) {
    return "cb_trade_" + std::string(wallet_id) + "_name";
}

std::string trade_key_secret_entry(std::string_view wallet_id) {
    return "cb_trade_" + std::string(wallet_id) + "_secret";
}

Result<void> save_trade_key(std::string_view wallet_id, std::string_view key_name,
                            std::string_view key_secret) {
    auto name = settings::credential_entry(trade_key_name_entry(wallet_id));
    if (!name) return err("Keychain entry error: " + name.error());
    if (auto w = name->set_password(key_name); !w) return err("Failed to save key name: " + w.error());
    auto secret = settings::credential_entry(trade_key_secret_entry(wallet_id));
    if (!secret) return err("Keychain entry error: " + secret.error());
    if (auto w = secret->set_password(key_secret); !w)
        return err("Failed to save key secret: " + w.error());
    return {};
}

// The strings fill TradeSentences by position. All five are std::string, so a swapped pair would
// still compile and show the wrong message.
const TradeSentences& portfolio_sentences() {
    static const TradeSentences s{
        "No API key stored for this wallet — please re-add the wallet with your credentials.",
        "No API key secret stored for this wallet.", "Portfolio API error: ",
        "Failed to parse portfolio response: ", "Portfolio fetch failed"};
    return s;
}

Result<Json> read_trade_reply(std::string_view out_bytes, std::string_view err_bytes,
                              const TradeSentences& sentences) {
    const std::string out = json::to_valid_utf8(out_bytes);
    const std::string err_text = json::to_valid_utf8(err_bytes);
    std::string_view trimmed = unicode::trim_white_space(out);
    // The error stream is used only when standard output is blank; warnings beside a real reply
    // are ignored.
    if (trimmed.empty())
        return err(sentences.no_output_prefix + (err_text.empty() ? "no output from node" : err_text));
    auto reply = json::parse_json(trimmed);
    if (!reply)
        return err(sentences.parse_prefix + reply.error() + " — raw: " +
                   std::string(text::utf8_prefix(out, kRawPreviewBytes)));
    if (reply->is_object()) {
        // Only the JSON value true is success; 1 or "true" falls through to the error handling.
        auto success = reply->find("success");
        if (success != reply->end() && *success == true) {
            // A data member that is present but null is returned as null, not replaced by the
            // whole reply.
            auto data = reply->find("data");
            if (data != reply->end()) return *data;
            return std::move(reply).value();
        }
        auto error = reply->find("error");
        if (error != reply->end() && error->is_string()) return err(error->get<std::string>());
    }
    return err(sentences.failed);
}

Result<Json> run_trade_operation(std::string_view wallet_id, const std::vector<std::string>& args,
                                 const TradeSentences& sentences, std::chrono::milliseconds limit) {
    auto name_entry = settings::credential_entry(trade_key_name_entry(wallet_id));
    if (!name_entry) return err("Keychain error: " + name_entry.error());
    auto key_name = name_entry->get_password();
    // Any failed read gives this sentence, not just an absent entry.
    if (!key_name) return err(sentences.no_key_name);
    auto secret_entry = settings::credential_entry(trade_key_secret_entry(wallet_id));
    if (!secret_entry) return err("Keychain error: " + secret_entry.error());
    auto key_secret = secret_entry->get_password();
    if (!key_secret) return err(sentences.no_key_secret);

    QV_TRY_ASSIGN(auto paths, backend::bundled_node_paths());
    auto env = child_env(*key_name, *key_secret);
    QV_TRY_ASSIGN(auto output, run_child(paths, args, std::move(env), limit, sentences.no_output_prefix));
    return read_trade_reply(output.out, output.err, sentences);
}

}  // namespace qv::trading
