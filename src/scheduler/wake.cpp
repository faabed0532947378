/*
 * Reads the small wake file that tells the scheduler when something is due. `read_wake` finds the
 * data folder, `read_wake_file` loads a bounded amount of text and `parse_wake` accepts it only
 * when all three members are present with the right types. A failure at any step gives none, never
 * a partly filled `Wake`.
 */
#include "scheduler/wake.hpp"

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "settings/store.hpp"

namespace qv::scheduler {
namespace {

using Json = nlohmann::json;

// A moment, null, or not the shape.
bool read_moment(const Json& v, const char* key, std::optional<std::int64_t>& out) {
    // A missing key fails, while an explicit null succeeds and leaves `out` as it was, which is
    // empty for a fresh `Wake`.
    auto it = v.find(key);
    if (it == v.end()) return false;
    if (it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    // The parser keeps non-negative integers as unsigned. Without this check 9223372036854775808,
    // one above the signed maximum, would turn into a negative moment that looks long past.
    if (it->is_number_unsigned() &&
        it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return false;
    out = it->get<std::int64_t>();
    return true;
}

}  // namespace

std::optional<Wake> parse_wake(std::string_view text) {
    // With exceptions switched off, broken JSON comes back as a discarded value, which is not an
    // object and so fails the next line.
    Json v = Json::parse(text, nullptr, false);
    if (!v.is_object()) return std::nullopt;
    Wake w;
    auto ops = v.find("continuousOps");
    if (ops == v.end() || !ops->is_boolean()) return std::nullopt;
    w.continuous_ops = ops->get<bool>();
    if (!read_moment(v, "jobsDueAt", w.jobs_due_at) ||
        !read_moment(v, "supervisorDueAt", w.supervisor_due_at))
        return std::nullopt;
    return w;
}

std::optional<Wake> read_wake_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    // Far larger than the file ever is: anything longer is not it.
    std::string text;
    text.resize(4096);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A full buffer may be a cut-off file, so 4095 bytes is the longest text accepted; 4096 is
    // refused even if the file ends there. An empty file is refused as well.
    if (in.gcount() <= 0 || static_cast<std::size_t>(in.gcount()) == text.size())
        return std::nullopt;
    text.resize(static_cast<std::size_t>(in.gcount()));
    return parse_wake(text);
}

std::optional<Wake> read_wake() {
    auto dir = settings::data_dir();
    if (!dir) return std::nullopt;
    return read_wake_file(*dir / kWakeFileName);
}

}  // namespace qv::scheduler
