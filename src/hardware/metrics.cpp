/*
 * Takes one reading of processor, memory and disk load and turns it into percentages and rounded
 * gigabytes. The call lasts at least as long as the processor sample, and a source that reports
 * nothing leaves zeros. Percentages come from the byte counts, not from the rounded gigabytes.
 */
#include <chrono>

#include "hardware/survey.hpp"

namespace qv::hardware {

SystemMetrics measure_system_metrics(const platform::SystemInfo& sys) {
    SystemMetrics m;
    const auto usage = sys.processor_usage(std::chrono::milliseconds(250));
    if (!usage.empty()) {
        float sum = 0;
        for (float u : usage) sum += u;
        m.cpu_percent = sum / static_cast<float>(usage.size());
    }

    const auto mem = sys.memory();
    const double total = static_cast<double>(mem.total_bytes);
    // The counts are compared before subtracting, because an unsigned difference would wrap to a
    // huge value if more were available than the total.
    const double used = mem.available_bytes < mem.total_bytes
                            ? static_cast<double>(mem.total_bytes - mem.available_bytes)
                            : 0.0;
    m.mem_percent = total > 0 ? static_cast<float>(used / total * 100.0) : 0.0f;
    m.mem_used_gb = gigabytes(used);
    m.mem_total_gb = gigabytes(total);

    const auto volumes = sys.volumes();
    if (volumes.empty()) {
        m.disk_label = "system";
        return m;
    }
    // Only the first volume is measured, the same one survey_hardware takes its free space from.
    const auto& v = volumes.front();
    const double size = static_cast<double>(v.size_bytes);
    double disk_used = size - static_cast<double>(v.free_bytes);
    if (disk_used < 0) disk_used = 0;
    m.disk_percent = size > 0 ? static_cast<float>(disk_used / size * 100.0) : 0.0f;
    m.disk_used_gb = gigabytes(disk_used);
    m.disk_total_gb = gigabytes(size);
    // The root file system's own mount point; there is no drive letter here.
    m.disk_label = v.mount_point;
    return m;
}

}  // namespace qv::hardware
