#pragma once
// Entries of the credential store: every secret of the program sits under the
// service "quorvel", addressed by its entry name ("api_key",
// "api_key_" + provider, "oauth_credentials_" + provider, ...).
//
// The limits of the store are checked here, before the store is called, so a
// text that is too long fails the same way on every platform (the OAuth code
// splits long texts into chunks by them).
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::settings {

inline constexpr std::string_view kCredentialService = "quorvel";
inline constexpr std::string_view kNoEntryText = "No matching entry found in secure storage";

inline constexpr size_t kMaxEntryNameBytes = 513;
inline constexpr size_t kMaxTargetNameBytes = 32767;
inline constexpr size_t kMaxSecretUtf16Bytes = 2560;

// Entries of the settings record's secret fields.
inline constexpr std::string_view kApiKeyEntry = "api_key";
inline constexpr std::string_view kCdpApiKeyNameEntry = "cdp_api_key_name";
inline constexpr std::string_view kCdpApiKeyPrivateKeyEntry = "cdp_api_key_private_key";

// One opened entry. Opening checks the name only; nothing is read.
class CredentialEntry {
  public:
    const std::string& name() const { return name_; }

    // The text; a missing entry fails with kNoEntryText.
    Result<std::string> get_password() const;
    // The text, or none when the entry does not exist.
    Result<std::optional<std::string>> read() const;
    // Stores `text`, replacing what the entry held.
    Result<void> set_password(std::string_view text) const;
    // Deletes the entry; a missing entry fails with kNoEntryText.
    Result<void> delete_credential() const;

  private:
    friend Result<CredentialEntry> credential_entry(std::string_view name);
    explicit CredentialEntry(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

Result<CredentialEntry> credential_entry(std::string_view name);

// While one lives on a thread, entries read on that thread answer from what
// the store held when it was made: one call to the store instead of one per
// entry, for work that reads many at once (a backend child's environment).
// Writes and removals made meanwhile go to the store and into it. When the
// store cannot read its entries together, it holds nothing and every read
// goes to the store as without it.
class CredentialSnapshot {
  public:
    CredentialSnapshot();
    ~CredentialSnapshot();
    CredentialSnapshot(const CredentialSnapshot&) = delete;
    CredentialSnapshot& operator=(const CredentialSnapshot&) = delete;

    // Whether the store's entries were read together.
    bool taken() const { return entries_.has_value(); }

  private:
    friend class CredentialEntry;
    static std::map<std::string, std::optional<std::string>>* current();
    // None for an entry the store itself must read.
    std::optional<std::map<std::string, std::optional<std::string>>> entries_;
    CredentialSnapshot* outer_;
};

// The text of an entry; empty when it cannot be opened, is missing or cannot
// be read. For callers that treat every failure as "no secret".
std::string read_secret_or_empty(std::string_view name);

// The key of a language-model provider ("api_key_" + provider), or empty.
std::string read_provider_key(std::string_view provider);

// Length of a text in UTF-16 bytes, as the store counts it.
size_t utf16_bytes(std::string_view text);

}  // namespace qv::settings
