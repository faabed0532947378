/*
 * Gives speech tests a controlled world of generated MP3 clips, a private Python, a sound server
 * without a real device and a headless application. SpeechSandbox points the process environment
 * at its pieces and NullSink adds its server address; programs spawned with that environment then
 * use them. Commands go in through SpeechApp, and their effects are read back from the edge_tts
 * log, the recorded sink and the kept page events. Effects that arrive late are polled for.
 */
#include "voice/speech_support.hpp"


#include <fstream>
#include <mutex>
#include <thread>

#include "app/resources.hpp"
#include "app/router.hpp"
#include "platform/process_info.hpp"
#include "voice/speech_synthesis.hpp"

namespace qv::testing {
namespace fs = std::filesystem;
using Json = nlohmann::json;
namespace {

// A failed tool is reported by EXPECT, which does not stop the test, so the path is returned even
// then. The clips share one folder, which is why each needs its own name.
fs::path make_mp3(const std::string& name, const std::string& words) {
    static fs::path dir = make_temp_dir("qv-speech-mp3-");
    fs::path wav = dir / (name + ".wav");
    fs::path mp3 = dir / (name + ".mp3");
    auto spoken = run_program({"espeak-ng", "-w", wav.string(), words});
    EXPECT_EQ(spoken.exit_code, 0) << spoken.err;
    auto encoded = run_program({"sox", wav.string(), mp3.string()});
    EXPECT_EQ(encoded.exit_code, 0) << encoded.err;
    return mp3;
}

std::string comm_of(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string s;
    std::getline(in, s);
    return s;
}

}  // namespace

const fs::path& short_mp3() {
    static fs::path p = make_mp3("short", "Hello there.");
    return p;
}

const fs::path& long_mp3() {
    static fs::path p =
        make_mp3("long",
                 "This is a much longer sentence that keeps the player busy for a good "
                 "few seconds, so that stopping it can be seen from the outside.");
    return p;
}

const fs::path& tiny_mp3() {
    static fs::path p = make_mp3("tiny", "Hi.");
    return p;
}

SpeechSandbox::SpeechSandbox(bool with_module) : root_(make_temp_dir("qv-speech-")) {
    const fs::path runtime = root_ / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    env_.set("XDG_RUNTIME_DIR", runtime.string());
    env_.set("FAKE_EDGE_TTS_LOG", (root_ / "edge_tts.log").string());
    env_.set("FAKE_EDGE_TTS_AUDIO", short_mp3().string());
    // Cleared so that settings left in the outer environment cannot change how the fake behaves;
    // tests set them as needed.
    env_.set("FAKE_EDGE_TTS_FAIL_VOICES", std::nullopt);
    env_.set("FAKE_EDGE_TTS_BYTES", std::nullopt);
    env_.set("FAKE_EDGE_TTS_SLEEP", std::nullopt);
    // An inherited path could supply edge_tts even to a sandbox made without the module.
    env_.set("PYTHONPATH", std::nullopt);
    // No other Python with the module may answer instead of the private one.
    env_.set("PATH", "/usr/bin:/bin");

    // The resource folder is published once per process, so every sandbox
    // of a suite shares one and writes its own private Python into it.
    static const fs::path resources = [] {
        fs::path dir = make_temp_dir("qv-speech-resources-");
        app::publish_resource_dir(dir.string());
        return dir;
    }();
    // Rewritten by each sandbox, so with_module of the latest one decides for the whole process.
    const fs::path python = resources / "bundled-python" / "bin" / "python3";
    fs::create_directories(python.parent_path());
    std::string script = "#!/bin/sh\n";
    if (with_module)
        script += "export PYTHONPATH='" + std::string(QV_SOURCE_DIR) + "/tests/voice/fixtures/speech_python'\n";
    // exec replaces the shell, so the interpreter keeps the process id that the caller spawned and
    // is named python3, which children_named() can look for.
    script += "exec /usr/bin/python3 \"$@\"\n";
    write_file(python, script);
    fs::permissions(python, fs::perms::owner_all);
}

SpeechSandbox::~SpeechSandbox() {
    std::error_code ec;
    fs::remove_all(root_, ec);
}

std::vector<std::vector<std::string>> SpeechSandbox::edge_runs() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(root_ / "edge_tts.log");
    std::string line;
    while (std::getline(in, line)) out.push_back(Json::parse(line).get<std::vector<std::string>>());
    return out;
}

fs::path SpeechSandbox::speech_folder() const {
    return root_ / "runtime" / "quorvel" / "speech";
}

std::vector<std::string> SpeechSandbox::speech_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    // A folder that does not exist sets the error and ends the loop at once, so it counts as
    // empty.
    for (fs::directory_iterator it(speech_folder(), ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    return names;
}

void SpeechSandbox::write_config(const Json& config) const {
    fs::create_directories(home_.data_dir());
    write_file(home_.data_dir() / "config.json", config.dump());
}

NullSink::NullSink() : dir_(make_temp_dir("qv-pulse-")) {
    const fs::path socket = dir_ / "native";
    platform::SpawnOptions o;
    o.program = "pulseaudio";
    // -n skips the default startup script, so only the modules listed here are loaded, and the
    // idle time of -1 keeps the server up while no client is connected.
    o.args = {"--daemonize=no",
              "-n",
              "--exit-idle-time=-1",
              "--disallow-exit=false",
              "--use-pid-file=no",
              "--log-target=stderr",
              "-L",
              "module-null-sink sink_name=qv_null",
              "-L",
              "module-native-protocol-unix auth-anonymous=1 socket=" + socket.string(),
              "-L",
              "module-always-sink"};
    o.env = platform::current_environment();
    platform::env_set(o.env, "HOME", dir_.string());
    platform::env_set(o.env, "XDG_RUNTIME_DIR", dir_.string());
    // Off every session bus (an X display would start one to share):
    // servers of tests running side by side would fight over one bus name.
    platform::env_unset(o.env, "DBUS_SESSION_BUS_ADDRESS");
    platform::env_unset(o.env, "DISPLAY");
    o.std_err = platform::Stdio::file(dir_ / "pulse.log");
    auto child = platform::spawn(o);
    EXPECT_TRUE(child.ok()) << child.error();
    if (child) server_ = std::move(*child);
    env_.set("PULSE_SERVER", "unix:" + socket.string());
    // The server needs time to open its socket. Repeating pactl until it succeeds both waits for
    // that and sets the default sink.
    EXPECT_TRUE(eventually([&] {
        return run_program({"pactl", "set-default-sink", "qv_null"}).exit_code == 0;
    })) << read_file(dir_ / "pulse.log");
}

// The recorder is a client of the server, and both write into the folder, so the recorder goes
// first and the folder last.
NullSink::~NullSink() {
    if (recorder_.valid()) (void)stop_recording();
    if (server_.valid()) {
        (void)server_.kill();
        (void)server_.wait();
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void NullSink::start_recording() {
    platform::SpawnOptions o;
    o.program = "parec";
    o.args = {"-d", "qv_null.monitor", "--raw", "--format=s16le", "--channels=1", "--rate=16000"};
    o.env = platform::current_environment();
    o.std_out = platform::Stdio::file(dir_ / "monitor.raw");
    auto child = platform::spawn(o);
    EXPECT_TRUE(child.ok()) << child.error();
    if (child) recorder_ = std::move(*child);
}

// Returns the largest absolute sample, or 0 when no recording is running. Resetting recorder_
// makes a second call, or the destructor after it, skip the child that was already waited for.
int NullSink::stop_recording() {
    if (!recorder_.valid()) return 0;
    (void)recorder_.kill();
    (void)recorder_.wait();
    recorder_ = platform::Child();
    const std::string raw = read_file(dir_ / "monitor.raw");
    int peak = 0;
    // Samples are two bytes, low byte first: 0x34 0x12 gives 0x1234, or 4660. The lowest sample,
    // -32768, becomes 32768, which fits because v is an int. An odd last byte is skipped.
    for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
        int v = static_cast<std::int16_t>(static_cast<unsigned char>(raw[i]) |
                                          (static_cast<unsigned char>(raw[i + 1]) << 8));
        peak = std::max(peak, v < 0 ? -v : v);
    }
    return peak;
}

SpeechApp::SpeechApp()
    : shell_(std::make_unique<platform::HeadlessShell>()),
      app_(std::make_unique<app::App>(*shell_)) {
    app::set_current(app_.get());
}

// The current application is unset before the members are destroyed, so it does not point at a
// dead object.
SpeechApp::~SpeechApp() {
    app::set_current(nullptr);
}

// Blocks until the command replies, with no time limit. A second reply would throw from set_value.
// The promise is shared because it cannot be copied itself, while the reply function holding it
// can.
CommandReply SpeechApp::call(const std::string& name, Json args) {
    auto promise = std::make_shared<std::promise<CommandReply>>();
    router::CommandCall c;
    c.name = name;
    c.args = std::move(args);
    c.reply = [promise](bool ok, Json value) { promise->set_value({ok, std::move(value)}); };
    EXPECT_TRUE(router::route_command(router::command_table(), app_.get(), std::move(c))) << name;
    return promise->get_future().get();
}

std::vector<std::pair<std::string, Json>> SpeechApp::events() const {
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& [name, payload] : shell_->events())
        out.emplace_back(name, Json::parse(payload));
    return out;
}

// Counts from the start of the application, not from this call, so a repeat of an earlier event
// has to be awaited with a higher count.
bool SpeechApp::wait_event(const std::string& name, const Json& payload, int count,
                           std::chrono::milliseconds limit) const {
    return eventually(
        [&] {
            int seen = 0;
            for (const auto& [n, p] : events())
                if (n == name && p == payload) ++seen;
            return seen >= count;
        },
        limit);
}

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look after the limit, so a condition that came true during the final sleep still
    // counts.
    return f();
}

// Sees direct children only, not their descendants. A process that ends between the snapshot and
// the lookup gives an empty name and does not match.
std::vector<std::uint32_t> children_named(const std::string& name) {
    std::vector<std::uint32_t> out;
    const std::uint32_t self = platform::current_pid();
    for (const auto& p : platform::process_snapshot())
        if (p.parent_pid == self && comm_of(p.pid) == name) out.push_back(p.pid);
    return out;
}

}  // namespace qv::testing
