#pragma once
// The hardware survey, the model recommendation drawn from it and the
// present-load reading the page polls.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/system_info.hpp"

namespace qv::hardware {

struct GpuInfo {
    std::string vendor;  // "nvidia", "amd" or "intel"
    std::string name;
    double vram_gb = 0;
    std::uint32_t count = 1;
};

struct HardwareInfo {
    std::string platform;
    std::string cpu_brand;
    std::uint64_t cpu_cores = 1;
    std::uint64_t cpu_threads = 0;
    double ram_gb = 0;
    std::optional<GpuInfo> gpu;
    double disk_free_gb = 0;
    bool ollama_installed = false;
};

struct ModelRecommendation {
    std::string model_id;
    std::string display_name;
    double param_billions = 0;
    double download_gb = 0;
    std::string tier;
    std::string tier_label;
    std::string experience;
    bool can_run_local = false;
    bool needs_ollama = false;
};

struct SystemMetrics {
    float cpu_percent = 0;
    float mem_percent = 0;
    double mem_used_gb = 0;
    double mem_total_gb = 0;
    float disk_percent = 0;
    double disk_used_gb = 0;
    double disk_total_gb = 0;
    std::string disk_label;
};

// Bytes in gigabytes (2^30) with one decimal, halves away from zero.
double gigabytes(double bytes);

// Video memory of known AMD models by a fragment of the adapter's name.
std::optional<double> amd_vram_by_model(std::string_view name);

// The adapter the survey reports: NVIDIA through its management library,
// else the first AMD, else the first recognised Intel display device.
std::optional<GpuInfo> detect_gpu(const platform::SystemInfo& sys, const std::string& nvml_library);

// The whole survey of this computer (the local model server included).
HardwareInfo survey_hardware(const platform::SystemInfo& sys, const std::string& nvml_library);
HardwareInfo survey_hardware();

ModelRecommendation recommend_model(const HardwareInfo& hw);

SystemMetrics measure_system_metrics(const platform::SystemInfo& sys);

nlohmann::json to_json(const GpuInfo& g);
nlohmann::json to_json(const HardwareInfo& h);
nlohmann::json to_json(const ModelRecommendation& r);
nlohmann::json to_json(const SystemMetrics& m);

}  // namespace qv::hardware
