/*
 * Reads the release storage settings from the environment anew on each call and brings them into
 * one fixed form, so that callers can compare or append to them directly.
 */
#include "shell_commands/release_storage.hpp"

#include "platform/env.hpp"

#ifndef QV_RELEASE_STORAGE_ORIGIN
#define QV_RELEASE_STORAGE_ORIGIN ""
#endif
#ifndef QV_OBJECT_STORAGE_DOMAIN
#define QV_OBJECT_STORAGE_DOMAIN ""
#endif

namespace qv::shell_commands {
namespace {

// A variable that is set but empty counts as unset and gives way to the built-in value.
std::string setting(const char* env_name, const char* built_in) {
    auto v = platform::get_env(env_name);
    if (v && !v->empty()) return *v;
    return built_in;
}

}  // namespace

std::string release_storage_origin() {
    std::string origin = setting("DRAVIK_RELEASE_STORAGE_ORIGIN", QV_RELEASE_STORAGE_ORIGIN);
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    return origin;
}

std::string object_storage_domain() {
    std::string d = setting("DRAVIK_OBJECT_STORAGE_DOMAIN", QV_OBJECT_STORAGE_DOMAIN);
    // For example, "..Files.Example" becomes "files.example", and a value made of dots alone
    // becomes empty.
    size_t first = d.find_first_not_of('.');
    d = first == std::string::npos ? std::string() : d.substr(first);
    for (char& c : d) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return d;
}

std::string release_storage_ca_file() {
    auto v = platform::get_env("DRAVIK_RELEASE_STORAGE_CA_FILE");
    return v ? *v : std::string();
}

}  // namespace qv::shell_commands
