/*
 * Reads and writes named secrets in the platform store, checking lengths before the store is
 * called. A CredentialSnapshot placed on a thread reroutes that thread's reads to a map filled in
 * one go; writes and removals go to the store first and then into the map, so later reads agree
 * with it. Snapshots nest, each restoring the one before it, and must end in reverse order on
 * their own thread.
 */
#include "settings/credentials.hpp"

#include "platform/credential_store.hpp"

namespace qv::settings {
namespace {

std::string too_long(std::string_view attribute, size_t limit) {
    return "Attribute '" + std::string(attribute) + "' is longer than platform limit of " +
           std::to_string(limit) + " chars";
}

thread_local CredentialSnapshot* t_snapshot = nullptr;

}  // namespace

// The entries of the snapshot in effect on this thread, when it holds them.
std::map<std::string, std::optional<std::string>>* CredentialSnapshot::current() {
    return t_snapshot && t_snapshot->entries_ ? &*t_snapshot->entries_ : nullptr;
}

// A failed bulk read leaves entries_ unset, and current() then reports no snapshot even if an
// outer one holds entries.
CredentialSnapshot::CredentialSnapshot() : outer_(t_snapshot) {
    if (auto all = platform::credential_store()->read_all(kCredentialService))
        entries_ = std::move(*all);
    t_snapshot = this;
}

CredentialSnapshot::~CredentialSnapshot() {
    t_snapshot = outer_;
}

size_t utf16_bytes(std::string_view text) {
    size_t units = 0;
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the sequence length; a stray byte counts as one unit.
        size_t len = c < 0x80           ? 1
                     : (c >> 5) == 0x6  ? 2
                     : (c >> 4) == 0xE  ? 3
                     : (c >> 3) == 0x1E ? 4
                                        : 1;
        if (i + len > text.size()) len = 1;
        // Four-byte characters need a surrogate pair: "é" counts 2 bytes, an emoji 4.
        units += len == 4 ? 2 : 1;
        i += len;
    }
    return units * 2;
}

Result<CredentialEntry> credential_entry(std::string_view name) {
    if (name.size() > kMaxEntryNameBytes) return err(too_long("user", kMaxEntryNameBytes));
    if (name.size() + 1 + kCredentialService.size() > kMaxTargetNameBytes)
        return err(too_long("target", kMaxTargetNameBytes));
    return CredentialEntry(std::string(name));
}

Result<std::optional<std::string>> CredentialEntry::read() const {
    if (auto* taken = CredentialSnapshot::current()) {
        auto it = taken->find(name_);
        // Absent from the snapshot means missing; the store is not asked.
        if (it == taken->end()) return std::optional<std::string>();
        // A name held without a text falls through to the store.
        if (it->second) return it->second;
    }
    return platform::credential_store()->read(kCredentialService, name_);
}

Result<std::string> CredentialEntry::get_password() const {
    QV_TRY_ASSIGN(auto text, read());
    if (!text) return err(std::string(kNoEntryText));
    return std::move(*text);
}

Result<void> CredentialEntry::set_password(std::string_view text) const {
    if (utf16_bytes(text) > kMaxSecretUtf16Bytes)
        return err(too_long("password", kMaxSecretUtf16Bytes));
    QV_TRY(platform::credential_store()->write(kCredentialService, name_, text));
    // Reached only after the store accepted the write.
    if (auto* taken = CredentialSnapshot::current()) (*taken)[name_] = std::string(text);
    return {};
}

Result<void> CredentialEntry::delete_credential() const {
    QV_TRY_ASSIGN(bool removed, platform::credential_store()->remove(kCredentialService, name_));
    // Done even if the store held nothing, so no stale text remains.
    if (auto* taken = CredentialSnapshot::current()) taken->erase(name_);
    if (!removed) return err(std::string(kNoEntryText));
    return {};
}

std::string read_secret_or_empty(std::string_view name) {
    auto entry = credential_entry(name);
    if (!entry) return {};
    auto text = entry->read();
    if (!text || !*text) return {};
    return std::move(**text);
}

std::string read_provider_key(std::string_view provider) {
    return read_secret_or_empty("api_key_" + std::string(provider));
}

}  // namespace qv::settings
