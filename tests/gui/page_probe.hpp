#pragma once
// Drives the real program's main page under Xvfb against the real core and
// bundle: a fresh HOME (with an optional config.json), the page script run
// by qv-window-probe, and the lines it printed parsed as JSON. Screenshots
// taken with probe.shot(NAME) land in the test artefacts folder
// (build/test/artefacts/screens).
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "backend/backend_fixtures.hpp"
#include "tools/support/test_env.hpp"

namespace qv::gui_test {

struct PageRun {
    int code = 0;
    std::string out;
    std::string err;
    std::vector<nlohmann::json> lines;  // every printed line that is JSON
    // The last printed object that has `key`, or null.
    nlohmann::json last_with(const std::string& key) const {
        nlohmann::json found;
        for (const auto& l : lines)
            if (l.is_object() && l.contains(key)) found = l;
        return found;
    }
};

struct PageOptions {
    std::string config_json;  // written to ~/.dravik/config.json when set
    std::map<std::string, std::optional<std::string>> env;  // extra variables
    int timeout_seconds = 120;
    // Called with the fresh home before the program starts.
    std::function<void(const std::filesystem::path&)> prepare;
};

// Common helpers every page script can use, before its own body.
inline constexpr const char* kPageHelpers = R"JS(
const $ = (s) => document.querySelector(s);
const $$ = (s) => [...document.querySelectorAll(s)];
const text = (s) => { const n = $(s); return n ? n.textContent : null; };
const waitFor = async (test, what, ms = 60000) => {
  for (let i = 0; i * 50 < ms; i++) {
    try { if (await test()) return; } catch (e) {}
    await probe.sleep(50);
  }
  throw new Error('timed out waiting for ' + what);
};
// Opens a view as the core does and waits until it has mounted.
const open = async (view, settingsTab) => {
  await probe.emit('qv-navigate', { view, settingsTab: settingsTab || null });
  await waitFor(() => $(`#main[data-view="${view}"][data-view-ready]`), 'view ' + view);
};
// A left click in the middle of what `s` selects, as a person's pointer gives it.
const clickAt = async (s) => {
  const n = typeof s === 'string' ? $(s) : s;
  if (!n) throw new Error('nothing to click at ' + s);
  n.scrollIntoView({ block: 'center' });
  const r = n.getBoundingClientRect();
  await probe.click(r.left + r.width / 2, r.top + r.height / 2);
};
const setValue = (s, v) => {
  const n = $(s);
  n.value = v;
  n.dispatchEvent(new Event('input', { bubbles: true }));
  n.dispatchEvent(new Event('change', { bubbles: true }));
};
)JS";

// Runs qv-window-probe with `args` in `home` as a fresh profile, `env` on top
// of its variables, and parses the printed lines; `home` goes afterwards.
// Each run has a session bus and keyring of its own: keys stored under the
// program's fixed names by another suite running at the same time (or left
// by an earlier one) cannot show up in, or be taken from, this profile.
inline PageRun run_window_probe(const std::filesystem::path& home,
                                const std::vector<std::string>& args,
                                const std::map<std::string, std::optional<std::string>>& env) {
    const auto runtime = testing::make_temp_dir("qv-probe-runtime-");
    std::map<std::string, std::optional<std::string>> all = {
        {"HOME", home.string()},
        {"XDG_RUNTIME_DIR", runtime.string()},
        {"XDG_DATA_HOME", (home / ".local/share").string()},
        {"XDG_CACHE_HOME", (home / ".cache").string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"NO_AT_BRIDGE", "1"},
        {"DRAVIK_STARTUP_DIAGNOSTICS", std::nullopt},
        {"LSAN_OPTIONS", (std::string("suppressions=") + QV_LSAN_SUPPRESSIONS)}};
    for (const auto& [k, v] : env) all[k] = v;
    std::vector<std::string> argv = {"dbus-run-session", "--", "bash",
                                     std::string(QV_SOURCE_DIR) + "/scripts/run-in-session.sh",
                                     QV_WINDOW_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testing::run_program(argv, all);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    std::filesystem::remove_all(runtime, ec);
    PageRun out{r.exit_code, r.out, r.err, {}};
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        auto v = nlohmann::json::parse(line, nullptr, false);
        if (!v.is_discarded()) out.lines.push_back(std::move(v));
    }
    return out;
}

inline PageRun run_page(const std::string& script, PageOptions options = {}) {
    testing::BackendTree tree(testing::real_bundle_dir());
    const auto home = testing::make_temp_dir("qv-page-home-");
    if (!options.config_json.empty())
        testing::write_file(home / ".dravik" / "config.json", options.config_json);
    if (options.prepare) options.prepare(home);
    const auto file = home / "page.js";
    testing::write_file(file, std::string(kPageHelpers) + script);
    std::map<std::string, std::optional<std::string>> env = {
        // A bridge of its own: never one another suite or program runs on 7842.
        {"DRAVIK_BRIDGE_PORT", std::to_string(testing::free_port())},
        {"QV_ARTEFACT_DIR", (std::string(QV_BINARY_DIR) + "/artefacts/screens")}};
    for (const auto& [k, v] : options.env) env[k] = v;
    return run_window_probe(
        home, {"--timeout", std::to_string(options.timeout_seconds), "--script", file.string()},
        env);
}

}  // namespace qv::gui_test
