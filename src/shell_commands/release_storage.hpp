#pragma once
// Where the maker's release storage lives. The build fixes both values; the
// environment may override them (DRAVIK_RELEASE_STORAGE_ORIGIN,
// DRAVIK_OBJECT_STORAGE_DOMAIN) so a test can point the program at a local
// server, and DRAVIK_RELEASE_STORAGE_CA_FILE names the CA that server's
// certificate is checked against in place of the system's trust store.
#include <string>

namespace qv::shell_commands {

// "https://host[:port]" without a trailing slash; empty when not configured.
std::string release_storage_origin();
// The domain under which release storage hosts live, lower case, without
// leading dots; empty when not configured (then no host qualifies).
std::string object_storage_domain();
// Empty: the system's trust store.
std::string release_storage_ca_file();

}  // namespace qv::shell_commands
