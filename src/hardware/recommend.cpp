/*
 * Picks the largest listed model that fits this computer, from a memory budget in gigabytes and
 * the free disk space. The budget comes from RAM or, with a large enough non-Intel adapter, from
 * video memory. The rows are tried from largest to smallest, and when none fits the answer is a
 * cloud model.
 */
#include <string_view>

#include "hardware/survey.hpp"

namespace qv::hardware {
namespace {

struct Row {
    std::string_view id, name;
    double params, download, min_budget, disk_need;
    bool low_end;
};

// Tried in order; the disk need is the download plus 5 GB, written out so
// that no sum decides a boundary.
constexpr Row kRows[] = {
    {"gemma4:31b", "Gemma 4 31B", 31, 20, 24, 25, false},
    {"gemma4:26b", "Gemma 4 26B", 26, 18, 20, 23, false},
    {"gemma4:e4b", "Gemma 4 12B", 12, 9.6, 12, 14.6, false},
    {"gemma4:e2b", "Gemma 4 9B", 9, 7.2, 9, 12.2, false},
    {"qwen2.5:7b", "Qwen 2.5 7B", 7, 4.4, 6, 9.4, false},
    {"qwen2.5:3b", "Qwen 2.5 3B", 3, 1.9, 3, 6.9, true},
    {"qwen2.5:1.5b", "Qwen 2.5 1.5B", 1.5, 1.0, 1.5, 6.0, true},
};

struct TierText {
    std::string_view tier, label, experience;
};

constexpr TierText kCpu{"cpu", "Local assistant on CPU",
                        "No model API fee. CPU replies may be slow. Start with chat and simple tools; "
                        "complex agent workflows need testing on this computer."};
constexpr TierText kBasic{"basic", "Local assistant",
                          "No model API fee. Start with chat, writing and simple tools. Speed and "
                          "longer agent workflows depend on this computer; model size alone does not "
                          "establish reliability."};
constexpr TierText kLowEnd{"lowend", "Basic local chat",
                           "Small legacy fallback for limited memory. Agent workflows are not "
                           "verified; check reply quality on this computer."};
constexpr TierText kCloud{"cloud", "Local model does not fit",
                          "Free memory or disk space, or configure a cloud provider. Check its "
                          "current pricing, eligibility and limits before connecting."};

// The values fill ModelRecommendation by position, so their order must follow its fields. `local`
// sets both can_run_local and needs_ollama.
ModelRecommendation advice(std::string_view id, std::string_view name, double params,
                           double download, const TierText& t, bool local) {
    return {std::string(id),         std::string(name),         params, download,
            std::string(t.tier),     std::string(t.label),      std::string(t.experience),
            local,                   local};
}

}  // namespace

ModelRecommendation recommend_model(const HardwareInfo& hw) {
    // Keeps 4 GB back and offers 80 % of the rest: 16 GB of RAM gives 9.6, enough for the row that
    // asks for 9 but not the one that asks for 12. Below 4 GB the result is negative and fits no
    // row.
    double budget = (hw.ram_gb - 4.0) * 0.8;
    bool graphics = false;
    if (hw.gpu && hw.gpu->vram_gb > 0 && hw.gpu->vendor != "intel") {
        const double vram_budget = hw.gpu->vram_gb * 0.9;
        // Video memory replaces the RAM budget even when it is the smaller of the two. A 24 GB
        // card gives 21.6; an 8 GB card gives 7.2, misses the limit and leaves the RAM budget in
        // force.
        if (vram_budget >= 8) {
            graphics = true;
            budget = vram_budget;
        } else if (budget < 0) {
            budget = 0;
        }
    }
    for (const Row& r : kRows) {
        // Both limits are inclusive, and a full disk pushes the choice down the table: a budget of
        // 24 with 10 GB free ends at qwen2.5:7b, which needs 9.4.
        if (budget >= r.min_budget && hw.disk_free_gb >= r.disk_need) {
            // The low-end text wins over the graphics one, so a small model is described the same
            // way on any hardware.
            const TierText& t = r.low_end ? kLowEnd : graphics ? kBasic : kCpu;
            return advice(r.id, r.name, r.params, r.download, t, true);
        }
    }
    return advice("gemini-3.5-flash", "Gemini 3.5 Flash", 0, 0, kCloud, false);
}

}  // namespace qv::hardware
