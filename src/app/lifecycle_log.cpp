#include "app/lifecycle_log.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/clock.hpp"
#include "platform/process_info.hpp"
#include "platform/user_dirs.hpp"
#include "util/owner_only.hpp"

namespace qv::lifecycle {
namespace fs = std::filesystem;

namespace {

// One write(2) for the whole line: an unbuffered stream hands it to the
// system in a single call, and O_APPEND keeps concurrent writers (other
// processes included) from interleaving inside it.
bool append_once(const fs::path& file, const std::string& bytes) {
    std::ofstream out;
    out.rdbuf()->pubsetbuf(nullptr, 0);
    out.open(file, std::ios::binary | std::ios::app);
    if (!out) return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    (void)util::make_owner_only(file);
    return !out.fail();
}

}  // namespace

std::string format_timestamp(std::chrono::system_clock::time_point at,
                             std::chrono::seconds utc_offset) {
    using namespace std::chrono;
    const auto local = time_point_cast<nanoseconds>(at) + utc_offset;
    const auto day = floor<days>(local);
    const year_month_day ymd{day};
    const hh_mm_ss<nanoseconds> tod{local - day};

    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d",
                          static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                          static_cast<unsigned>(ymd.day()), static_cast<int>(tod.hours().count()),
                          static_cast<int>(tod.minutes().count()),
                          static_cast<int>(tod.seconds().count()));
    std::string out(buf, static_cast<std::size_t>(n));

    const long long ns = tod.subseconds().count();
    if (ns != 0) {
        if (ns % 1'000'000 == 0) {
            n = std::snprintf(buf, sizeof buf, ".%03lld", ns / 1'000'000);
        } else if (ns % 1'000 == 0) {
            n = std::snprintf(buf, sizeof buf, ".%06lld", ns / 1'000);
        } else {
            n = std::snprintf(buf, sizeof buf, ".%09lld", ns);
        }
        out.append(buf, static_cast<std::size_t>(n));
    }

    long long off = utc_offset.count();
    const char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    n = std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, off / 3600, (off % 3600) / 60);
    out.append(buf, static_cast<std::size_t>(n));
    return out;
}

void append_lifecycle_event(const std::string& event, nlohmann::json details) {
    // Losing a record is better than disturbing the caller: every failure,
    // an allocation failure included, just leaves the line out.
    try {
        auto data = platform::data_dir();
        if (!data) return;
        const fs::path logs = *data / "logs";
        // A folder we may not close still takes the line.
        (void)util::create_owner_only_dirs(logs);

        const auto now = std::chrono::system_clock::now();
        nlohmann::json line = nlohmann::json::object();
        line["details"] = std::move(details);
        line["event"] = event;
        line["pid"] = platform::current_pid();
        line["ts"] = format_timestamp(now, platform::local_utc_offset(now));

        std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        text.push_back('\n');
        append_once(logs / "app-lifecycle.jsonl", text);
    } catch (...) {
    }
}

}  // namespace qv::lifecycle
