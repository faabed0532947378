/*
 * Connects, removes and verifies provider accounts by running the Node helper and storing what it
 * returns. The two long operations take a snapshot of the verified account on the calling thread,
 * then work on the blocking pool inside that account's scope. Each reads the connection before the
 * helper runs and hands that reading back when it commits, so a connection that changed in the
 * meantime is refused instead of overwritten. No store lock is held while the helper runs. Helper
 * failures are turned into fixed sentences, so raw helper output does not reach the page.
 */
#include "accounts/oauth_commands.hpp"

#include <array>
#include <chrono>
#include <exception>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/runtime.hpp"
#include "backend/node_helper.hpp"
#include "backend/provider_keys.hpp"
#include "settings/store.hpp"

namespace qv::accounts {
namespace {

using Json = nlohmann::json;

// The only model names that can be verified, compared exactly. Keep the array size equal to the
// number of names: a spare slot would be an empty string_view, and an empty model name would then
// pass as listed.
constexpr std::array<std::string_view, 6> kChatgptModels = {
    "gpt-5.6-sol", "gpt-5.6-luna", "gpt-5.6-terra", "gpt-6-sol", "gpt-6-luna", "gpt-6.1-sol"};

// A browser sign-in waits for the user; a model check should be quick.
constexpr std::chrono::minutes kLoginTimeLimit{10};
constexpr std::chrono::minutes kVerifyTimeLimit{2};

Error error_of(std::string_view text) {
    return err(std::string(text));
}

// Removes a staged credential file on every way out.
struct StagedFile {
    std::filesystem::path path;
    // The error code overload keeps the destructor from throwing, and a file that is already gone
    // is no error.
    ~StagedFile() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove(path, ec);
    }
};

// Gives null both for a missing key and for a value that is not an object, so callers can probe a
// reply of unknown shape. The pointer refers into `object` and is valid only as long as that is. A
// key holding JSON null still gives a non-null pointer.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

bool is_chatgpt_account_model(std::string_view model) {
    for (auto m : kChatgptModels)
        if (m == model) return true;
    return false;
}

// Only an exact match with a known sentence passes through; any other helper text, or none,
// becomes the generic one.
std::string chatgpt_verification_message(const std::optional<std::string>& text) {
    if (text) {
        for (auto s : {kModelNotListed, kAuthorizationUnreadable, kUsageLimits,
                       kVerificationGeneric, kAuthorizationNotVerified, kModelNotAvailable})
            if (*text == s) return std::string(s);
    }
    return std::string(kVerificationGeneric);
}

// Commits first and judges afterwards, since the helper may have renewed the tokens even though
// the model check failed. For example, `success: false` with `newCredentials` stores those
// credentials and then returns the error. `success: true` without `newCredentials` is not
// verified: the connection is only confirmed as unchanged, and an error is returned.
Result<Json> finish_chatgpt_verification(std::string_view model, const AccountConnection& before,
                                         const Json& reply) {
    const Json* success = member(reply, "success");
    const bool succeeded = success && *success == true;
    const Json* data = member(reply, "data");
    bool verified = false;
    if (succeeded && data && data->is_object()) {
        const Json* v = member(*data, "verified");
        const Json* m = member(*data, "model");
        const Json* nc = member(*data, "newCredentials");
        verified = v && *v == true && m && m->is_string() &&
                   m->get_ref<const std::string&>() == model && nc && nc->is_object();
    }
    // A successful reply carries the renewed credentials inside `data`, a failed one at its top
    // level.
    const Json* renewed = succeeded ? (data ? member(*data, "newCredentials") : nullptr)
                                    : member(reply, "newCredentials");

    std::string connection_id = before.connection_id;
    if (renewed) {
        Json stored = Json::parse(before.credentials, nullptr, false);
        if (stored.is_discarded()) return error_of(kVerificationGeneric);
        if (!is_valid_oauth_credentials(*renewed)) return error_of(kVerificationGeneric);
        // Renewed credentials must belong to the same provider account as the stored ones. A
        // missing id on either side is a mismatch, and nothing is written.
        const Json* stored_id = member(stored, "accountId");
        const Json* renewed_id = member(*renewed, "accountId");
        if (!stored_id || !renewed_id || *stored_id != *renewed_id)
            return error_of(kVerificationGeneric);
        // The last argument keeps the connection's revision: this is the same sign-in with newer
        // tokens, so its connection id stays as it was.
        auto committed =
            reselect_model_for_verified_account(kCodexProvider, before, renewed->dump(), false);
        if (!committed) return error_of(kConnectionChangedOrUnsaved);
        connection_id = committed->connection_id;
    } else {
        // Passing the old credentials back writes nothing; the call only checks that the
        // connection is still the one that was verified.
        auto committed =
            reselect_model_for_verified_account(kCodexProvider, before, before.credentials, false);
        if (!committed) return error_of(kConnectionChanged);
    }
    if (verified)
        return Json{
            {"connectionId", connection_id}, {"model", std::string(model)}, {"verified", true}};
    std::optional<std::string> helper_error;
    if (const Json* e = member(reply, "error"); e && e->is_string())
        helper_error = e->get<std::string>();
    return err(chatgpt_verification_message(helper_error));
}

// Must run with the snapshot's account still current; the guard ties everything below to it. The
// stored credentials are checked before staging, so an unreadable set never starts the helper.
Result<Json> verify_chatgpt_model_in_account_scope(std::string_view model,
                                                   const VerifiedAccountSnapshot& snapshot) {
    QV_TRY_ASSIGN(auto guard, enter_account_scope_for_snapshot(snapshot));
    QV_TRY_ASSIGN(auto connection, account_connection_for_verified_account(kCodexProvider));
    Json stored = Json::parse(connection.credentials, nullptr, false);
    if (stored.is_discarded() || !is_valid_oauth_credentials(stored))
        return error_of(kAuthorizationUnreadable);
    auto staged = backend::stage_oauth_credentials(connection.credentials);
    if (!staged) return error_of(kVerificationGeneric);
    // Declared before the helper runs, so the staged file exists for the whole run and is removed
    // on each return below.
    StagedFile file{*staged};
    auto output = backend::run_node_helper(
        {"oauth-verify-model", std::string(model), "@qvmsg:" + staged->string()},
        platform::deadline_after(kVerifyTimeLimit));
    if (!output) return error_of(kVerificationGeneric);
    // The account may have changed while the helper ran; its reply is then dropped before it is
    // even parsed.
    QV_TRY(check_account_scope());
    Json reply = Json::parse(*output, nullptr, false);
    if (reply.is_discarded()) return error_of(kVerificationGeneric);
    return finish_chatgpt_verification(model, connection, reply);
}

// Reading the connection first does two jobs: it rejects a malformed provider name before that
// becomes a helper argument, and it records the state the login is meant to replace.
Result<void> connect_oauth_provider_in_account_scope(std::string_view provider,
                                                     const VerifiedAccountSnapshot& snapshot) {
    QV_TRY_ASSIGN(auto guard, enter_account_scope_for_snapshot(snapshot));
    QV_TRY_ASSIGN(auto connection, account_connection_for_verified_account(provider));
    auto output = backend::run_node_helper({"oauth-login", std::string(provider)},
                                           platform::deadline_after(kLoginTimeLimit));
    if (!output) return error_of(kConnectFailed);
    Json reply = Json::parse(*output, nullptr, false);
    if (reply.is_discarded()) return error_of(kConnectInvalidResponse);
    const Json* success = member(reply, "success");
    if (!success || *success != true) return error_of(kConnectFailed);
    const Json* data = member(reply, "data");
    if (!data || !data->is_object()) return error_of(kConnectInvalidResponse);
    // Codex credentials must have the full set of fields; for other providers any JSON object is
    // accepted.
    if (provider == kCodexProvider && !is_valid_oauth_credentials(*data))
        return error_of(kAuthorizationUnreadable);
    // Renewing the revision gives the connection a new id even when the user signs in to the same
    // provider account again, so work begun under the old id can no longer commit.
    QV_TRY(reselect_model_for_verified_account(provider, connection, data->dump(), true));
    return {};
}

// Empty credentials mean removal. The revision is renewed as well, so a token refresh still under
// way cannot bring the removed account back.
Result<void> delete_oauth_provider(std::string_view provider) {
    QV_TRY_ASSIGN(auto guard, enter_verified_account_scope());
    return with_verified_account_connection(provider, "");
}

namespace {

// Runs account work on the blocking pool under a snapshot taken here; a task
// that dies answers `task_failed`, never its own message.
template <class Body>
auto in_blocking_pool(std::string_view task_failed, Body body)
    -> decltype(body(VerifiedAccountSnapshot{})) {
    // Taken before the work is queued, so the task is bound to the account that was current at the
    // call and not to whichever one is current when a pool thread picks it up.
    QV_TRY_ASSIGN(auto snapshot, verified_account_snapshot());
    try {
        // The caller blocks here until the task ends, and an exception thrown in the task surfaces
        // from `get`.
        return runtime::run_blocking([body = std::move(body), snapshot] { return body(snapshot); })
            .get();
    } catch (const std::exception&) {
        return error_of(task_failed);
    }
}

}  // namespace

Result<Json> verify_chatgpt_model(std::string_view model) {
    if (!is_chatgpt_account_model(model)) return error_of(kModelNotListed);
    return in_blocking_pool(kVerificationGeneric,
                            [model = std::string(model)](const VerifiedAccountSnapshot& s) {
                                return verify_chatgpt_model_in_account_scope(model, s);
                            });
}

Result<void> oauth_connect_provider(std::string_view provider) {
    return in_blocking_pool(kConnectTaskFailed,
                            [provider = std::string(provider)](const VerifiedAccountSnapshot& s) {
                                return connect_oauth_provider_in_account_scope(provider, s);
                            });
}

// Missing or malformed settings give an empty array, and entries that are not strings are skipped.
Json list_oauth_providers() {
    Json out = Json::array();
    auto config = settings::load_config_value();
    if (!config || !config->is_object()) return out;
    auto it = config->find("oauthProviders");
    if (it == config->end() || !it->is_array()) return out;
    std::optional<bool> codex_connected;
    for (const auto& e : *it) {
        if (!e.is_string()) continue;
        if (e == kCodexProvider) {
            // Worked out at the first Codex entry and reused, so a list that names it twice reads
            // the credential store once.
            if (!codex_connected)
                codex_connected = oauth_provider_status(kCodexProvider).value("connected", false);
            if (!*codex_connected) continue;
        }
        out.push_back(e);
    }
    return out;
}

}  // namespace qv::accounts
