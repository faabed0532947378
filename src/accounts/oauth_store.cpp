/*
 * Stores each provider's OAuth credentials in the system credential store and gives every
 * connection an id that shows when it has changed. Long texts are split into pieces, and a save
 * keeps the previous text aside until the new one is complete, so an interrupted save still reads
 * back as the old text. The id is a hash over the team account, the provider account and a random
 * secret held in memory. Callers read a connection, do their slow work, then commit against what
 * they read; the commit fails if the connection differs by then. These operations need an account
 * scope entered beforehand, and take the sign-in lock before the revisions lock.
 */
#include "accounts/oauth_store.hpp"

#include <cmath>
#include <map>
#include <mutex>

#include <openssl/rand.h>
#include <nlohmann/json.hpp>

#include "accounts/verified_account.hpp"
#include "backend/provider_keys.hpp"
#include "settings/credentials.hpp"
#include "settings/provider_env.hpp"
#include "settings/provider_lists.hpp"
#include "util/base64.hpp"

namespace qv::accounts {
namespace {

using Json = nlohmann::json;

// Guards `g_revisions`. It is taken inside the sign-in lock, and new code must keep that order to
// avoid a deadlock. The functions that touch the map do not lock it themselves.
std::mutex g_revisions_lock;
// Connection key ("quorvel:" + provider) -> the provider's account secret.
std::map<std::string, std::string, std::less<>>* g_revisions = nullptr;

std::string connection_key(std::string_view provider) {
    return std::string(settings::kCredentialService) + ":" + std::string(provider);
}

std::string hex(const unsigned char* bytes, size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0xF]);
    }
    return out;
}

// 32 random bytes become 64 hex digits. When the random source fails the caller gets an error,
// never a predictable secret.
Result<std::string> generate_account_secret() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return err(std::string(kSecureRandomUnavailable));
    return hex(bytes, sizeof bytes);
}

std::string sha256_hex(std::string_view text) {
    const std::string digest = util::sha256(text);
    return hex(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
}

// Piece 0 has the bare name and later ones a suffix: for provider `x`, `oauth_credentials_x`, then
// `oauth_credentials_x_1`, and so on.
std::string piece_name(std::string_view base, int n) {
    std::string name(base);
    if (n > 0) name += "_" + std::to_string(n);
    return name;
}

std::string main_base(std::string_view provider) {
    return "oauth_credentials_" + std::string(provider);
}
std::string previous_base(std::string_view provider) {
    return main_base(provider) + "_previous";
}

// Reads a piece set: the first piece, then 1..99 up to the first missing,
// empty or unreadable one. An absent first piece is no text at all.
std::string read_pieces(std::string_view base) {
    std::string text = settings::read_secret_or_empty(piece_name(base, 0));
    if (text.empty()) return text;
    for (int n = 1; n <= kOAuthMaxNumberedPieces; ++n) {
        std::string piece = settings::read_secret_or_empty(piece_name(base, n));
        if (piece.empty()) break;
        text += piece;
    }
    return text;
}

// Deletes numbered pieces from `from` on, up to the first that is gone.
// A piece that exists but cannot be deleted is an error: the reader would
// append it to the newer text.
Result<void> delete_numbered_from(std::string_view base, int from) {
    for (int n = from; n <= kOAuthMaxNumberedPieces; ++n) {
        auto entry = settings::credential_entry(piece_name(base, n));
        if (!entry) continue;
        auto removed = entry->delete_credential();
        if (removed) continue;
        if (removed.error() == settings::kNoEntryText) return {};
        return err("Failed to remove OAuth credential chunk " + std::to_string(n) + ": " +
                   removed.error());
    }
    return {};
}

void delete_piece_set(std::string_view base) {
    (void)delete_numbered_from(base, 1);
    if (auto entry = settings::credential_entry(piece_name(base, 0)))
        (void)entry->delete_credential();
}

// Writes the numbered pieces first and the first piece last: a set whose
// first piece is there is complete.
Result<void> write_piece_set(std::string_view base, const std::vector<std::string>& pieces) {
    for (size_t k = 1; k < pieces.size(); ++k) {
        auto entry = settings::credential_entry(piece_name(base, static_cast<int>(k)));
        if (!entry)
            return err("Keychain error for chunk " + std::to_string(k) + ": " + entry.error());
        if (auto w = entry->set_password(pieces[k]); !w)
            return err("Failed to save OAuth credential chunk " + std::to_string(k) + ": " +
                       w.error());
    }
    // Clears what a longer earlier text left behind. If the old text had four pieces and the new
    // one has two, pieces 2 and 3 go; otherwise a reader would append them to the new text. This
    // happens before the first piece is written, so a failure here does not complete the set.
    QV_TRY(delete_numbered_from(base, static_cast<int>(pieces.size())));
    auto first = settings::credential_entry(piece_name(base, 0));
    if (!first) return err("Keychain error: " + first.error());
    if (auto w = first->set_password(pieces.empty() ? std::string() : pieces[0]); !w)
        return err("Failed to save OAuth credentials: " + w.error());
    return {};
}

// Caller holds the revisions lock.
Result<AccountConnection> load_account_connection(std::string_view provider) {
    // Checked before the name becomes part of a credential entry's name.
    QV_TRY(check_provider_name(provider));
    QV_TRY_ASSIGN(std::string team_account, require_verified_account());
    AccountConnection c;
    c.credentials = read_stored_credential_text(provider);
    if (!g_revisions) g_revisions = new std::map<std::string, std::string, std::less<>>();
    std::string key = connection_key(provider);
    auto it = g_revisions->find(key);
    // The secret is made at the first read and then reused, so repeated reads give the same id. It
    // lives only in this process, so ids do not carry over a restart.
    if (it == g_revisions->end()) {
        QV_TRY_ASSIGN(std::string secret, generate_account_secret());
        it = g_revisions->emplace(key, std::move(secret)).first;
    }
    Json provider_account = nullptr;
    // Text that does not parse, or has no string `accountId`, leaves the provider account null;
    // the connection still gets an id.
    Json parsed = Json::parse(c.credentials, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) {
        auto id = parsed.find("accountId");
        if (id != parsed.end() && id->is_string()) provider_account = *id;
    }
    // The tokens themselves are not part of the hash, so a refresh for the same provider account
    // keeps the id. Another team account, another provider account or a renewed secret changes it.
    // JSON array form keeps the parts apart, so different parts cannot run together into the same
    // text.
    Json parts = Json::array({key, team_account, it->second, provider_account});
    c.connection_id = sha256_hex(parts.dump());
    return c;
}

// Replaces the secret, so ids handed out earlier stop matching. The caller holds the revisions
// lock.
Result<void> renew_revision(std::string_view provider) {
    QV_TRY_ASSIGN(std::string secret, generate_account_secret());
    if (!g_revisions) g_revisions = new std::map<std::string, std::string, std::less<>>();
    (*g_revisions)[connection_key(provider)] = std::move(secret);
    return {};
}

// Steps shared by the three account-connection operations.
template <class T, class F>
Result<T> in_connection_locks(F own_step) {
    // Held to the end, so the scope checks, the step and the final check form one unit against
    // others that take this lock.
    std::lock_guard sign_in(sign_in_lock());
    // A thread that has not entered an account scope is turned away, so callers must keep their
    // scope guard alive across the call.
    if (!in_account_scope()) return sign_in_required_error();
    QV_TRY(check_account_scope());
    QV_TRY(require_verified_account());
    // The inner function releases the revisions lock before the scope is checked again.
    Result<T> result = [&]() -> Result<T> {
        std::lock_guard revisions(g_revisions_lock);
        return own_step();
    }();
    // The account is checked once more after the step, and a failure here replaces the step's
    // result.
    if (auto again = check_account_scope(); !again) return std::move(again).take_error();
    return result;
}

}  // namespace

// Accepts 1 to 64 characters. The underscore is left out, and that matters: a provider named `a_1`
// or `a_previous` would share entry names with the pieces of provider `a`.
Result<void> check_provider_name(std::string_view provider) {
    bool ok = !provider.empty() && provider.size() <= 64;
    for (char c : provider) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.';
        if (!allowed) ok = false;
    }
    if (!ok) return err("Invalid provider name: use letters, digits, '.' and '-' (at most 64)");
    return {};
}

// Cuts the text into pieces of at most `limit` bytes without splitting a UTF-8 character. With a
// limit of 4, the six bytes of `abcéd` would be cut inside the two-byte `é`, so the cut moves back
// to 3 and the pieces are `abc` and `éd`. Joining the pieces gives the text back; empty text gives
// no pieces. The limit must be above zero.
std::vector<std::string> split_credential_text(std::string_view text, size_t limit) {
    std::vector<std::string> pieces;
    while (!text.empty()) {
        size_t cut = std::min(limit, text.size());
        if (cut < text.size()) {
            // Move back over continuation bytes so the next piece starts a character.
            while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
            // Only continuation bytes were found, as in malformed text or with a limit shorter
            // than the character. Cutting at the limit anyway keeps the loop moving.
            if (cut == 0) cut = std::min(limit, text.size());
        }
        pieces.emplace_back(text.substr(0, cut));
        text.remove_prefix(cut);
    }
    return pieces;
}

// Requires non-blank `access`, `refresh` and `accountId` strings and a finite, positive `expires`.
// The expiry is not compared with the clock, so credentials whose access token has run out still
// count as valid and can be refreshed.
bool is_valid_oauth_credentials(const Json& value) {
    if (!value.is_object()) return false;
    auto not_blank = [&](const char* key) {
        auto it = value.find(key);
        if (it == value.end() || !it->is_string()) return false;
        const auto& s = it->get_ref<const std::string&>();
        return s.find_first_not_of(" \t\r\n\f\v") != std::string::npos;
    };
    if (!not_blank("access") || !not_blank("refresh") || !not_blank("accountId")) return false;
    auto exp = value.find("expires");
    if (exp == value.end() || !exp->is_number()) return false;
    double e = exp->get<double>();
    return std::isfinite(e) && e > 0;
}

// An invalid provider name reads as empty text, the same as having no credentials.
std::string read_stored_credential_text(std::string_view provider) {
    if (!check_provider_name(provider)) return {};
    // An unfinished write left the previous text: that is the current one.
    std::string previous = read_pieces(previous_base(provider));
    if (!previous.empty()) return previous;
    return read_pieces(main_base(provider));
}

// Saves in an order that leaves a complete text at each step. The current text is copied aside,
// the new one is written to the main set, then the copy's first piece is deleted. Until that
// deletion readers prefer the copy, so stopping halfway through the main set still yields the old
// text. After it the copy reads as empty and the main set counts. Empty text removes both sets and
// takes the provider off the list.
Result<void> save_oauth_credentials(std::string_view provider, std::string_view text) {
    QV_TRY(check_provider_name(provider));
    settings::forget_oauth_api_key(provider);
    const std::string base = main_base(provider);
    const std::string keep = previous_base(provider);
    if (text.empty()) {
        delete_piece_set(base);
        delete_piece_set(keep);
        return settings::update_oauth_provider_list(provider, false);
    }
    auto pieces = split_credential_text(text);
    // Refused before any entry is written, so the stored text stays as it was. The extra one is
    // the unnumbered first piece.
    if (pieces.size() > static_cast<size_t>(kOAuthMaxNumberedPieces) + 1)
        return err("The OAuth credentials are too long to store (" + std::to_string(text.size()) +
                   " bytes)");

    // Keep the current text aside unless an earlier unfinished write already
    // did (then what sits aside is the last complete text).
    if (read_pieces(keep).empty()) {
        std::string current = read_pieces(base);
        if (!current.empty()) QV_TRY(write_piece_set(keep, split_credential_text(current)));
    }
    QV_TRY(write_piece_set(base, pieces));
    // The new text is complete: dropping the first piece aside commits it.
    if (auto first = settings::credential_entry(piece_name(keep, 0))) {
        // Having no entry is normal here: a first save had nothing to put aside. Any other failure
        // is an error, because readers would go on getting the old text.
        auto removed = first->delete_credential();
        if (!removed && removed.error() != settings::kNoEntryText)
            return err("Failed to save OAuth credentials: " + removed.error());
    }
    (void)delete_numbered_from(keep, 1);
    // The provider is listed only once its credentials are readable.
    return settings::update_oauth_provider_list(provider, true);
}

Result<AccountConnection> account_connection_for_verified_account(std::string_view provider) {
    return in_connection_locks<AccountConnection>(
        [&] { return load_account_connection(provider); });
}

// Stores or removes credentials without comparing them with an earlier reading. The revision is
// renewed before the save, so readings taken before this call can no longer be committed, even if
// the save then fails.
Result<void> with_verified_account_connection(std::string_view provider,
                                              std::string_view new_credentials) {
    return in_connection_locks<void>([&]() -> Result<void> {
        QV_TRY(check_provider_name(provider));
        QV_TRY(renew_revision(provider));
        return save_oauth_credentials(provider, new_credentials);
    });
}

// Compare and swap: the new credentials are stored only when the connection still equals
// `read_before`. The comparison and the write happen under the same locks, so two callers that
// start from one reading cannot both replace it with different credentials. `renew` is true for a
// fresh sign-in, which gets a new id, and false for a token refresh, which keeps it. Returns the
// connection as it stands after the save.
Result<AccountConnection> reselect_model_for_verified_account(std::string_view provider,
                                                              const AccountConnection& read_before,
                                                              std::string_view new_credentials,
                                                              bool renew) {
    return in_connection_locks<AccountConnection>([&]() -> Result<AccountConnection> {
        QV_TRY_ASSIGN(auto current, load_account_connection(provider));
        if (current != read_before) return err(std::string(kConnectionChanged));
        // Nothing to store: the call has served as a check that the connection is unchanged.
        if (new_credentials == current.credentials && !renew) return current;
        if (renew) QV_TRY(renew_revision(provider));
        QV_TRY(save_oauth_credentials(provider, new_credentials));
        return load_account_connection(provider);
    });
}

// Enters the account scope itself and has no error result: signed out, a failed read and missing
// credentials all answer `connected: false` with a null id. For Codex, credentials that lack a
// required field also count as not connected.
Json oauth_provider_status(std::string_view provider) {
    Json out{{"connected", false}, {"connectionId", nullptr}, {"provider", std::string(provider)}};
    auto guard = enter_verified_account_scope();
    if (!guard) return out;
    auto connection = account_connection_for_verified_account(provider);
    if (!connection || connection->credentials.empty()) return out;
    if (provider == kCodexProvider) {
        Json parsed = Json::parse(connection->credentials, nullptr, false);
        if (parsed.is_discarded() || !is_valid_oauth_credentials(parsed)) return out;
    }
    out["connected"] = true;
    out["connectionId"] = connection->connection_id;
    return out;
}

// Lets the settings and helper code reach account connections through callbacks. Repeated calls
// have no further effect.
void install_oauth_hooks() {
    static std::once_flag once;
    std::call_once(once, [] {
        settings::set_codex_connected_check(
            [] { return oauth_provider_status(kCodexProvider).value("connected", false); });
        backend::OAuthAccountHooks hooks;
        // Gives none when no account is verified, the scope cannot be entered or nothing is
        // stored.
        hooks.read = [](std::string_view provider) -> std::optional<backend::OAuthConnection> {
            auto snapshot = verified_account_snapshot();
            if (!snapshot) return std::nullopt;
            auto guard = enter_account_scope_for_snapshot(*snapshot);
            if (!guard) return std::nullopt;
            auto c = account_connection_for_verified_account(provider);
            if (!c || c->credentials.empty()) return std::nullopt;
            return backend::OAuthConnection{c->credentials, c->connection_id};
        };
        // Takes a new snapshot, which may belong to another account than the read did. The id
        // covers the team account, so the comparison in the commit then fails and nothing is
        // written.
        hooks.commit = [](std::string_view provider, const backend::OAuthConnection& read,
                          const std::string& renewed) {
            auto snapshot = verified_account_snapshot();
            if (!snapshot) return false;
            auto guard = enter_account_scope_for_snapshot(*snapshot);
            if (!guard) return false;
            // Only text that differs from what was read needs checking. Empty `renewed` means
            // there are no new tokens, and the call below just confirms the connection.
            if (!renewed.empty() && renewed != read.credentials) {
                Json parsed = Json::parse(renewed, nullptr, false);
                if (parsed.is_discarded() || !parsed.is_object()) return false;
                if (provider == kCodexProvider && !is_valid_oauth_credentials(parsed)) return false;
            }
            AccountConnection before{read.credentials, read.connection_id};
            return reselect_model_for_verified_account(
                       provider, before, renewed.empty() ? read.credentials : renewed, false)
                .ok();
        };
        backend::set_oauth_account_hooks(std::move(hooks));
    });
}

}  // namespace qv::accounts
