#include "settings/store.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "settings/settings_support.hpp"

namespace qv::settings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::TempHome;
using testing::write_file;

std::string text_of(size_t n, char c = 'x') {
    return std::string(n, c);
}

TEST(SafeWriter, SizeGuardBounds) {
    struct Case {
        size_t existing;
        size_t fresh;
        bool refused;
    };
    for (const Case& c :
         {Case{201, 99, true}, Case{201, 100, false}, Case{200, 5, false}, Case{5000, 0, true}}) {
        TempHome home;
        auto target = home.path() / "s.json";
        write_file(target, text_of(c.existing));
        auto r = write_config_safely(target, text_of(c.fresh, 'y'));
        if (c.refused) {
            ASSERT_FALSE(r) << c.existing << "/" << c.fresh;
            EXPECT_EQ(r.error(), "Config safety: refusing to overwrite " +
                                     std::to_string(c.existing) + " bytes with " +
                                     std::to_string(c.fresh) + " bytes (likely corruption)");
            EXPECT_EQ(read_file(target), text_of(c.existing));
            EXPECT_FALSE(fs::exists(home.path() / "s.json.bak"));
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(read_file(target), text_of(c.fresh, 'y'));
        }
    }
}

TEST(SafeWriter, CopiesRotateAndNoTemporaryStays) {
    TempHome home;
    auto target = home.path() / "config.json";
    ASSERT_TRUE(write_config_safely(target, "O"));
    EXPECT_FALSE(fs::exists(home.path() / "config.json.bak")) << "a first write makes no copies";
    for (const char* t : {"A", "B", "C"}) ASSERT_TRUE(write_config_safely(target, t));
    EXPECT_EQ(read_file(target), "C");
    EXPECT_EQ(read_file(home.path() / "config.json.bak"), "B");
    EXPECT_EQ(read_file(home.path() / "config.json.bak2"), "A");
    for (auto& e : fs::directory_iterator(home.path()))
        EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
}

TEST(SafeWriter, PathWithoutExtensionGetsOneAppended) {
    TempHome home;
    auto target = home.path() / "mobile";
    ASSERT_TRUE(write_config_safely(target, "1"));
    ASSERT_TRUE(write_config_safely(target, "2"));
    EXPECT_EQ(read_file(home.path() / "mobile.json.bak"), "1");
}

TEST(SafeWriter, FailedRenameNamesTheCauseAndLeavesTarget) {
    TempHome home;
    auto target = home.path() / "dir.json";
    fs::create_directories(target / "inner");
    auto r = write_config_safely(target, text_of(150));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Failed to rename temp config: ", 0), 0u) << r.error();
    EXPECT_TRUE(fs::is_directory(target / "inner"));
}

TEST(ConfigStore, LoadConfigValueCases) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no file
        std::string expect;               // dumped value, or "ERR:" + prefix of the error
    };
    const Case cases[] = {
        {"missing", std::nullopt, "{}"},
        {"empty", "", "{}"},
        {"marks and blanks", "\xEF\xBB\xBF\xEF\xBB\xBF \n\t\xC2\xA0\xE3\x80\x80", "{}"},
        {"marks then object", "\xEF\xBB\xBF\xEF\xBB\xBF{\"a\":1}", R"({"a":1})"},
        {"array", "[1, 2]", "[1,2]"},
        {"not utf-8", "{\"a\":\"\xff\"}", "{}"},
        {"not json", "{\"a\":", "ERR:EOF while parsing a value at line 1 column 5"},
        {"trailing", "{} x", "ERR:trailing characters at line 1 column 4"},
    };
    for (const auto& c : cases) {
        TempHome home;
        if (c.file) write_file(home.data_dir() / "config.json", *c.file);
        auto v = load_config_value();
        if (c.expect.rfind("ERR:", 0) == 0) {
            ASSERT_FALSE(v) << c.name;
            EXPECT_EQ(v.error(), c.expect.substr(4)) << c.name;
        } else {
            ASSERT_TRUE(v) << c.name << ": " << v.error();
            EXPECT_EQ(v->dump(), c.expect) << c.name;
        }
    }
}

TEST(ConfigStore, SaveWritesSortedPrettyTextAndCreatesTheFolder) {
    TempHome home;
    json v = {{"b", {{"y", 1.0}, {"x", json::array()}}}, {"a", "é"}, {"Z", json::object()}};
    ASSERT_TRUE(save_config_value(v));
    EXPECT_EQ(
        read_file(home.data_dir() / "config.json"),
        "{\n  \"Z\": {},\n  \"a\": \"é\",\n  \"b\": {\n    \"x\": [],\n    \"y\": 1.0\n  }\n}");
}

TEST(ConfigStore, SingleKeyReaders) {
    struct Case {
        std::optional<std::string> file;
        std::string mcp;       // dumped read_mcp_servers, or "ERR"
        std::string business;  // active_business_id
    };
    const Case cases[] = {
        {std::nullopt, "[]", ""},
        {R"({"mcpServers":{"k":1},"activeBusinessId":"biz_1"})", R"({"k":1})", "biz_1"},
        {R"({"activeBusinessId":5})", "[]", ""},
        {"\xEF\xBB\xBF{\"mcpServers\":[1],\"activeBusinessId\":\"b\"}", "[]", "b"},
        {"not json", "[]", ""},
        {"[1,2]", "[]", ""},
        {"{\"mcpServers\":\"\xff\"}", "ERR", ""},
    };
    for (const auto& c : cases) {
        TempHome home;
        if (c.file) write_file(home.data_dir() / "config.json", *c.file);
        auto m = read_mcp_servers();
        if (c.mcp == "ERR") {
            ASSERT_FALSE(m);
            EXPECT_EQ(m.error(), "Failed to read config: stream did not contain valid UTF-8");
        } else {
            ASSERT_TRUE(m) << m.error();
            EXPECT_EQ(m->dump(), c.mcp) << c.file.value_or("<none>");
        }
        EXPECT_EQ(active_business_id(), c.business) << c.file.value_or("<none>");
    }
}

TEST(ConfigStore, PathsNeedAHome) {
    TempHome home;
    EXPECT_EQ(*config_path(), home.data_dir() / "config.json");
    EXPECT_EQ(*wallets_path(), home.data_dir() / "wallets.json");
}

TEST(ConfigUpdate, FileThatCannotBeReadIsNeverReplaced) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"not utf-8", [](const fs::path& p) { write_file(p, "{\"a\":\"\xff\"}"); }},
        {"a folder", [](const fs::path& p) { fs::create_directories(p / "x"); }},
    };
    for (const auto& c : cases) {
        TempHome home;
        auto file = home.data_dir() / "config.json";
        c.make(file);
        auto before = fs::is_directory(file) ? std::string("<dir>") : read_file(file);
        auto r = update_config_value([](Json& v) -> Result<void> {
            v["pinHash"] = "";
            return {};
        });
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().rfind("Config safety: refusing to replace " + file.string() +
                                      ", which exists but could not be read (",
                                  0),
                  0u)
            << r.error();
        EXPECT_EQ(fs::is_directory(file) ? std::string("<dir>") : read_file(file), before)
            << c.name;
    }
}

TEST(ConfigUpdate, TextThatIsNotJsonIsRefusedWithTheFaultsPlace) {
    // Small and large: the size guard must not be what keeps the file.
    const std::pair<std::string, std::string> cases[] = {
        {"{\"pinHash\": \"$2b$12$x\",\n}", "trailing comma at line 2 column 1"},
        {"{\"a\": 1,\n  \"b\": [1 2]" + std::string(300, ' ') + "}",
         "expected `,` or `]` at line 2 column 11"},
        {"oops", "expected value at line 1 column 1"},
    };
    for (const auto& [text, fault] : cases) {
        TempHome home;
        auto file = home.data_dir() / "config.json";
        write_file(file, text);
        bool changed = false;
        auto r = update_config_value([&](Json& v) -> Result<void> {
            changed = true;
            v["k"] = 1;
            return {};
        });
        ASSERT_FALSE(r) << text;
        EXPECT_FALSE(changed);
        EXPECT_EQ(r.error(), "Config safety: refusing to replace " + file.string() +
                                 ", which does not parse as JSON (" + fault + ")");
        EXPECT_EQ(read_file(file), text);
        EXPECT_FALSE(fs::exists(home.data_dir() / "config.json.bak"));

        StoredState state = StoredState::parsed;
        std::string cause;
        EXPECT_FALSE(load_config_for_update(&state, &cause));
        EXPECT_EQ(state, StoredState::not_json);
        EXPECT_EQ(cause, fault);
    }
}

TEST(ConfigUpdate, MissingOrBlankStartsEmpty) {
    for (std::optional<std::string> text :
         {std::optional<std::string>(), std::optional<std::string>(" \n")}) {
        TempHome home;
        auto file = home.data_dir() / "config.json";
        if (text) write_file(file, *text);
        ASSERT_TRUE(update_config_value([](Json& v) -> Result<void> {
            v["k"] = std::string(120, 'k');
            return {};
        }));
        EXPECT_EQ(json::parse(read_file(file)), json({{"k", std::string(120, 'k')}}));
    }
}

TEST(ConfigUpdate, ConcurrentWritersLoseNoChange) {
    TempHome home;
    constexpr int kThreads = 8, kRounds = 12;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kRounds; ++i) {
                auto r = update_config_value([&](Json& v) -> Result<void> {
                    v["count"] = v.value("count", 0) + 1;
                    v["t" + std::to_string(t)] = i;
                    // Long enough that the size guard never steps in.
                    v["padding"] = std::string(120, 'p');
                    return {};
                });
                ASSERT_TRUE(r) << r.error();
            }
        });
    }
    for (auto& th : threads) th.join();
    auto v = load_config_value();
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["count"], kThreads * kRounds);
}

TEST(ConfigUpdate, WritersInSeveralProcessesLoseNoChange) {
    TempHome home;
    constexpr int kProcesses = 8, kRounds = 25;
    std::vector<platform::Child> children;
    for (int p = 0; p < kProcesses; ++p) {
        platform::SpawnOptions options;
        options.program = QV_SETTINGS_WRITER;
        options.args = {"bump", "p" + std::to_string(p), std::to_string(kRounds)};
        options.env = platform::current_environment();
        platform::env_set(options.env, "HOME", home.path().string());
        options.std_err = platform::Stdio::inherit();
        auto child = platform::spawn(options);
        ASSERT_TRUE(child) << child.error();
        children.push_back(std::move(child).value());
    }
    for (auto& child : children) {
        auto status = child.wait();
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->success()) << status->code;
    }
    auto v = load_config_value();
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ((*v)["count"], kProcesses * kRounds) << v->dump();
    for (int p = 0; p < kProcesses; ++p) EXPECT_EQ((*v)["p" + std::to_string(p)], kRounds - 1);
    EXPECT_TRUE(fs::exists(home.data_dir() / "config.json.lock"));
}

}  // namespace
}  // namespace qv::settings
