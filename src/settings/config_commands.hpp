#pragma once
// The page's settings form: `get_config` answers the record read from
// config.json with its secrets filled from the credential store;
// `save_config` merges a record into the file, the secrets going to the
// store.
#include "config/config.hpp"
#include "util/result.hpp"

namespace qv::settings {

// The record itself; the command answers it as write_config_json writes it.
Result<config::Config> load_config_record();
// The same as a generic value.
Result<json::Json> get_config();
Result<std::string> save_config(config::Config record);

// The image-generation settings of the page, keys from the credential store.
Result<json::Json> get_image_provider_settings();

}  // namespace qv::settings
