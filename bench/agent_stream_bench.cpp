// How long the page waits for the first token of a streamed agent reply,
// against what the model itself costs: the time from the call of
// send_agent_message_stream to the first agent-stream-token event, divided by
// the time from the call to the fake model server's first byte (its request
// log says when the request came; it answers at once). The real bundle runs
// each message in a fresh runtime, so most of the wait is that start-up;
// what follows the model's first byte is the bundle's parsing and our relay.
// Each run is paired with a bare start of the same runtime (`node -e 0`,
// started and waited for): the time to the provider's request over that
// start says what the agent-stream mode adds before its request goes out.
// After the run the medians are printed, for the environment as given and,
// where it names extra CA certificates, for one without them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/router.hpp"
#include "backend/runner.hpp"
#include "backend/runtime_paths.hpp"
#include "platform/env.hpp"
#include "platform/headless/headless_shell.hpp"
#include "platform/process.hpp"
#include "util/http_client.hpp"

#include "median.hpp"

namespace qv::agents {
void register_commands(router::CommandTable& t);
}

namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;
using Wall = std::chrono::system_clock;

struct Samples {
    std::vector<double> ratio, token_ms, first_byte_ms, bare_ms, byte_over_bare;
};
// Runs with the environment as given, and again without the extra CA
// certificates: the runtime reads that file at every start, which on a
// machine that sets it is most of a bare start.
Samples g_given, g_without_extra_ca;

double ms_since(Wall::time_point start, Wall::time_point end) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

using qv::bench::median;

// A developer tree on the real bundle, its own data folder and the fake
// model server as the agent's provider.
struct Setup {
    fs::path root = fs::temp_directory_path() /
                    ("qv-agent-bench-" + std::to_string(Wall::now().time_since_epoch().count()));
    qv::platform::Child server;
    int port = 0;
    std::string project, topic;

    Setup() {
        fs::create_directories(root / "dist");
        fs::create_directories(root / "home");
        fs::create_directories(root / "run");
        fs::permissions(root / "run", fs::perms::owner_all);
        fs::create_directory_symlink((std::string(QV_SOURCE_DIR) + "/bundle"), root / "dist" / "bundle");
        fs::current_path(root);
        qv::platform::set_env("DRAVIK_DEV", "1");
        qv::platform::set_env("HOME", (root / "home").string());
        qv::platform::set_env("XDG_RUNTIME_DIR", (root / "run").string());

        qv::platform::SpawnOptions o;
        o.program = "node";
        o.args = {(std::string(QV_SOURCE_DIR) + "/tests/tools/fake_llm_server.js"), "--delay-ms", "1"};
        o.env = qv::platform::current_environment();
        o.std_out = qv::platform::Stdio::pipe();
        auto child = qv::platform::spawn(o);
        if (!child) return;
        server = std::move(*child);
        auto line =
            server.std_out().read_line(qv::platform::deadline_after(std::chrono::seconds(10)));
        if (line && !line->data.empty()) port = std::stoi(line->data);
        qv::platform::set_env("QV_OLLAMA_BASE_URL",
                              "http://127.0.0.1:" + std::to_string(port) + "/v1");

        auto p = qv::backend::run_node_api({"create-project", "Bench"});
        if (p) project = Json::parse(*p)["data"].value("id", "");
        auto t = qv::backend::run_node_api({"create-topic", project, "General"});
        if (t) topic = Json::parse(*t)["data"].value("id", "");
    }
    ~Setup() {
        if (server.valid()) {
            (void)server.kill();
            (void)server.wait();
        }
        std::error_code ec;
        fs::current_path("/", ec);
        fs::remove_all(root, ec);
    }

    // When the fake server saw its latest request (milliseconds since 1970).
    std::optional<double> last_request_ms() {
        qv::http::ClientOptions options;
        options.https_only = false;
        options.total_timeout = std::chrono::seconds(5);
        auto client = qv::http::Client::create(options);
        if (!client) return std::nullopt;
        std::string body;
        auto ex = client->get(
            "http://127.0.0.1:" + std::to_string(port) + "/admin/requests",
            [](const auto&) { return true; },
            [&](std::string_view piece) {
                body.append(piece);
                return true;
            });
        if (!ex.completed) return std::nullopt;
        auto all = Json::parse(body, nullptr, false);
        if (!all.is_array() || all.empty()) return std::nullopt;
        return all.back().value("at", 0.0);
    }
};

Setup* g_setup = nullptr;

// Milliseconds from the spawn of `node -e 0` (the runtime the backend uses)
// to its exit.
std::optional<double> bare_node_ms() {
    auto paths = qv::backend::bundled_node_paths();
    qv::platform::SpawnOptions o;
    o.program = paths ? paths->program : qv::backend::find_system_node();
    o.args = {"-e", "0"};
    o.env = qv::platform::current_environment();
    const auto start = Wall::now();
    auto child = qv::platform::spawn(o);
    if (!child) return std::nullopt;
    auto status = child->wait();
    if (!status || !status->success()) return std::nullopt;
    return ms_since(start, Wall::now());
}

void first_token_runs(benchmark::State& state, Samples& out) {
    Setup& s = *g_setup;
    if (s.port == 0 || s.topic.empty()) {
        state.SkipWithError("the fake model server or the chat store did not start");
        return;
    }
    qv::platform::HeadlessShell shell;
    qv::app::App app(shell);
    qv::router::CommandTable table;
    qv::agents::register_commands(table);

    std::mutex mu;
    std::condition_variable cv;
    std::optional<Wall::time_point> first_token;
    shell.set_event_listener([&](const std::string& name, const std::string&) {
        if (name != "agent-stream-token") return;
        std::lock_guard lock(mu);
        if (!first_token) first_token = Wall::now();
        cv.notify_all();
    });

    for (auto _ : state) {
        {
            std::lock_guard lock(mu);
            first_token.reset();
        }
        auto done = std::make_shared<std::promise<bool>>();
        qv::router::CommandCall call;
        call.name = "send_agent_message_stream";
        call.args = {{"projectId", s.project},
                     {"topicId", s.topic},
                     {"message", "how are you today"},
                     {"modelOverride", "fake-model"},
                     {"providerOverride", "ollama"}};
        call.reply = [done](bool ok, Json) { done->set_value(ok); };
        const auto start = Wall::now();
        qv::router::route_command(table, &app, std::move(call));
        const bool ok = done->get_future().get();
        std::optional<Wall::time_point> token;
        {
            std::lock_guard lock(mu);
            token = first_token;
        }
        auto at = s.last_request_ms();
        if (!ok || !token || !at) {
            state.SkipWithError("a run gave no token");
            break;
        }
        const double token_ms = ms_since(start, *token);
        const double byte_ms =
            *at - std::chrono::duration<double, std::milli>(start.time_since_epoch()).count();
        out.token_ms.push_back(token_ms);
        out.first_byte_ms.push_back(byte_ms);
        if (byte_ms > 0) out.ratio.push_back(token_ms / byte_ms);
        if (auto bare = bare_node_ms()) {
            out.bare_ms.push_back(*bare);
            out.byte_over_bare.push_back(byte_ms / *bare);
        }
    }
}

constexpr const char* kExtraCa = "NODE_EXTRA_CA_CERTS";

void BM_FirstToken(benchmark::State& state) { first_token_runs(state, g_given); }
BENCHMARK(BM_FirstToken)->Iterations(41)->Unit(benchmark::kMillisecond);

// Registered only where the variable is set.
void BM_FirstTokenWithoutExtraCa(benchmark::State& state, std::string extra) {
    qv::platform::unset_env(kExtraCa);
    first_token_runs(state, g_without_extra_ca);
    qv::platform::set_env(kExtraCa, extra);
}

void print(const char* title, const Samples& s) {
    if (s.token_ms.empty()) return;
    std::printf("%s\n", title);
    std::printf("  median first token after the call: %.1f ms\n", median(s.token_ms));
    std::printf("  median provider first byte after the call: %.1f ms\n", median(s.first_byte_ms));
    std::printf("  median ratio first token / provider first byte: %.3f\n", median(s.ratio));
    std::printf("  median bare node -e 0: %.1f ms\n", median(s.bare_ms));
    std::printf("  median paired ratio provider first byte / bare node -e 0: %.3f\n",
                median(s.byte_over_bare));
}

}  // namespace

int main(int argc, char** argv) {
    qv::platform::ignore_sigpipe();
    Setup setup;
    g_setup = &setup;
    if (auto extra = qv::platform::get_env(kExtraCa)) {
        benchmark::RegisterBenchmark("BM_FirstTokenWithoutExtraCa", BM_FirstTokenWithoutExtraCa, *extra)
            ->Iterations(41)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print("environment as given:", g_given);
    print("without NODE_EXTRA_CA_CERTS:", g_without_extra_ca);
    std::fflush(stdout);
    g_setup = nullptr;
    return 0;
}
