// The survey of four machines end to end through the router, the adapter
// detectors case by case, and the recommendation drawn from each machine.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hardware/hardware_support.hpp"
#include "hardware/survey.hpp"
#include "platform/system_info.hpp"
#include "tools/support/join_pools.hpp"

namespace qv::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Lines in the pci.ids layout: a vendor line starts with its id in the first column, device lines
// follow with one tab and subsystem lines with two. A device belongs to the vendor line above it,
// so each pci_ids list must name the vendor before its devices.
const char* kAmdVendorLine = "1002  Advanced Micro Devices, Inc. [AMD/ATI]";
const char* kIntelVendorLine = "8086  Intel Corporation";
const char* kNvidiaVendorLine = "10de  NVIDIA Corporation";

FakeMachine desktop_nvidia() {
    FakeMachine m;
    m.brand = "AMD Ryzen 7 7700X 8-Core Processor";
    m.threads = 16;
    m.threads_per_core = 2;
    m.mem_total_kib = 32ull * 1024 * 1024;
    // The NVIDIA card also shows in the DRM list, beside an integrated Intel one.
    m.cards = {{"0x10de", "0x2704", std::nullopt}, {"0x8086", "0xa780", std::nullopt}};
    m.pci_ids = {kIntelVendorLine, "\ta780  Raptor Lake-S GT1 [UHD Graphics 770]", kNvidiaVendorLine,
                 "\t2704  AD103 [GeForce RTX 4080]"};
    return m;
}

FakeMachine laptop_intel() {
    FakeMachine m;
    m.brand = "11th Gen Intel(R) Core(TM) i7-1165G7 @ 2.80GHz";
    m.threads = 8;
    m.threads_per_core = 2;
    m.mem_total_kib = 16567500;  // 15.8 GB
    m.cards = {{"0x8086", "0x9a49", std::nullopt}};
    // The neighbour 9a40 and the two-tab subsystem line surround the wanted entry: the lookup has
    // to match the whole device id and must not take a subsystem line for a device.
    m.pci_ids = {kIntelVendorLine, "\t9a40  TigerLake-LP GT2 [Iris Xe Graphics]",
                 "\t9a49  TigerLake-LP GT2 [Iris Xe Graphics]", "\t\t1028 0a1f  Subsystem line"};
    return m;
}

FakeMachine amd_8g() {
    FakeMachine m;
    m.brand = "AMD Ryzen 5 5600X 6-Core Processor";
    m.threads = 12;
    m.threads_per_core = 2;
    m.mem_total_kib = 12ull * 1024 * 1024;
    // The size is in bytes: 8589934592 is 8 * 2^30, reported as 8.0. As 8.0 * 0.9 is only 7.2, the
    // card is too small for graphics mode, and the advice comes from the ram: (12 - 4) * 0.8 is
    // 6.4, hence qwen2.5:7b on the processor.
    m.cards = {{"0x1002", "0x73ff", "8589934592"}};
    m.pci_ids = {kAmdVendorLine, "\t73ff  Navi 23 [Radeon RX 6600/6600 XT/6600M]"};
    return m;
}

// 4 GB of ram leave a budget of (4 - 4) * 0.8 = 0, so no local row fits and the advice is the
// cloud one.
FakeMachine no_gpu_4g() {
    FakeMachine m;
    m.brand = "Intel(R) Celeron(R) N4020 CPU @ 1.10GHz";
    m.threads = 2;
    m.threads_per_core = 0;  // no topology: one core is assumed
    m.mem_total_kib = 4ull * 1024 * 1024;
    return m;
}

// Reads `free`, which on Linux also counts the blocks reserved for privileged processes;
// `available` would be smaller and could differ from the survey by more than the test allows.
double free_gb(const fs::path& p) {
    return hardware::gigabytes(static_cast<double>(fs::space(p).free));
}

struct MachineCase {
    const char* label;
    FakeMachine machine;
    unsigned nvidia_count;
    std::string nvidia_name;
    std::uint64_t nvidia_bytes;
    json hardware;  // without diskFreeGb
    std::string model, tier;
};

// The expected replies follow from the machines above. 17171480576 bytes are about 15.99 GB and
// are reported as 16.0; 16.0 * 0.9 is 14.4, which reaches gemma4:e4b but not the 20 of gemma4:26b.
// The laptop's Intel adapter is reported yet never counts as graphics memory, so its 15.8 GB of
// ram give 9.44 and gemma4:e2b on the processor.
std::vector<MachineCase> machine_cases() {
    return {
        {"desktop with two NVIDIA cards", desktop_nvidia(), 2, "NVIDIA GeForce RTX 4080",
         17171480576ull,
         {{"platform", "linux"},
          {"cpuBrand", "AMD Ryzen 7 7700X 8-Core Processor"},
          {"cpuCores", 8},
          {"cpuThreads", 16},
          {"ramGb", 32.0},
          {"gpu", {{"vendor", "nvidia"}, {"name", "NVIDIA GeForce RTX 4080"}, {"vram_gb", 16.0}, {"count", 2}}},
          {"ollamaInstalled", false}},
         "gemma4:e4b", "basic"},
        {"laptop with Intel graphics", laptop_intel(), 0, "", 0,
         {{"platform", "linux"},
          {"cpuBrand", "11th Gen Intel(R) Core(TM) i7-1165G7 @ 2.80GHz"},
          {"cpuCores", 4},
          {"cpuThreads", 8},
          {"ramGb", 15.8},
          {"gpu", {{"vendor", "intel"}, {"name", "TigerLake-LP GT2 [Iris Xe Graphics]"}, {"vram_gb", 0.0}, {"count", 1}}},
          {"ollamaInstalled", false}},
         "gemma4:e2b", "cpu"},
        {"AMD card with 8 GB", amd_8g(), 0, "", 0,
         {{"platform", "linux"},
          {"cpuBrand", "AMD Ryzen 5 5600X 6-Core Processor"},
          {"cpuCores", 6},
          {"cpuThreads", 12},
          {"ramGb", 12.0},
          {"gpu", {{"vendor", "amd"}, {"name", "Navi 23 [Radeon RX 6600/6600 XT/6600M]"}, {"vram_gb", 8.0}, {"count", 1}}},
          {"ollamaInstalled", false}},
         "qwen2.5:7b", "cpu"},
        {"no GPU and 4 GB", no_gpu_4g(), 0, "", 0,
         {{"platform", "linux"},
          {"cpuBrand", "Intel(R) Celeron(R) N4020 CPU @ 1.10GHz"},
          {"cpuCores", 1},
          {"cpuThreads", 2},
          {"ramGb", 4.0},
          {"gpu", nullptr},
          {"ollamaInstalled", false}},
         "gemini-3.5-flash", "cloud"},
    };
}

class SurveyTest : public HardwareTest {};

TEST_F(SurveyTest, EachMachineIsReportedExactlyAndGetsItsRow) {
    for (auto& c : machine_cases()) {
        SCOPED_TRACE(c.label);
        // The tree of the previous machine has to go first: the last machine has no cards, and a
        // card directory left behind would be reported as its own.
        fs::remove_all(root_);
        use_machine(c.machine);
        // Called for a count of 0 too, so that the two devices of the first machine do not carry
        // over to the next ones.
        nvidia(c.nvidia_count, c.nvidia_name, c.nvidia_bytes);

        auto hw = call("detect_system_hardware");
        ASSERT_TRUE(hw.ok) << hw.value;
        EXPECT_NEAR(hw.value["diskFreeGb"].get<double>(), free_gb(root_), 1.0);  // other programs write meanwhile
        // With the live figure removed the rest can be compared as a whole, which also catches a
        // key too many or too few.
        json rest = hw.value;
        rest.erase("diskFreeGb");
        EXPECT_EQ(rest, c.hardware);

        auto both = call("detect_hardware_and_recommend");
        ASSERT_TRUE(both.ok) << both.value;
        // Only the adapter is compared here, because the free space may have moved since the first
        // call.
        EXPECT_EQ(both.value["hardware"]["gpu"], c.hardware["gpu"]);
        const json& advice = both.value["recommendation"];
        // The free space is that of the real volume holding the tree, so these models are only
        // reached when the computer running the test has room: gemma4:e4b needs 14.6 GB free, its
        // download plus 5.
        EXPECT_EQ(advice["modelId"], c.model);
        EXPECT_EQ(advice["tier"], c.tier);
        EXPECT_EQ(advice["canRunLocal"], c.tier != "cloud");
        EXPECT_EQ(advice["needsOllama"], c.tier != "cloud");
        // All three roles get the same advice, and each is a full copy of the recommendation
        // object, not a reference by id.
        EXPECT_EQ(both.value["tiers"], json({{"primary", advice}, {"analytical", advice}, {"operative", advice}}));

        auto alone = call("get_model_recommendation");
        ASSERT_TRUE(alone.ok);
        // Asking for the recommendation alone must give the very object that the combined command
        // embeds.
        EXPECT_EQ(alone.value, advice);
    }
}

// Comparing the whole object fixes the key names as well as the texts. A cloud model has nothing
// to download, so both sizes are 0.0 instead of being left out.
TEST_F(SurveyTest, TheCloudAdviceCarriesItsOwnTexts) {
    use_machine(no_gpu_4g());
    auto r = call("get_model_recommendation");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value, json({{"modelId", "gemini-3.5-flash"},
                             {"displayName", "Gemini 3.5 Flash"},
                             {"paramBillions", 0.0},
                             {"downloadGb", 0.0},
                             {"tier", "cloud"},
                             {"tierLabel", "Local model does not fit"},
                             {"experience",
                              "Free memory or disk space, or configure a cloud provider. Check its current "
                              "pricing, eligibility and limits before connecting."},
                             {"canRunLocal", false},
                             {"needsOllama", false}}));
}

// The same machine reports false in the table above; the executable put on PATH is the only
// difference. Its 4 GB do not matter, since being installed is independent of whether a model
// fits.
TEST_F(SurveyTest, AnEngineOnPathCountsAsInstalled) {
    use_machine(no_gpu_4g());
    install_engine();
    auto r = call("detect_system_hardware");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value["ollamaInstalled"], true);
}

TEST_F(SurveyTest, AnEmptyOrMissingSystemFallsBackToDefaults) {
    // Nothing at all below the root: no processors, no memory, no volume.
    env_.set("QV_TEST_SYSTEM_ROOT", (work_ / "nothing-here").string());
    // The root path does not exist, so each reader has to cope with missing files without failing
    // the command.
    auto r = call("detect_system_hardware");
    ASSERT_TRUE(r.ok);
    // The core count falls back to 1 even though 0 threads are reported, so cpuCores may exceed
    // cpuThreads. Without a volume diskFreeGb is exactly 0.0, which is why it can stay in the
    // comparison here.
    EXPECT_EQ(r.value, json({{"platform", "linux"},
                             {"cpuBrand", "Unknown CPU"},
                             {"cpuCores", 1},
                             {"cpuThreads", 0},
                             {"ramGb", 0.0},
                             {"gpu", nullptr},
                             {"diskFreeGb", 0.0},
                             {"ollamaInstalled", false}}));
}

// ---- the adapter detectors -------------------------------------------------

struct CardCase {
    // A row for the DRM detectors: the cards in the order they are listed, the id list used to
    // name them, and the expected "gpu" value, null when no card qualifies.
    const char* label;
    std::vector<FakeCard> cards;
    std::vector<std::string> pci_ids;
    json gpu;
};

// For an AMD card whose name is known, a size that is missing, 0 or 4.0 GB gives way to the size
// known for the model, while 4.1 GB is kept. 4402341478 bytes are 4.1 GB, the first step above the
// limit after rounding. An unknown model keeps what the driver reported, or gets 0 when it
// reported nothing.
TEST_F(SurveyTest, DrmPassesChooseByVendorIdAndTheAmdMemoryRule) {
    const std::string xtx = "\t744c  Navi 31 [Radeon RX 7900 XTX]";
    const std::string vega = "\t15d8  Picasso/Raven 2 [Radeon Vega Series]";
    auto amd = [](const char* name, double gb) {
        return json{{"vendor", "amd"}, {"name", name}, {"vram_gb", gb}, {"count", 1}};
    };
    // The AMD pass covers the whole list before Intel is considered, so an AMD card in second
    // place wins over an Intel one in first. An AMD id without a name still gives an adapter,
    // labelled with its ids, whereas an Intel card needs iris, uhd or arc in its name: "UHD
    // Graphics 770" would count, "HD Graphics 620" does not.
    const CardCase cases[] = {
        {"7900 XTX at 4.0 GB takes the known size", {{"0x1002", "0x744c", "4294967296"}},
         {kAmdVendorLine, xtx}, amd("Navi 31 [Radeon RX 7900 XTX]", 24)},
        {"7900 XTX without a size", {{"0x1002", "0x744c", std::nullopt}}, {kAmdVendorLine, xtx},
         amd("Navi 31 [Radeon RX 7900 XTX]", 24)},
        {"7900 XTX with size 0", {{"0x1002", "0x744c", "0"}}, {kAmdVendorLine, xtx},
         amd("Navi 31 [Radeon RX 7900 XTX]", 24)},
        {"7900 XTX above 4.0 keeps its size", {{"0x1002", "0x744c", "4402341478"}},
         {kAmdVendorLine, xtx}, amd("Navi 31 [Radeon RX 7900 XTX]", 4.1)},
        {"unknown model at 4.0", {{"0x1002", "0x15d8", "4294967296"}}, {kAmdVendorLine, vega},
         amd("Picasso/Raven 2 [Radeon Vega Series]", 4.0)},
        {"unknown model without a size", {{"0x1002", "0x15d8", std::nullopt}}, {kAmdVendorLine, vega},
         amd("Picasso/Raven 2 [Radeon Vega Series]", 0)},
        {"AMD device missing from the id list", {{"0x1002", "0xabcd", "2147483648"}}, {kAmdVendorLine},
         amd("AMD graphics [1002:abcd]", 2.0)},
        {"AMD wins over an Intel card listed first",
         {{"0x8086", "0xa780", std::nullopt}, {"0x1002", "0x15d8", "536870912"}},
         {kAmdVendorLine, vega, kIntelVendorLine, "\ta780  Raptor Lake-S GT1 [UHD Graphics 770]"},
         amd("Picasso/Raven 2 [Radeon Vega Series]", 0.5)},
        // "Workstation" holds the letters "ati"; only the vendor id makes an AMD card.
        {"a non-AMD name with ati in it", {{"0x10de", "0x2230", std::nullopt}},
         {kNvidiaVendorLine, "\t2230  GA102GL [RTX A6000 Workstation]"}, nullptr},
        {"Intel without iris, uhd or arc", {{"0x8086", "0x5916", std::nullopt}},
         {kIntelVendorLine, "\t5916  HD Graphics 620"}, nullptr},
        {"Intel Arc with its own memory", {{"0x8086", "0x56a0", "17095983104"}},
         {kIntelVendorLine, "\t56a0  DG2 [Arc A770]"},
         json{{"vendor", "intel"}, {"name", "DG2 [Arc A770]"}, {"vram_gb", 15.9}, {"count", 1}}},
        {"no card", {}, {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Rows have different numbers of cards, and the last has none, so each has to start from
        // an empty tree.
        fs::remove_all(root_);
        FakeMachine m;
        m.cards = c.cards;
        m.pci_ids = c.pci_ids;
        use_machine(m);
        auto r = call("detect_system_hardware");
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.value["gpu"], c.gpu);
    }
}

// A file that does not exist gives an empty list, so a library that was never called shows up as a
// mismatch and not as an error.
std::vector<std::string> log_lines(const fs::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// A failure at any step must drop the NVIDIA result entirely, with no half-filled adapter, and let
// the Intel card of the tree be reported. The log shows that the library is also closed properly
// on the way out.
TEST_F(SurveyTest, ManagementLibraryFailuresFallBackToTheDrmPasses) {
    FakeMachine m;
    m.cards = {{"0x8086", "0xa780", std::nullopt}};
    m.pci_ids = {kIntelVendorLine, "\ta780  Raptor Lake-S GT1 [UHD Graphics 770]"};
    use_machine(m);
    const json intel = {{"vendor", "intel"}, {"name", "Raptor Lake-S GT1 [UHD Graphics 770]"}, {"vram_gb", 0.0}, {"count", 1}};
    // Pairs the library call that is made to fail with the calls expected in the log, the failing
    // one included.
    struct Case {
        const char* fail;
        std::vector<std::string> calls;
    };
    // A failed init has nothing to undo, so no shutdown follows it. From count on init has
    // succeeded, and shutdown must come last however early the sequence stops.
    const Case cases[] = {
        {"init", {"init"}},
        {"count", {"init", "count", "shutdown"}},
        {"handle", {"init", "count", "handle", "shutdown"}},
        {"name", {"init", "count", "handle", "name", "shutdown"}},
        {"memory", {"init", "count", "handle", "name", "memory", "shutdown"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fail);
        // A log of its own for each case keeps the calls of earlier cases out of the comparison.
        const fs::path log = work_ / (std::string("nvml-") + c.fail + ".log");
        // Apart from the injected failure this is a valid 12 GB card, so a failure that went
        // unnoticed would show as an NVIDIA adapter.
        nvidia(1, "GeForce RTX 3060", 12884901888ull);
        env_.set("FAKE_NVML_FAIL", c.fail);
        env_.set("FAKE_NVML_LOG", log.string());
        auto r = call("detect_system_hardware");
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.value["gpu"], intel);
        EXPECT_EQ(log_lines(log), c.calls);
    }
}

TEST_F(SurveyTest, ManagementLibraryNamesAndAbsence) {
    // The default machine has no cards, so the DRM passes find nothing and a null adapter means
    // that the library gave none.
    use_machine(FakeMachine{});
    struct Case {
        const char* label;
        std::optional<std::string> library;  // none: the stand-in
        unsigned count;
        std::string name;
        json gpu;
    };
    // 12884901888 bytes are 12 * 2^30, hence 12.0 in each expected adapter.
    auto nv = [](const char* name, unsigned count) {
        return json{{"vendor", "nvidia"}, {"name", name}, {"vram_gb", 12.0}, {"count", count}};
    };
    // The maker is put in front only when the name lacks it, so it never appears twice. A name
    // that is not valid UTF-8 loses the whole adapter; nlohmann's dump throws on such bytes by
    // default, so the name could not be sent as it is.
    const Case cases[] = {
        {"bare name gets the maker", std::nullopt, 1, "GeForce RTX 3060", nv("NVIDIA GeForce RTX 3060", 1)},
        {"name with the maker is kept", std::nullopt, 3, "NVIDIA RTX A2000", nv("NVIDIA RTX A2000", 3)},
        {"no device", std::nullopt, 0, "GeForce RTX 3060", nullptr},
        {"name that is not UTF-8", std::nullopt, 1, "GeForce \xff\xfe", nullptr},
        {"library absent", (work_ / "no-such-library.so").string(), 1, "GeForce RTX 3060", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // env_ lives as long as the test, not the row, so the library path is set each time
        // instead of relying on the row before.
        env_.set("QV_TEST_NVML_LIBRARY", c.library.value_or(QV_FAKE_NVML));
        nvidia(c.count, c.name, 12884901888ull);
        auto r = call("detect_system_hardware");
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.value["gpu"], c.gpu);
    }
}

// Runs against the real system, so it checks relations between values, not the values themselves.
TEST(SystemInfoTest, ThisMachineHasProcessorsMemoryAndARootVolume) {
    platform::SystemInfo sys("/");
    EXPECT_FALSE(sys.processor_brands().empty());
    EXPECT_GE(sys.physical_cores().value_or(1), 1u);
    // The brand list has an entry per logical processor and serves as their count. Where no
    // topology is available, value_or(1) lets both core checks pass.
    EXPECT_LE(sys.physical_cores().value_or(1), sys.processor_brands().size());
    auto mem = sys.memory();
    EXPECT_GT(mem.total_bytes, 0u);
    EXPECT_LE(mem.available_bytes, mem.total_bytes);
    auto vols = sys.volumes();
    // An assertion, not an expectation, because vols[0] below must not be read from an empty list.
    ASSERT_EQ(vols.size(), 1u);
    EXPECT_EQ(vols[0].mount_point, "/");
    EXPECT_LE(vols[0].free_bytes, vols[0].size_bytes);
}

}  // namespace
}  // namespace qv::testing
