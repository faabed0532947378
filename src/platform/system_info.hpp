#pragma once
// What the computer is made of and how busy it is: processors, memory, the
// system volume, video controllers and the NVIDIA management library. The
// Linux reader takes every file below a root folder ("/" normally), so a
// suite can hand it a small tree of its own.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

// The operating system this build runs on, as the hardware survey reports it
// and plugin manifests name it: "linux" here.
std::string_view platform_name();

struct MemoryFigures {
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;
};

struct Volume {
    std::string mount_point;
    std::uint64_t size_bytes = 0;
    // Free blocks of the volume, not only those the caller may use.
    std::uint64_t free_bytes = 0;
};

// One display device of the kernel's DRM list.
struct VideoController {
    std::uint16_t vendor_id = 0;
    std::uint16_t device_id = 0;
    // From the PCI id database; empty when the device is not listed there.
    std::string name;
    std::optional<std::uint64_t> vram_bytes;
};

// What the NVIDIA management library says of the first device.
struct NvidiaDevices {
    unsigned count = 0;
    std::string first_name;
    std::uint64_t first_total_bytes = 0;
};

class SystemInfo {
public:
    explicit SystemInfo(std::filesystem::path root);
    // "/" (test builds honour QV_TEST_SYSTEM_ROOT).
    static SystemInfo host();

    const std::filesystem::path& root() const { return root_; }

    // One brand text per logical processor, in the system's order.
    std::vector<std::string> processor_brands() const;
    // Distinct physical cores; none when the topology is not readable.
    std::optional<std::uint64_t> physical_cores() const;
    MemoryFigures memory() const;
    // The mounted volumes the survey looks at: the root file system.
    std::vector<Volume> volumes() const;
    // Each logical processor's load over `pause`, in percent.
    std::vector<float> processor_usage(std::chrono::milliseconds pause) const;
    std::vector<VideoController> video_controllers() const;

private:
    std::filesystem::path root_;
};

// "libnvidia-ml.so.1" (test builds honour QV_TEST_NVML_LIBRARY).
std::string nvidia_library_name();
// Loads the library, asks it and lets it go again. None when the library is
// absent or any call fails.
std::optional<NvidiaDevices> query_nvidia(const std::string& library);

// This computer's network name as the system reports it; none when it
// cannot be read or is empty.
std::optional<std::string> computer_host_name();

}  // namespace qv::platform
