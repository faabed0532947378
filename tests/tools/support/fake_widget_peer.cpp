/*
 * Runs a Node script as a child process that plays the widget peer. Routes go in through a JSON
 * file in a temporary folder; the port comes back as the first line on the child's output pipe,
 * and later lines are read as recorded requests in JSON. The constructor takes the port line
 * first, so next_request sees what follows it. The header helpers read such a request, and
 * EnvOverride changes variables for a while and then restores them.
 */
#include "tools/support/fake_widget_peer.hpp"

#include <filesystem>
#include <stdexcept>

#include "platform/env.hpp"
#include "tools/support/test_env.hpp"
#include "tools/support/test_tls.hpp"

namespace qv::testing {
namespace fs = std::filesystem;

FakeWidgetPeer::FakeWidgetPeer(const nlohmann::json& routes) {
    const auto& tls = test_tls();
    const fs::path dir = make_temp_dir("qv-widget-peer-");
    dir_ = dir.string();
    write_file(dir / "routes.json", routes.dump());
    platform::SpawnOptions o;
    o.program = "node";
    o.args = {(std::string(QV_SOURCE_DIR) + "/tests/tools/fake_widget_server.js"), "--cert", tls.server_cert.string(),
              "--key", tls.server_key.string(), "--routes", (dir / "routes.json").string()};
    o.env = platform::current_environment();
    o.std_out = platform::Stdio::pipe();
    o.std_err = platform::Stdio::inherit();
    auto child = platform::spawn(o);
    if (!child) throw std::runtime_error("cannot start node: " + child.error());
    child_ = std::move(child).value();
    auto line = child_.std_out().read_line(platform::deadline_after(std::chrono::seconds(20)));
    // No line within 20 seconds, or an empty one, counts as a failed start.
    if (!line || line->data.empty()) throw std::runtime_error("the fake widget peer did not start");
    port_ = std::stoi(line->data);
}

FakeWidgetPeer::~FakeWidgetPeer() {
    stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void FakeWidgetPeer::stop() {
    // The flag lets a test stop the peer early and the destructor call this again without a second
    // kill or wait.
    if (stopped_) return;
    stopped_ = true;
    (void)child_.kill_group();
    (void)child_.wait();
}

std::optional<nlohmann::json> FakeWidgetPeer::next_request(std::chrono::milliseconds wait) {
    if (stopped_) return std::nullopt;
    auto line = child_.std_out().read_line(platform::deadline_after(wait));
    if (!line || line->timed_out || line->data.empty()) return std::nullopt;
    // Parsing does not throw: a malformed line gives a discarded JSON value, not nullopt.
    return nlohmann::json::parse(line->data, nullptr, false);
}

std::vector<std::string> header_names(const nlohmann::json& request) {
    std::vector<std::string> out;
    const auto& raw = request["rawHeaders"];
    // rawHeaders is flat: name, value, name, value. Stepping by two picks the names, and i + 1 <
    // size skips an unpaired last item.
    for (std::size_t i = 0; i + 1 < raw.size(); i += 2) out.push_back(raw[i]);
    return out;
}

namespace {
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}
}  // namespace

std::optional<std::string> header_value(const nlohmann::json& request, const std::string& name) {
    const auto& raw = request["rawHeaders"];
    // With a repeated header the first value wins.
    for (std::size_t i = 0; i + 1 < raw.size(); i += 2)
        if (lower(raw[i]) == lower(name)) return raw[i + 1].get<std::string>();
    return std::nullopt;
}

EnvOverride::~EnvOverride() {
    for (const auto& [name, value] : saved_) {
        if (value)
            platform::set_env(name, *value);
        else
            platform::unset_env(name);
    }
}

void EnvOverride::remember(const std::string& name) {
    // Only the value before the first change is kept, so setting a name twice still restores the
    // original. An empty optional records that it was unset.
    if (!saved_.count(name)) saved_[name] = platform::get_env(name);
}

void EnvOverride::set(const std::string& name, const std::string& value) {
    remember(name);
    platform::set_env(name, value);
}

void EnvOverride::unset(const std::string& name) {
    remember(name);
    platform::unset_env(name);
}

}  // namespace qv::testing
