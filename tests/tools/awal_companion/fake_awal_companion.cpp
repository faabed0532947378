// Stand-in for the wallet tool's companion app. Tests copy it to where the
// app is looked for; being a compiled program, /proc/PID/exe is this file.
//   FAKE_AWAL_MODE      write (default): write our pid to the lock file and stay
//                       never: stay without writing
//                       foreign: write FAKE_AWAL_FOREIGN_PID (default 1) and stay
//                       exit: write our pid and exit at once
//   FAKE_AWAL_DELAY_MS  wait this long before writing
//   FAKE_AWAL_LIFETIME_S  stay this long (default 60), then exit
//   FAKE_AWAL_RECORD    append one JSON line per start: pid, argv, cwd, env
// The lock file is QV_AWAL_LOCK_FILE, else $TMPDIR/payments-mcp-ui.lock.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {
std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : fallback;
}
}  // namespace

int main(int argc, char** argv) {
    const std::string mode = env_or("FAKE_AWAL_MODE", "write");
    const std::string record = env_or("FAKE_AWAL_RECORD", "");
    if (!record.empty()) {
        nlohmann::json line;
        line["pid"] = static_cast<long>(::getpid());
        line["argv"] = nlohmann::json::array();
        for (int i = 0; i < argc; ++i) line["argv"].push_back(argv[i]);
        std::error_code ec;
        line["cwd"] = std::filesystem::current_path(ec).string();
        for (const char* name : {"PATH", "HOME", "TEMP", "TMP", "TMPDIR", "STARTED_BY_CLI", "WALLET_STANDALONE"})
            if (const char* v = std::getenv(name)) line["env"][name] = v;
        line["sid_leader"] = ::getsid(0) == ::getpid();
        std::ofstream(record, std::ios::app) << line.dump() << "\n";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(env_or("FAKE_AWAL_DELAY_MS", "0").c_str())));
    std::string lock = env_or("QV_AWAL_LOCK_FILE", "");
    if (lock.empty()) lock = env_or("TMPDIR", "/tmp") + "/payments-mcp-ui.lock";
    if (mode != "never") {
        const std::string pid = mode == "foreign" ? env_or("FAKE_AWAL_FOREIGN_PID", "1")
                                                  : std::to_string(::getpid());
        std::ofstream(lock, std::ios::trunc) << pid << "\n";
    }
    if (mode == "exit") return 0;
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::seconds(std::atol(env_or("FAKE_AWAL_LIFETIME_S", "60").c_str()));
    while (std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
}
