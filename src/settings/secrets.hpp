#pragma once
// The settings record's secret members. They live in the credential store,
// never in config.json; a value an older file still holds is moved there.
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace qv::settings {

struct SecretField {
    std::string_view key;    // member of config.json and of the record
    std::string_view entry;  // credential store entry
    std::string config::Config::*member;
};

// apiKey, cdpApiKeyName, cdpApiKeyPrivateKey and the image-provider keys.
const std::vector<SecretField>& secret_fields();
const SecretField* find_secret_field(std::string_view key);

// Stores each secret member of config.json that holds text in its entry and
// removes it from the file. A member whose store fails stays in the file, so
// a secret is never lost; every other failure is ignored as well.
void move_file_secrets_to_store();

}  // namespace qv::settings
