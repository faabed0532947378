/*
 * Answers questions about the Linux machine: processors, memory, disk space, graphics cards and
 * host name. Most figures are parsed from text files under proc and sys, looked up below root_, so
 * another directory tree can stand in for the real one. They are read afresh on each call, and no
 * results are kept between calls. What cannot be read or parsed is left out, or comes back empty
 * or at its default, rather than being thrown as an error. NVIDIA cards are asked through their
 * management library, which is opened at run time and closed again within the one query.
 */
#include "platform/system_info.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include "platform/env.hpp"

namespace qv::platform {
namespace fs = std::filesystem;

std::string_view platform_name() { return "linux"; }

namespace {

// Reads to the end of the stream instead of asking for the size, since files under proc report a
// size of 0. Only a failed open gives nullopt; an empty file gives an empty string.
std::optional<std::string> read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

// The whole trimmed text must be one number that fits T. With base 16 "0x10de" gives 4318;
// "12abc", empty text and a value too large for T give nullopt.
template <class T>
std::optional<T> parse_number(std::string_view s, int base = 10) {
    std::string t = trim(s);
    std::string_view v = t;
    // from_chars does not accept a 0x prefix and would stop after the zero.
    if (base == 16 && (v.starts_with("0x") || v.starts_with("0X"))) v.remove_prefix(2);
    T out{};
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out, base);
    if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return std::nullopt;
    return out;
}

// Folders named prefix<number> under dir, in numeric order.
std::vector<std::pair<unsigned, fs::path>> numbered(const fs::path& dir, std::string_view prefix) {
    std::vector<std::pair<unsigned, fs::path>> out;
    // With an error code a missing or unreadable folder ends the loop instead of throwing.
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        // The rest of the name must be all number, so "card0" is kept while "card0-HDMI-A-1" and
        // "cpufreq" are dropped.
        if (auto n = parse_number<unsigned>(std::string_view(name).substr(prefix.size())))
            out.emplace_back(*n, it->path());
    }
    // Sorting by the parsed number puts cpu2 before cpu10, which sorting by name would not.
    std::sort(out.begin(), out.end());
    return out;
}

// Running counters since boot; only the difference between two readings says anything about the
// present load.
struct CpuTimes {
    std::uint64_t total = 0, idle = 0;
};

// The per-processor lines of /proc/stat ("cpu0 ...", not the "cpu " sum).
std::vector<CpuTimes> read_cpu_times(const fs::path& root) {
    std::vector<CpuTimes> out;
    auto text = read_text(root / "proc/stat");
    if (!text) return out;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        // The length test guards line[3]. The digit test drops the "cpu " sum, which would
        // otherwise count as one more processor.
        if (line.size() < 4 || !line.starts_with("cpu") || !std::isdigit(static_cast<unsigned char>(line[3])))
            continue;
        std::istringstream f(line);
        std::string label;
        f >> label;
        // Starts at zero, so columns that a kernel does not print add nothing to the total.
        std::uint64_t v[8] = {};
        for (auto& x : v) f >> x;
        CpuTimes t;
        // user nice system idle iowait irq softirq steal; guest time is inside user.
        for (auto x : v) t.total += x;
        // Waiting for input or output counts as idle too: the processor was free for other work.
        t.idle = v[3] + v[4];
        out.push_back(t);
    }
    return out;
}

// The device's name in the PCI id database, or empty.
std::string pci_device_name(const fs::path& root, std::uint16_t vendor, std::uint16_t device) {
    char vendor_hex[5], device_hex[5];
    std::snprintf(vendor_hex, sizeof vendor_hex, "%04x", vendor);
    std::snprintf(device_hex, sizeof device_hex, "%04x", device);
    // The first database that opens decides; the second is tried only if the first cannot be
    // opened.
    for (const char* rel : {"usr/share/misc/pci.ids", "usr/share/hwdata/pci.ids"}) {
        std::ifstream in(root / rel);
        if (!in) continue;
        std::string line;
        bool in_vendor = false;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            if (line[0] != '\t') {
                // A line without a leading tab starts a new vendor, so the wanted vendor's devices
                // have all been seen.
                if (in_vendor) break;
                in_vendor = line.size() > 4 && line.compare(0, 4, vendor_hex) == 0 && line[4] == ' ';
                continue;
            }
            // A device line is one tab, four hex digits, spaces and the name. A second tab marks a
            // subsystem line, which must not match.
            if (in_vendor && line.size() > 6 && line[1] != '\t' &&
                line.compare(1, 4, device_hex) == 0 && line[5] == ' ')
                return trim(std::string_view(line).substr(6));
        }
        return {};
    }
    return {};
}

}  // namespace

SystemInfo::SystemInfo(fs::path root) : root_(std::move(root)) {}

SystemInfo SystemInfo::host() {
#if defined(QV_TEST_SEAMS)
    if (auto v = get_env("QV_TEST_SYSTEM_ROOT"); v && !v->empty()) return SystemInfo(*v);
#endif
    return SystemInfo("/");
}

// Gives one entry for each logical processor, in file order, so equal names repeat. A block
// without a model name gives an empty string, which keeps the count right.
std::vector<std::string> SystemInfo::processor_brands() const {
    std::vector<std::string> out;
    auto text = read_text(root_ / "proc/cpuinfo");
    if (!text) return out;
    // Blocks are separated by blank lines; each block is one logical processor.
    std::istringstream lines(*text);
    std::string line, brand;
    bool in_block = false;
    auto close = [&] {
        if (in_block) out.push_back(brand);
        in_block = false;
        brand.clear();
    };
    while (std::getline(lines, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) {
            if (trim(line).empty()) close();
            continue;
        }
        std::string key = trim(std::string_view(line).substr(0, colon));
        std::string value = trim(std::string_view(line).substr(colon + 1));
        if (key == "processor") {
            // Ends the previous block even if no blank line came between the two.
            close();
            in_block = true;
        } else if (key == "model name" && in_block) {
            brand = value;
        }
    }
    // The last block may end with the file instead of a blank line.
    close();
    return out;
}

// Threads of one core share a package and core id, and core ids repeat between packages, so
// distinct pairs are counted. Two packages of 4 cores with 2 threads each have 16 folders but 8
// pairs.
std::optional<std::uint64_t> SystemInfo::physical_cores() const {
    std::set<std::pair<long, long>> cores;
    for (auto& [n, dir] : numbered(root_ / "sys/devices/system/cpu", "cpu")) {
        auto pkg = read_text(dir / "topology/physical_package_id");
        auto core = read_text(dir / "topology/core_id");
        if (!pkg || !core) continue;
        auto p = parse_number<long>(*pkg);
        auto c = parse_number<long>(*core);
        if (p && c) cores.emplace(*p, *c);
    }
    // No readable topology means unknown, which is not the same as zero cores.
    if (cores.empty()) return std::nullopt;
    return cores.size();
}

MemoryFigures SystemInfo::memory() const {
    MemoryFigures m;
    auto text = read_text(root_ / "proc/meminfo");
    if (!text) return m;
    std::istringstream lines(*text);
    std::string key;
    std::uint64_t kib = 0;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        if (!(f >> key >> kib)) continue;
        // The key is read up to the space and so includes its colon. The file counts in units of
        // 1024 bytes: 16384 becomes 16777216.
        if (key == "MemTotal:") m.total_bytes = kib * 1024;
        if (key == "MemAvailable:") m.available_bytes = kib * 1024;
    }
    return m;
}

std::vector<Volume> SystemInfo::volumes() const {
    std::error_code ec;
    auto s = fs::space(root_, ec);
    if (ec) return {};
    // free also counts blocks reserved for privileged users, so it can exceed what an ordinary
    // program may fill.
    return {Volume{"/", s.capacity, s.free}};
}

// Blocks the calling thread for the length of pause, since a load can only be measured between two
// readings.
std::vector<float> SystemInfo::processor_usage(std::chrono::milliseconds pause) const {
    auto before = read_cpu_times(root_);
    std::this_thread::sleep_for(pause);
    auto after = read_cpu_times(root_);
    std::vector<float> out;
    for (std::size_t i = 0; i < after.size(); ++i) {
        // A processor that has no earlier reading is compared with itself and so shows 0.
        CpuTimes a = i < before.size() ? before[i] : after[i];
        const CpuTimes& b = after[i];
        // The counters are unsigned, so a step backwards would wrap to a huge number; it counts as
        // no change instead. With 200 ticks passed and 150 of them idle, the result is 25 percent.
        double total = b.total > a.total ? double(b.total - a.total) : 0.0;
        double idle = b.idle > a.idle ? double(b.idle - a.idle) : 0.0;
        double busy = total > 0 ? std::clamp((total - idle) / total * 100.0, 0.0, 100.0) : 0.0;
        out.push_back(static_cast<float>(busy));
    }
    return out;
}

std::vector<VideoController> SystemInfo::video_controllers() const {
    std::vector<VideoController> out;
    for (auto& [n, card] : numbered(root_ / "sys/class/drm", "card")) {
        fs::path dev = card / "device";
        auto vendor = read_text(dev / "vendor");
        auto device = read_text(dev / "device");
        // An entry without both ids is skipped, as they are what identifies the card.
        if (!vendor || !device) continue;
        auto v = parse_number<std::uint16_t>(*vendor, 16);
        auto d = parse_number<std::uint16_t>(*device, 16);
        if (!v || !d) continue;
        VideoController c;
        c.vendor_id = *v;
        c.device_id = *d;
        c.name = pci_device_name(root_, *v, *d);
        if (auto vram = read_text(dev / "mem_info_vram_total"))
            c.vram_bytes = parse_number<std::uint64_t>(*vram);
        out.push_back(std::move(c));
    }
    return out;
}

// ---- the NVIDIA management library ---------------------------------------
// Only the calls the survey makes, declared here by their documented
// signatures; the library is never linked, only opened when present.
namespace {
using nvml_return = int;
using nvml_device = void*;
// The library writes straight into this struct, so the order and width of the fields must stay as
// they are.
struct nvml_memory {
    unsigned long long total, free, used;
};
using init_fn = nvml_return (*)();
using shutdown_fn = nvml_return (*)();
using count_fn = nvml_return (*)(unsigned*);
using handle_fn = nvml_return (*)(unsigned, nvml_device*);
using name_fn = nvml_return (*)(nvml_device, char*, unsigned);
using memory_fn = nvml_return (*)(nvml_device, nvml_memory*);

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // The lead byte's top bits give the sequence length: 0xC3 starts two bytes. A stray
        // continuation byte gives 0 and is refused.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
        i += len;
    }
    return true;
}
}  // namespace

std::string nvidia_library_name() {
#if defined(QV_TEST_SEAMS)
    if (auto v = get_env("QV_TEST_NVML_LIBRARY"); v && !v->empty()) return *v;
#endif
    return "libnvidia-ml.so.1";
}

// All or nothing: a missing library or function, a failed call, no device or a name that is not
// UTF-8 gives nullopt. The count covers all devices, the name and memory only the first.
std::optional<NvidiaDevices> query_nvidia(const std::string& library) {
    void* lib = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) return std::nullopt;
    auto sym = [lib](const char* name) { return ::dlsym(lib, name); };
    auto init = reinterpret_cast<init_fn>(sym("nvmlInit_v2"));
    auto shutdown = reinterpret_cast<shutdown_fn>(sym("nvmlShutdown"));
    auto count = reinterpret_cast<count_fn>(sym("nvmlDeviceGetCount_v2"));
    auto handle = reinterpret_cast<handle_fn>(sym("nvmlDeviceGetHandleByIndex_v2"));
    auto get_name = reinterpret_cast<name_fn>(sym("nvmlDeviceGetName"));
    auto get_memory = reinterpret_cast<memory_fn>(sym("nvmlDeviceGetMemoryInfo"));
    std::optional<NvidiaDevices> out;
    if (init && shutdown && count && handle && get_name && get_memory && init() == 0) {
        NvidiaDevices d;
        nvml_device first = nullptr;
        char name[96] = {};
        nvml_memory mem{};
        // The order matters: index 0 exists only once the count is above zero, and the later calls
        // need the handle. The library returns 0 for success.
        if (count(&d.count) == 0 && d.count > 0 && handle(0, &first) == 0 &&
            get_name(first, name, sizeof name) == 0 && get_memory(first, &mem) == 0) {
            name[sizeof name - 1] = '\0';
            d.first_name = name;
            d.first_total_bytes = mem.total;
            if (valid_utf8(d.first_name)) out = std::move(d);
        }
        // Pairs with the successful init and must come before dlclose, which may unmap the
        // library's code.
        shutdown();
    }
    ::dlclose(lib);
    return out;
}

std::optional<std::string> computer_host_name() {
    // One byte more than the longest name, and that byte is withheld from gethostname, so the text
    // stays terminated even if it is cut short.
    char name[HOST_NAME_MAX + 1] = {0};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
    return std::string(name);
}

}  // namespace qv::platform
