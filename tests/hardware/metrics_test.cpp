// The load reading: on this machine against free and df, on a fixture
// machine, without any volume, and how its percentages are written.
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hardware/hardware_support.hpp"
#include "hardware/survey.hpp"

namespace qv::testing {
namespace {

using nlohmann::json;

// The second field of the line of `out` that starts with `label`.
double field(const std::string& out, const std::string& label, int index) {
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
        if (l.rfind(label, 0) != 0) continue;
        std::istringstream f(l);
        std::string w;
        for (int i = 0; i <= index; ++i) f >> w;
        return std::stod(w);
    }
    ADD_FAILURE() << "no " << label << " in " << out;
    return -1;
}

TEST(SystemMetrics, ThisMachineAgreesWithFreeAndDf) {
    auto m = call_command(router::command_table(), "get_system_metrics", json::object());
    ASSERT_TRUE(m.ok) << m.value;
    const json& v = m.value;
    for (const char* k : {"cpuPercent", "memPercent", "diskPercent"}) {
        EXPECT_GE(v[k].get<double>(), 0.0) << k;
        EXPECT_LE(v[k].get<double>(), 100.0) << k;
    }
    auto free_out = run_program({"free", "-b"});
    auto df_out = run_program({"df", "-B1", "--output=source,size,used", "/"});
    ASSERT_EQ(free_out.exit_code, 0);
    ASSERT_EQ(df_out.exit_code, 0);
    EXPECT_EQ(v["memTotalGb"], hardware::gigabytes(field(free_out.out, "Mem:", 1)));
    EXPECT_EQ(v["diskTotalGb"], hardware::gigabytes(field(df_out.out, "/", 1)));
    // Used space moves while other programs on this machine write; the total does not.
    EXPECT_NEAR(v["diskUsedGb"].get<double>(), hardware::gigabytes(field(df_out.out, "/", 2)), 1.0);
    EXPECT_LE(v["memUsedGb"].get<double>(), v["memTotalGb"].get<double>());
    EXPECT_EQ(v["diskLabel"], "/");
}

class MetricsTest : public HardwareTest {};

TEST_F(MetricsTest, FixtureMachineAndAMachineWithoutVolumes) {
    FakeMachine m;
    m.mem_total_kib = 8ull * 1024 * 1024;
    m.mem_available_kib = 6ull * 1024 * 1024;
    use_machine(m);
    auto r = call("get_system_metrics");
    ASSERT_TRUE(r.ok);
    // The fixture's counters stand still, so no time passed as load.
    EXPECT_EQ(r.value["cpuPercent"], 0.0);
    EXPECT_EQ(r.value["memPercent"], 25.0);
    EXPECT_EQ(r.value["memUsedGb"], 2.0);
    EXPECT_EQ(r.value["memTotalGb"], 8.0);
    EXPECT_EQ(r.value["diskLabel"], "/");

    env_.set("QV_TEST_SYSTEM_ROOT", (work_ / "nothing-here").string());
    auto none = call("get_system_metrics");
    ASSERT_TRUE(none.ok);
    EXPECT_EQ(none.value, json({{"cpuPercent", 0.0},
                                {"memPercent", 0.0},
                                {"memUsedGb", 0.0},
                                {"memTotalGb", 0.0},
                                {"diskPercent", 0.0},
                                {"diskUsedGb", 0.0},
                                {"diskTotalGb", 0.0},
                                {"diskLabel", "system"}}));
}

TEST(SystemMetrics, PercentagesKeepTheirShortestFraction) {
    hardware::SystemMetrics m;
    m.cpu_percent = 37.5f;
    m.mem_percent = 33.3f;
    m.disk_percent = 80.123f;
    m.mem_used_gb = 3.1;
    m.disk_label = "/";
    const json j = to_json(m);
    EXPECT_EQ(j["cpuPercent"].dump(), "37.5");
    EXPECT_EQ(j["memPercent"].dump(), "33.3");
    EXPECT_EQ(j["diskPercent"].dump(), "80.123");
    EXPECT_EQ(j["memUsedGb"].dump(), "3.1");
}

}  // namespace
}  // namespace qv::testing
