// qv-invoke [--events] NAME ARGS_JSON [NAME ARGS_JSON ...]
//
// ARGS_JSON may be "@FILE": the arguments are read from FILE (for arguments
// longer than a command line takes). Arguments that are no JSON are a usage
// error; JSON the core's reader refuses (nesting past its limit) gets the
// reader's sentence as the call's error, as the page channel answers.
//
// Runs page commands through the real router and modules without a window and
// prints one line of JSON per call on standard output: {"ok":VALUE} or
// {"err":VALUE}. Console lines of the core go to standard error, and with
// --events so does each page event, as {"event":NAME,"payload":VALUE}. The
// forced job passes its calls started end before it exits. Exit code 0 when
// every call answered, 1 when one did not answer (or a pass did not end) in
// time, 2 on bad usage.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "app/command.hpp"
#include "app/router.hpp"
#include "main/app_main.hpp"
#include "main/crash_log.hpp"
#include "platform/env.hpp"
#include "platform/headless/headless_shell.hpp"
#include "scheduler/forced_tick.hpp"
#include "util/console.hpp"
#include "util/json_reader.hpp"

namespace {

int usage() {
    std::cerr << "usage: qv-invoke [--events] NAME ARGS_JSON [NAME ARGS_JSON ...]\n";
    return 2;
}

std::string dump(const nlohmann::json& v) {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One event as the page receives it, written whole so lines of concurrent
// emitters never interleave.
void print_event(const std::string& name, const std::string& payload_json) {
    static std::mutex mu;
    const std::string line = "{\"event\":" + dump(name) + ",\"payload\":" + payload_json + "}\n";
    std::lock_guard lock(mu);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// The line of one answer, its value as the page receives it.
std::string answer_line(bool ok, const qv::router::Answer& value) {
    return std::string(ok ? "{\"ok\":" : "{\"err\":") + value.write() + "}";
}

struct PlannedCall {
    std::string name;
    nlohmann::json args;
    // The reader's sentence when the arguments do not read.
    std::string args_fault;
};

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    const bool print_events = argc > 1 && std::string_view(argv[1]) == "--events";
    if (print_events) ++first;
    if (argc - first < 2 || (argc - first) % 2 != 0) return usage();
    std::vector<PlannedCall> calls;
    for (int i = first; i < argc; i += 2) {
        std::string text = argv[i + 1];
        if (!text.empty() && text[0] == '@') {
            std::ifstream in(text.substr(1), std::ios::binary);
            if (!in) {
                std::cerr << "qv-invoke: cannot read " << text.substr(1) << "\n";
                return usage();
            }
            std::stringstream content;
            content << in.rdbuf();
            text = content.str();
        }
        // The page's own reader, depth limit included: deep arguments get its
        // sentence, as they would from the page channel.
        if (!nlohmann::json::accept(text)) {
            std::cerr << "qv-invoke: arguments of " << argv[i] << " are not JSON\n";
            return usage();
        }
        PlannedCall call{argv[i], nullptr, {}};
        call.args_fault = qv::json::parse_json_into(text, call.args);
        calls.push_back(std::move(call));
    }
    long timeout_s = 600;
    if (auto t = qv::platform::get_env("QV_INVOKE_TIMEOUT")) timeout_s = std::atol(t->c_str());

    // Standard output carries the answers alone.
    qv::console::send_lines_to_standard_error();
    qv::crash::install_crash_hook();
    auto shell = qv::platform::make_headless_shell();
    if (print_events) shell->set_event_listener(print_event);
    int status = 0;
    qv::startup::RunOptions options;
    options.after_setup = [&](qv::app::App& app) {
        shell->post_main([&] {
            for (auto& planned : calls) {
                const std::string& name = planned.name;
                std::mutex mu;
                std::optional<std::string> line;
                const bool known = qv::router::command_table().find(name) != nullptr;
                if (known && !planned.args_fault.empty()) {
                    line = answer_line(false, nlohmann::json(planned.args_fault));
                } else {
                    qv::router::CommandCall call;
                    call.name = name;
                    call.args = std::move(planned.args);
                    call.reply = [&](bool ok, qv::router::Answer value) {
                        {
                            std::lock_guard lock(mu);
                            line = answer_line(ok, value);
                        }
                        shell->wake();
                    };
                    bool found = qv::router::trace_command_dispatch(qv::router::command_table(),
                                                                    &app, std::move(call));
                    if (!found)
                        line = dump(nlohmann::json{{"err", qv::router::not_found_text(name)}});
                }
                bool answered = shell->run_until(
                    [&] {
                        std::lock_guard lock(mu);
                        return line.has_value();
                    },
                    std::chrono::seconds(timeout_s));
                if (!answered) {
                    std::cerr << "qv-invoke: " << name << " did not answer\n";
                    status = 1;
                    break;
                }
                std::lock_guard lock(mu);
                std::cout << *line << '\n' << std::flush;
            }
            if (status == 0 &&
                !shell->run_until([] { return !qv::scheduler::forced_schedule_ticks_pending(); },
                                  std::chrono::seconds(timeout_s))) {
                std::cerr << "qv-invoke: a forced job pass did not end\n";
                status = 1;
            }
            shell->request_exit(0);
        });
    };
    int code = qv::startup::run_application(*shell, options);
    if (code != 0 && status == 0) status = code;
    std::fflush(stdout);
    // Tasks of unanswered calls may still hold references into this frame.
    std::_Exit(status);
}
