#include "settings/provider_keys.hpp"

#include <nlohmann/json.hpp>

#include "settings/credentials.hpp"
#include "settings/store.hpp"

namespace qv::settings {

Result<void> delete_provider_key(std::string_view provider) {
    // The list is updated whatever the store says: a stale name is worse
    // than an orphaned entry.
    if (auto entry = credential_entry("api_key_" + std::string(provider)))
        (void)entry->delete_credential();
    return update_config_object("providerKeys", [&](Json& value) -> Result<void> {
        Json kept = Json::array();
        auto it = value.find("providerKeys");
        if (it != value.end() && it->is_array()) {
            for (const auto& e : *it)
                if (!(e.is_string() && e.get_ref<const std::string&>() == provider))
                    kept.push_back(e);
        }
        value["providerKeys"] = std::move(kept);
        return {};
    });
}

}  // namespace qv::settings
