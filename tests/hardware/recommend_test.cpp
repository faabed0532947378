// The model table at every boundary, and the gigabyte rounding it reads.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "hardware/survey.hpp"

namespace qv::hardware {
namespace {

// One row of the table: the first four fields go through machine() into a HardwareInfo, the last
// two are what recommend_model must answer. Sizes are in gigabytes, and disk is the free space,
// not the size of the volume.
struct Case {
    double ram;
    const char* vendor;  // nullptr: no adapter
    double vram;
    double disk;
    const char* model;
    const char* tier;
};

HardwareInfo machine(const Case& c) {
    HardwareInfo h;
    h.platform = "linux";
    h.ram_gb = c.ram;
    h.disk_free_gb = c.disk;
    // Without a vendor the optional gpu stays empty, so vram is not used at all. Name and count
    // are the same in each row with a card, so only vendor and vram can change the outcome.
    if (c.vendor) h.gpu = GpuInfo{c.vendor, "card", c.vram, 1};
    return h;
}

TEST(RecommendModel, EveryBoundaryOfTheTable) {
    // Enough free space for the largest download, so in the rows that use it only memory decides.
    const double ample = 500;
    // Rows come mostly in pairs, one just reaching a limit and one just short of it. (34.0 - 4) *
    // 0.8 is 24.0 and gets gemma4:31b; 33.9 gives 23.92 and drops a row. With a card, 8.9 * 0.9 is
    // 8.01 and graphics mode holds; 8.8 gives 7.92, so the same machine is judged by its ram
    // instead: 64 GB still gets gemma4:31b, but 8 GB leaves a budget of 3.2 and gets qwen2.5:3b.
    const Case cases[] = {
        // processor mode, by memory budget (ram - 4) * 0.8
        {34.0, nullptr, 0, ample, "gemma4:31b", "cpu"},
        {33.9, nullptr, 0, ample, "gemma4:26b", "cpu"},
        {29.0, nullptr, 0, ample, "gemma4:26b", "cpu"},
        {28.9, nullptr, 0, ample, "gemma4:e4b", "cpu"},
        {19.0, nullptr, 0, ample, "gemma4:e4b", "cpu"},
        {18.9, nullptr, 0, ample, "gemma4:e2b", "cpu"},
        {15.8, nullptr, 0, ample, "gemma4:e2b", "cpu"},
        {15.3, nullptr, 0, ample, "gemma4:e2b", "cpu"},
        {15.2, nullptr, 0, ample, "qwen2.5:7b", "cpu"},
        {11.5, nullptr, 0, ample, "qwen2.5:7b", "cpu"},
        {11.4, nullptr, 0, ample, "qwen2.5:3b", "lowend"},
        {7.8, nullptr, 0, ample, "qwen2.5:3b", "lowend"},
        {7.7, nullptr, 0, ample, "qwen2.5:1.5b", "lowend"},
        {5.9, nullptr, 0, ample, "qwen2.5:1.5b", "lowend"},
        {5.8, nullptr, 0, ample, "gemini-3.5-flash", "cloud"},
        {2.0, nullptr, 0, ample, "gemini-3.5-flash", "cloud"},
        // graphics mode needs vram * 0.9 >= 8 and a vendor other than intel
        {64.0, "nvidia", 8.8, ample, "gemma4:31b", "cpu"},
        {8.0, "nvidia", 8.8, ample, "qwen2.5:3b", "lowend"},
        {64.0, "nvidia", 8.9, ample, "qwen2.5:7b", "basic"},
        {64.0, "nvidia", 10.0, ample, "gemma4:e2b", "basic"},
        {64.0, "nvidia", 9.9, ample, "qwen2.5:7b", "basic"},
        {8.0, "amd", 13.4, ample, "gemma4:e4b", "basic"},
        {8.0, "amd", 13.3, ample, "gemma4:e2b", "basic"},
        {8.0, "nvidia", 22.3, ample, "gemma4:26b", "basic"},
        {8.0, "nvidia", 22.2, ample, "gemma4:e4b", "basic"},
        {8.0, "nvidia", 26.7, ample, "gemma4:31b", "basic"},
        {8.0, "nvidia", 26.6, ample, "gemma4:26b", "basic"},
        {8.0, "intel", 48.0, ample, "qwen2.5:3b", "lowend"},
        {7.0, "amd", 0, ample, "qwen2.5:1.5b", "lowend"},
        // a small card with a negative memory budget: raised to 0, still cloud
        {3.0, "amd", 4.0, ample, "gemini-3.5-flash", "cloud"},
        // disk: each row needs its download plus 5 GB free
        {63.8, nullptr, 0, 25.0, "gemma4:31b", "cpu"},
        {63.8, nullptr, 0, 24.9, "gemma4:26b", "cpu"},
        {63.8, nullptr, 0, 23.0, "gemma4:26b", "cpu"},
        {63.8, nullptr, 0, 22.9, "gemma4:e4b", "cpu"},
        {63.8, nullptr, 0, 14.6, "gemma4:e4b", "cpu"},
        {63.8, nullptr, 0, 14.5, "gemma4:e2b", "cpu"},
        {63.8, nullptr, 0, 12.2, "gemma4:e2b", "cpu"},
        {63.8, nullptr, 0, 12.1, "qwen2.5:7b", "cpu"},
        {63.8, nullptr, 0, 9.4, "qwen2.5:7b", "cpu"},
        {63.8, nullptr, 0, 9.3, "qwen2.5:3b", "lowend"},
        {63.8, nullptr, 0, 6.9, "qwen2.5:3b", "lowend"},
        {63.8, nullptr, 0, 6.8, "qwen2.5:1.5b", "lowend"},
        {63.8, nullptr, 0, 6.0, "qwen2.5:1.5b", "lowend"},
        {63.8, nullptr, 0, 5.9, "gemini-3.5-flash", "cloud"},
        {8.0, "nvidia", 30.0, 5.9, "gemini-3.5-flash", "cloud"},
    };
    for (const auto& c : cases) {
        // All rows share the expectations below, so without this trace a failure would not tell
        // which machine it was.
        SCOPED_TRACE(::testing::Message() << "ram " << c.ram << " " << (c.vendor ? c.vendor : "-")
                                          << " vram " << c.vram << " disk " << c.disk);
        auto r = recommend_model(machine(c));
        EXPECT_EQ(r.model_id, c.model);
        EXPECT_EQ(r.tier, c.tier);
        // The tier is wrapped in a std::string because comparing two char pointers would compare
        // addresses, not text.
        EXPECT_EQ(r.can_run_local, std::string(c.tier) != "cloud");
        EXPECT_EQ(r.needs_ollama, r.can_run_local);
    }
}

// One HardwareInfo is changed step by step, so each block depends on what the blocks before it
// left in h.
TEST(RecommendModel, RowsCarryTheirNamesSizesAndTierTexts) {
    HardwareInfo h;
    // (15.8 - 4) * 0.8 is 9.44, enough for the gemma4:e2b row but short of the 12 that gemma4:e4b
    // needs.
    h.ram_gb = 15.8;
    h.disk_free_gb = 100;
    auto cpu = recommend_model(h);
    EXPECT_EQ(cpu.display_name, "Gemma 4 9B");
    EXPECT_EQ(cpu.param_billions, 9);
    EXPECT_EQ(cpu.download_gb, 7.2);
    EXPECT_EQ(cpu.tier_label, "Local assistant on CPU");
    EXPECT_EQ(cpu.experience,
              "No model API fee. CPU replies may be slow. Start with chat and simple tools; "
              "complex agent "
              "workflows need testing on this computer.");

    // 24.0 * 0.9 is 21.6, between the 20 of gemma4:26b and the 24 of gemma4:31b. The ram is still
    // 15.8, so the larger model can only come from the card.
    h.gpu = GpuInfo{"nvidia", "NVIDIA card", 24.0, 1};
    auto gpu = recommend_model(h);
    EXPECT_EQ(gpu.model_id, "gemma4:26b");
    EXPECT_EQ(gpu.tier_label, "Local assistant");
    EXPECT_EQ(gpu.experience,
              "No model API fee. Start with chat, writing and simple tools. Speed and longer agent "
              "workflows "
              "depend on this computer; model size alone does not establish reliability.");

    // The card has to go first, or its 21.6 would still decide. Then (6.0 - 4) * 0.8 is 1.6, just
    // over the 1.5 of the smallest local row.
    h.gpu.reset();
    h.ram_gb = 6.0;
    auto low = recommend_model(h);
    EXPECT_EQ(low.display_name, "Qwen 2.5 1.5B");
    EXPECT_EQ(low.param_billions, 1.5);
    EXPECT_EQ(low.download_gb, 1.0);
    EXPECT_EQ(low.tier_label, "Basic local chat");
    EXPECT_EQ(low.experience,
              "Small legacy fallback for limited memory. Agent workflows are not verified; check "
              "reply quality "
              "on this computer.");
}

// A gigabyte here is 2^30 bytes. 1342177280 bytes are exactly 1.25 and become 1.3, which rounding
// halves to even would turn into 1.2; 17014000000 bytes are about 15.85 and become 15.8.
TEST(Gigabytes, OneDecimalWithHalvesAwayFromZero) {
    const std::pair<double, double> cases[] = {
        {17179869184.0, 16.0}, {17014000000.0, 15.8}, {4294967295.0, 4.0}, {0.0, 0.0},
        {1342177280.0, 1.3},  // 1.25 GiB
        {1288490188.0, 1.2},
    };
    // The comparison is exact, so the result must be the very double that the one-decimal literal
    // stands for.
    for (auto [bytes, gb] : cases) EXPECT_EQ(gigabytes(bytes), gb) << bytes;
}

// The order of the fragments matters because "7900 XT" is also contained in "7900 XTX": tried
// first, it would give the larger card 20 instead of 24. Names with and without the space before
// XT must give the same size, and a name with no known fragment gives nothing rather than 0.
TEST(AmdVramByModel, FragmentsInOrderWithoutRegardToCase) {
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"AMD Radeon RX 7900 XTX", 24},
        {"Radeon RX 7900 XT", 20},
        {"rx 7900xt", 20},
        {"RX 7800 XT", 16},
        {"RX 7800XT", 16},
        {"RX 7700 XT", 12},
        {"RX 7700XT", 12},
        {"RX 7600", 8},
        {"RX 6900 XT", 16},
        {"RX 6800", 16},
        {"RX 6700 XT", 12},
        {"RX 6600", 8},
        {"Radeon Vega 8", std::nullopt},
        {"", std::nullopt},
    };
    for (auto [name, gb] : cases) EXPECT_EQ(amd_vram_by_model(name), gb) << name;
}

}  // namespace
}  // namespace qv::hardware
