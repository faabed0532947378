/*
 * Builds a pretend machine as files under a temporary root and passes its place on through
 * environment variables. SetUp has to run first, as it makes the directories and sets the
 * variables; a test then adds machine files, NVIDIA cards or an engine and sends a command through
 * the application's command table. Until it does, there are no cards and no engine.
 */
#include "hardware/hardware_support.hpp"

#include <fstream>

#include <asio.hpp>

#include "app/command.hpp"
#include "platform/env.hpp"

namespace qv::testing {
namespace fs = std::filesystem;

namespace {
// Replaces an existing file. The stream is a temporary, closed at the end of its statement, so the
// text is written out on return.
void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

void write_machine(const fs::path& root, const FakeMachine& m) {
    // User, system and idle time are 400, 100 and 500, so half the time is busy. Each thread's
    // line keeps that ratio with 100, 25 and 125.
    std::string cpuinfo, stat = "cpu  400 0 100 500 0 0 0 0 0 0\n";
    for (unsigned i = 0; i < m.threads; ++i) {
        cpuinfo += "processor\t: " + std::to_string(i) + "\nvendor_id\t: Test\nmodel name\t: " + m.brand +
                   "\nflags\t\t: fpu\n\n";
        stat += "cpu" + std::to_string(i) + " 100 0 25 125 0 0 0 0 0 0\n";
        // Zero leaves the topology files out and also guards the division below.
        if (m.threads_per_core) {
            fs::path topo = root / "sys/devices/system/cpu" / ("cpu" + std::to_string(i)) / "topology";
            put(topo / "physical_package_id", "0\n");
            // With two threads per core, threads 0 and 1 share core 0, and threads 2 and 3 share
            // core 1.
            put(topo / "core_id", std::to_string(i / m.threads_per_core) + "\n");
        }
    }
    stat += "intr 1\nctxt 2\n";
    put(root / "proc/cpuinfo", cpuinfo);
    put(root / "proc/stat", stat);
    put(root / "proc/meminfo", "MemTotal:       " + std::to_string(m.mem_total_kib) +
                                   " kB\nMemFree:          1000 kB\nMemAvailable:   " +
                                   std::to_string(m.mem_available_kib) + " kB\n");
    fs::create_directories(root / "sys/class/drm");
    for (std::size_t i = 0; i < m.cards.size(); ++i) {
        fs::path dev = root / "sys/class/drm" / ("card" + std::to_string(i)) / "device";
        put(dev / "vendor", m.cards[i].vendor + "\n");
        put(dev / "device", m.cards[i].device + "\n");
        if (m.cards[i].vram) put(dev / "mem_info_vram_total", *m.cards[i].vram + "\n");
        // A connector beside the card is not a card.
        put(root / "sys/class/drm" / ("card" + std::to_string(i) + "-DP-1") / "status", "connected\n");
    }
    std::string ids = "# test list\n";
    // Lines are written as given; the tabs that mark devices in this format must come from the
    // caller.
    for (const auto& l : m.pci_ids) ids += l + "\n";
    put(root / "usr/share/misc/pci.ids", ids);
}

void HardwareTest::SetUp() {
    home_.emplace();
    work_ = make_temp_dir("qv-hardware-");
    root_ = work_ / "machine";
    fs::create_directories(work_ / "bin");
    // PATH holds only this directory, so an engine installed on the host is not found.
    env_.set("PATH", (work_ / "bin").string());
    env_.set("QV_TEST_OLLAMA_PORT", std::to_string(free_port()));
    env_.set("QV_TEST_SYSTEM_ROOT", root_.string());
    env_.set("QV_TEST_NVML_LIBRARY", QV_FAKE_NVML);
    // The fake library reports one device when this is unset, so zero must be explicit.
    env_.set("FAKE_NVML_COUNT", "0");
    for (const char* n : {"FAKE_NVML_NAME", "FAKE_NVML_TOTAL", "FAKE_NVML_FAIL", "FAKE_NVML_LOG"})
        env_.unset(n);
}

void HardwareTest::use_machine(const FakeMachine& m) { write_machine(root_, m); }

// Name and memory apply to device 0; the fake library refuses a handle for any higher index,
// whatever the count.
void HardwareTest::nvidia(unsigned count, const std::string& name, std::uint64_t total_bytes) {
    env_.set("FAKE_NVML_COUNT", std::to_string(count));
    env_.set("FAKE_NVML_NAME", name);
    env_.set("FAKE_NVML_TOTAL", std::to_string(total_bytes));
}

void HardwareTest::install_engine() {
    fs::path p = work_ / "bin/ollama";
    put(p, "#!/bin/sh\necho 'ollama version is 0.0.1'\n");
    fs::permissions(p, fs::perms::owner_all);
}

CommandReply HardwareTest::call(const std::string& name) {
    bool routed = false;
    auto r = call_command(router::command_table(), name, nlohmann::json::object(), &routed);
    // Checks only that the name is in the table. An error reply is returned for the test to judge.
    EXPECT_TRUE(routed) << name;
    return r;
}

}  // namespace qv::testing
