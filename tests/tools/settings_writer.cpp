// qv-settings-writer: test-only helper of the settings suites.
//
//   qv-settings-writer loop     saves config.json over and over, alternating
//                               between two documents, until it is killed
//   qv-settings-writer probe    one read, write and delete of a credential
//                               entry; prints each outcome on its own line
//   qv-settings-writer put ENTRY TEXT   stores TEXT in the credential entry
//   qv-settings-writer get ENTRY        prints "value " and the entry's text, or <none>
//   qv-settings-writer bump KEY ROUNDS  ROUNDS read-modify-writes of config.json, each
//                               adding one to "count" and setting KEY to the round
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "settings/credentials.hpp"
#include "settings/store.hpp"

namespace {

nlohmann::json document(int n) {
    // Big enough (> 200 bytes written) that the size guard never refuses.
    return {{"aiName", "writer"},
            {"generation", n % 2},
            {"padding", std::string(200 + (n % 2) * 50, 'a' + n % 2)}};
}

int loop() {
    // One whole document exists before anyone may kill us.
    if (!qv::settings::save_config_value(document(1))) return 1;
    std::cout << "ready" << std::endl;
    for (int n = 0;; ++n) {
        auto r = qv::settings::save_config_value(document(n));
        if (!r) {
            std::cerr << "save failed: " << r.error() << "\n";
            return 1;
        }
    }
}

std::string outcome(const qv::Result<void>& r) {
    return r ? "ok" : "err " + r.error();
}

int probe() {
    auto entry = qv::settings::credential_entry("qv-probe");
    if (!entry) return 2;
    auto read = entry->read();
    std::cout << "read " << (read ? "ok" : "err " + read.error()) << "\n";
    std::cout << "write " << outcome(entry->set_password("probe")) << "\n";
    std::cout << "delete " << outcome(entry->delete_credential()) << std::endl;
    // libsecret loses a few bytes per item it loads; ending here keeps the
    // leak checker of sanitizer builds from failing the probe for it.
    std::_Exit(0);
}

int put(const std::string& name, const std::string& text) {
    auto entry = qv::settings::credential_entry(name);
    int code = entry && entry->set_password(text) ? 0 : 1;
    std::cout << (code == 0 ? "put ok" : "put failed") << std::endl;
    std::_Exit(code);
}

int get(const std::string& name) {
    auto entry = qv::settings::credential_entry(name);
    auto read = entry ? entry->read() : qv::Result<std::optional<std::string>>(qv::err("no entry"));
    std::cout << (read && *read ? "value " + **read : std::string("<none>")) << std::endl;
    std::_Exit(read ? 0 : 1);
}

int bump(const std::string& key, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        auto r = qv::settings::update_config_value([&](nlohmann::json& v) -> qv::Result<void> {
            v["count"] = v.value("count", 0) + 1;
            v[key] = i;
            // Long enough that the size guard never steps in.
            v["padding"] = std::string(120, 'p');
            return {};
        });
        if (!r) {
            std::cerr << "bump failed: " << r.error() << "\n";
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "loop") return loop();
    if (mode == "probe") return probe();
    if (mode == "put" && argc == 4) return put(argv[2], argv[3]);
    if (mode == "get" && argc == 3) return get(argv[2]);
    if (mode == "bump" && argc == 4) return bump(argv[2], std::atoi(argv[3]));
    std::cerr << "usage: qv-settings-writer loop|probe|put ENTRY TEXT|get ENTRY|bump KEY ROUNDS\n";
    return 2;
}
