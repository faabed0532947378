/*
 * Gathers the facts about this computer that the recommendation is based on, and writes all the
 * hardware results as JSON. The adapter search goes from NVIDIA to AMD to Intel and stops at the
 * first one found. Sizes pass through gigabytes(), so later comparisons see values rounded to one
 * decimal. What the system does not report becomes a default rather than an error.
 */
#include "hardware/survey.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "memory_engine/engine.hpp"
#include "memory_engine/local_server.hpp"

namespace qv::hardware {
namespace {

constexpr std::uint16_t kAmdVendor = 0x1002;
constexpr std::uint16_t kIntelVendor = 0x8086;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 127 can be.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool contains(std::string_view hay, std::string_view needle) {
    return hay.find(needle) != std::string_view::npos;
}

std::string fallback_name(std::string_view maker, const platform::VideoController& c) {
    // Two four-digit ids, the colon and the terminator take ten of these bytes.
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", c.vendor_id, c.device_id);
    return std::string(maker) + " graphics [" + ids + "]";
}

// Name and memory describe the first device, while the count is the one the library reports. A
// failed query gives none, which lets detect_gpu go on to the other makers.
std::optional<GpuInfo> nvidia_adapter(const std::string& library) {
    auto d = platform::query_nvidia(library);
    if (!d) return std::nullopt;
    GpuInfo g;
    g.vendor = "nvidia";
    // The library's names mostly carry the maker already; add it only when missing.
    const std::string n = lower(d->first_name);
    // The space in the prefix test makes it match a whole word: "NVIDIA T4" stays as it is, "Tesla
    // T4" becomes "NVIDIA Tesla T4".
    g.name = (n == "nvidia" || n.starts_with("nvidia ")) ? d->first_name : "NVIDIA " + d->first_name;
    g.vram_gb = gigabytes(static_cast<double>(d->first_total_bytes));
    g.count = d->count;
    return g;
}

std::optional<GpuInfo> amd_adapter(const std::vector<platform::VideoController>& cards) {
    for (const auto& c : cards) {
        if (c.vendor_id != kAmdVendor) continue;
        GpuInfo g;
        g.vendor = "amd";
        g.name = c.name.empty() ? fallback_name("AMD", c) : c.name;
        auto known = amd_vram_by_model(g.name);
        if (c.vram_bytes && *c.vram_bytes != 0) {
            g.vram_gb = gigabytes(static_cast<double>(*c.vram_bytes));
            // A reported size of 4 GB or less gives way to the table when the model is known
            // there: an "RX 6800" reporting 4.0 is taken as 16. Larger reports stand, and so do
            // small ones from unknown models.
            if (g.vram_gb <= 4.0 && known) g.vram_gb = *known;
        } else {
            // With no size reported the table is the only source. Zero means unknown, and
            // recommend_model then ignores the adapter and budgets from RAM.
            g.vram_gb = known.value_or(0.0);
        }
        return g;
    }
    return std::nullopt;
}

std::optional<GpuInfo> intel_adapter(const std::vector<platform::VideoController>& cards) {
    for (const auto& c : cards) {
        if (c.vendor_id != kIntelVendor) continue;
        const std::string n = lower(c.name);
        // An Intel device counts only if its name holds one of these words; others, including
        // those without a name, are passed over and the search goes on.
        if (!contains(n, "iris") && !contains(n, "uhd") && !contains(n, "arc")) continue;
        GpuInfo g;
        g.vendor = "intel";
        g.name = c.name;
        g.vram_gb = c.vram_bytes ? gigabytes(static_cast<double>(*c.vram_bytes)) : 0.0;
        return g;
    }
    return std::nullopt;
}

}  // namespace

double gigabytes(double bytes) {
    // Scaling by ten before rounding keeps one decimal: 16000000000 bytes are 14.901 and come out
    // as 14.9.
    return std::round(bytes / 1073741824.0 * 10.0) / 10.0;
}

std::optional<double> amd_vram_by_model(std::string_view name) {
    // The first fragment found wins, so a longer one must stand before any it contains: with "7900
    // xt" ahead of "7900 xtx", an "RX 7900 XTX" would get 20 instead of 24.
    static constexpr std::pair<std::string_view, double> kTable[] = {
        {"7900 xtx", 24}, {"7900 xt", 20}, {"7900xt", 20}, {"7800 xt", 16},
        {"7800xt", 16},   {"7700 xt", 12}, {"7700xt", 12}, {"7600", 8},
        {"6900", 16},     {"6800", 16},    {"6700", 12},   {"6600", 8},
    };
    const std::string n = lower(name);
    for (const auto& [fragment, gb] : kTable)
        if (contains(n, fragment)) return gb;
    return std::nullopt;
}

std::optional<GpuInfo> detect_gpu(const platform::SystemInfo& sys, const std::string& nvml_library) {
    // The system's list of display devices is read only when the NVIDIA query yields nothing.
    if (auto g = nvidia_adapter(nvml_library)) return g;
    const auto cards = sys.video_controllers();
    if (auto g = amd_adapter(cards)) return g;
    return intel_adapter(cards);
}

HardwareInfo survey_hardware(const platform::SystemInfo& sys, const std::string& nvml_library) {
    HardwareInfo h;
    h.platform = std::string(platform::platform_name());
    const auto brands = sys.processor_brands();
    h.cpu_brand = brands.empty() ? "Unknown CPU" : brands.front();
    h.cpu_cores = sys.physical_cores().value_or(1);
    // The brand list is taken to hold one item per logical processor, so its length is the thread
    // count; an empty list gives 0 threads next to the default of 1 core.
    h.cpu_threads = brands.size();
    h.ram_gb = gigabytes(static_cast<double>(sys.memory().total_bytes));
    h.gpu = detect_gpu(sys, nvml_library);
    const auto volumes = sys.volumes();
    h.disk_free_gb = volumes.empty() ? 0.0 : gigabytes(static_cast<double>(volumes.front().free_bytes));
    // The executable is looked for only when the server does not answer, so an installation that
    // is not running still counts.
    h.ollama_installed = memory_engine::probe_ollama_api().ok() ||
                         memory_engine::find_ollama_executable().has_value();
    return h;
}

HardwareInfo survey_hardware() {
    return survey_hardware(platform::SystemInfo::host(), platform::nvidia_library_name());
}

// ---- JSON -------------------------------------------------------------------

namespace {
// A percentage goes out as the shortest text that reads back as the same
// 32-bit value, so 33.3f is written 33.3 rather than 33.29999923706055.
double shortest(float f) {
    // The shortest form of any float fits in this buffer, so the error code needs no check.
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
    double d = 0;
    // Read back as a double, the short text gives the double nearest to that decimal, which the
    // JSON writer can print just as briefly. Widening the float directly would carry its binary
    // error along.
    std::from_chars(buf, end, d);
    return d;
}
}  // namespace

// These keys use snake case, unlike the camel case of the objects below; renaming a key changes
// what the page receives.
nlohmann::json to_json(const GpuInfo& g) {
    return {{"vendor", g.vendor}, {"name", g.name}, {"vram_gb", g.vram_gb}, {"count", g.count}};
}

// The gpu key is present even without an adapter, as null, so a reader can test its value.
nlohmann::json to_json(const HardwareInfo& h) {
    return {{"platform", h.platform},
            {"cpuBrand", h.cpu_brand},
            {"cpuCores", h.cpu_cores},
            {"cpuThreads", h.cpu_threads},
            {"ramGb", h.ram_gb},
            {"gpu", h.gpu ? to_json(*h.gpu) : nlohmann::json(nullptr)},
            {"diskFreeGb", h.disk_free_gb},
            {"ollamaInstalled", h.ollama_installed}};
}

nlohmann::json to_json(const ModelRecommendation& r) {
    return {{"modelId", r.model_id},           {"displayName", r.display_name},
            {"paramBillions", r.param_billions}, {"downloadGb", r.download_gb},
            {"tier", r.tier},                  {"tierLabel", r.tier_label},
            {"experience", r.experience},      {"canRunLocal", r.can_run_local},
            {"needsOllama", r.needs_ollama}};
}

// Only the percentages are floats and need shortest(); the gigabyte figures are doubles already
// rounded to one decimal.
nlohmann::json to_json(const SystemMetrics& m) {
    return {{"cpuPercent", shortest(m.cpu_percent)},   {"memPercent", shortest(m.mem_percent)},
            {"memUsedGb", m.mem_used_gb},              {"memTotalGb", m.mem_total_gb},
            {"diskPercent", shortest(m.disk_percent)}, {"diskUsedGb", m.disk_used_gb},
            {"diskTotalGb", m.disk_total_gb},          {"diskLabel", m.disk_label}};
}

}  // namespace qv::hardware
