#pragma once
// One of the Node fakes of tests/tools for the length of a test: started
// with its arguments, its first line of output (where it says how to reach
// it) read, killed when this goes.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"

namespace qv::testing {

class NodeFake {
  public:
    // `args`: the script, then its arguments. `what` names the fake in the
    // error; `env` is set for it beside our own variables.
    NodeFake(std::vector<std::string> args, const std::string& what,
             const std::vector<std::pair<std::string, std::string>>& env = {}) {
        platform::SpawnOptions o;
        o.program = "node";
        o.args = std::move(args);
        o.env = platform::current_environment();
        for (const auto& [name, value] : env) platform::env_set(o.env, name, value);
        o.std_out = platform::Stdio::pipe();
        o.std_err = platform::Stdio::inherit();
        auto child = platform::spawn(o);
        if (!child) {
            error_ = child.error();
            return;
        }
        child_ = std::move(*child);
        out_ = child_.take_std_out();
        auto line = out_.read_line(platform::deadline_after(std::chrono::seconds(20)));
        if (!line || line->data.empty()) {
            error_ = "the " + what + " did not say where it listens";
            return;
        }
        first_line_ = line->data;
    }
    ~NodeFake() {
        if (child_.valid()) {
            (void)child_.kill();
            (void)child_.wait();
        }
    }
    NodeFake(const NodeFake&) = delete;
    NodeFake& operator=(const NodeFake&) = delete;

    const std::string& error() const { return error_; }
    const std::string& first_line() const { return first_line_; }
    // The loopback address of a fake whose first line is its port.
    std::string base_url() const {
        std::string port = first_line_;
        while (!port.empty() && (port.back() == '\n' || port.back() == '\r')) port.pop_back();
        return "http://127.0.0.1:" + port;
    }

  private:
    platform::Child child_;
    platform::PipeReader out_;
    std::string first_line_;
    std::string error_;
};

}  // namespace qv::testing
