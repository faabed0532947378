#pragma once
// Machines for the hardware suite: a small /proc and /sys tree written from a
// description, the stand-in management library, and the environment that
// points the survey at both.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tools/support/command_call.hpp"
#include "tools/support/test_env.hpp"

namespace qv::testing {

struct FakeCard {
    std::string vendor;  // "0x1002"
    std::string device;  // "0x73ff"
    std::optional<std::string> vram;  // mem_info_vram_total, when the driver gives it
};

struct FakeMachine {
    std::string brand = "Test CPU";
    unsigned threads = 4;
    unsigned threads_per_core = 2;  // 0 writes no topology
    std::uint64_t mem_total_kib = 8 * 1024 * 1024;
    std::uint64_t mem_available_kib = 4 * 1024 * 1024;
    std::vector<FakeCard> cards;
    // Lines of the tree's pci.ids.
    std::vector<std::string> pci_ids;
};

// Writes the machine below `root`.
void write_machine(const std::filesystem::path& root, const FakeMachine& m);

// A private HOME, an empty PATH, a model-server port nobody listens on, the
// survey pointed at a machine tree and the stand-in library (with no NVIDIA
// device unless a test says so).
class HardwareTest : public ::testing::Test {
protected:
    void SetUp() override;
    void use_machine(const FakeMachine& m);
    void nvidia(unsigned count, const std::string& name, std::uint64_t total_bytes);
    // A working engine executable on PATH.
    void install_engine();
    CommandReply call(const std::string& name);

    std::optional<TempHome> home_;
    ScopedEnv env_;
    std::filesystem::path work_;
    std::filesystem::path root_;
};

}  // namespace qv::testing
