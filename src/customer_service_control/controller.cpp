/*
 * Carries out one status, start or stop request by running a fixed Python script in a child
 * process and vetting what it prints. customer_service first checks the action, the business, the
 * saved connection and the account, then packs the identifiers into a JSON plan. run_script starts
 * Python with the script and the plan in environment variables and collects the output under a
 * time limit. The account and the connection are then checked a second time, and the output is
 * passed on if both still hold and it has the expected form. Nothing is cached between requests:
 * settings and script text are built anew for each run.
 */
#include "customer_service_control/controller.hpp"

#include <charconv>
#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "accounts/verified_account.hpp"
#include "customer_service_control/service_script.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "util/json_equal.hpp"
#include "util/json_writer.hpp"
#include "workspace_pilot/businesses.hpp"
#include "workspace_pilot/connection.hpp"

namespace qv::customer_service_control {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace wp = workspace_pilot;

// Largest script output that is accepted, in bytes: 65536 still passes, 65537 is answered with
// kScriptFailed.
constexpr std::size_t kMaxOutput = 65536;

// Every program and the registration folder are fixed: nothing from the
// environment chooses what runs as root.
struct Settings {
    // Folder of systemctl, journalctl and pkexec. script_text appends "/" and the program name, so
    // it carries no trailing slash.
    std::string bin = "/usr/bin";
    std::string python = "/usr/bin/python3";
    std::string registrations = "/etc/quorvel/customer-services";
    // The user id that must own the registration folder and each registration file the script
    // reads; 0 is root.
    long owner = 0;
    // How long the elevated script polls a control unit after starting it. It must stay well below
    // the 10 minutes run_script grants a start or stop, because the password prompt and the unit
    // queries use up the same time.
    long deadline_ms = 140000;
    // When empty, run_script picks the limit by the kind of action.
    std::optional<std::chrono::milliseconds> child_limit;
};

#if defined(QV_TEST_SEAMS)
// Accepts a whole, non-negative decimal number and nothing else: "250" gives 250, while "", "-5",
// "25x" and a number too large for long give none, so the caller keeps its default.
std::optional<long> env_number(const char* name) {
    auto v = platform::get_env(name);
    if (!v || v->empty()) return std::nullopt;
    long n = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc() || end != v->data() + v->size() || n < 0) return std::nullopt;
    return n;
}
#endif

// Without QV_TEST_SEAMS the overrides aren't compiled in and the defaults above are returned
// unchanged, which keeps the environment from choosing the programs.
Settings settings() {
    Settings s;
#if defined(QV_TEST_SEAMS)
    if (auto root = platform::get_env("QV_TEST_CUSTOMER_SERVICE_ROOT"); root && !root->empty()) {
        s.bin = *root + "/bin";
        s.registrations = *root + "/registrations";
    }
    if (auto python = platform::get_env("QV_TEST_CUSTOMER_SERVICE_PYTHON"); python && !python->empty())
        s.python = *python;
    if (auto owner = env_number("QV_TEST_CUSTOMER_SERVICE_OWNER")) s.owner = *owner;
    if (auto ms = env_number("QV_TEST_CUSTOMER_SERVICE_DEADLINE_MS")) s.deadline_ms = *ms;
    if (auto ms = env_number("QV_TEST_CUSTOMER_SERVICE_LIMIT_MS"))
        s.child_limit = std::chrono::milliseconds(*ms);
#endif
    return s;
}

// The JSON object is also a valid Python dict literal because it holds just strings and numbers. A
// boolean or null added here would break the script, since Python doesn't know the names true,
// false and null. Milliseconds become seconds: 140000 turns into 140.0. The body opens with a line
// break, which ends the SETTINGS assignment.
std::string script_text(const Settings& s) {
    const Json line = {{"systemctl", s.bin + "/systemctl"}, {"journalctl", s.bin + "/journalctl"},
                       {"pkexec", s.bin + "/pkexec"},       {"python", s.python},
                       {"registrations", s.registrations},  {"owner", s.owner},
                       {"deadline", static_cast<double>(s.deadline_ms) / 1000.0},
                       {"poll", 0.25}};
    return "SETTINGS = " + line.dump() + kServiceScriptBody;
}

// Takes a null pointer for a missing member and refuses it like any other bad value. Upper-case
// digits are refused too: the script builds a file name and unit names from this text, so one
// fingerprint must have one spelling.
bool lower_hex_fingerprint(const Json* v) {
    if (!v || !v->is_string()) return false;
    const auto& s = v->get_ref<const std::string&>();
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

using json::member_or_null;

// A default-constructed value stands for a run that failed or was cut off, with no output to use.
struct ChildRun {
    bool finished = false;  // ended with exit code 0 in time
    std::string out;
};

// The script under a time limit; its whole group dies when the limit passes,
// so no pool thread waits for ever on a prompt or a stuck unit.
Result<ChildRun> run_script(const Settings& s, const std::string& plan, bool control) {
    platform::SpawnOptions o;
    o.program = s.python;
    // -I keeps PYTHON* variables and the user's site packages out of the interpreter. The command
    // line just executes the text of QV_SERVICE_SCRIPT; the script reads that variable again to
    // hand its own text to pkexec, so the name must match on both sides.
    o.args = {"-I", "-c", "import os; exec(os.environ['QV_SERVICE_SCRIPT'])"};
    o.env = {"PATH=/usr/sbin:/usr/bin", "LANG=C.UTF-8", "QV_SERVICE_SCRIPT=" + script_text(s),
             "QV_SERVICE_INPUT=" + plan};
    o.std_out = platform::Stdio::pipe();
    auto child = platform::spawn(o);
    if (!child) return err("Local service controller could not start");
    child->set_kill_on_drop(true);
    // A status query has nobody to wait for and gets 30 seconds. Start and stop wait on a person
    // at the pkexec prompt and then on the unit, hence 10 minutes.
    const auto limit = s.child_limit ? *s.child_limit
                                     : (control ? std::chrono::milliseconds(10min)
                                                : std::chrono::milliseconds(30s));
    auto got = child->collect(platform::deadline_after(limit));
    ChildRun run;
    // Output still open counts as unfinished even when an exit status is there, because the text
    // could be incomplete. The group is killed, given up to 5 seconds to end, and the empty run is
    // returned as a value, not as an error, so the caller can still do its checks after the run.
    if (!got || !got->status || !got->output_closed) {
        (void)child->kill_group();
        (void)child->wait_for(5s);
        return run;
    }
    (void)child->kill_group();  // nothing it started outlives the request
    // The script exits with 1 after a failure of its own, which makes finished false just as a
    // timeout does.
    run.finished = got->status->success();
    run.out = std::move(got->out);
    return run;
}

}  // namespace

// The order matters: cheap checks of the saved data come first, the script runs once they all
// pass, and its output isn't looked at until account and connection have been confirmed again.
// Each failing step returns its own error, and a connection without a binding is a normal answer
// with available set to false.
Result<std::string> customer_service(const std::string& business_id, const std::string& action) {
    if (action != "status" && action != "start" && action != "stop")
        return err("Unsupported service action");
    // Called for its error alone; the list it reads isn't used.
    QV_TRY(wp::read_businesses(business_id));
    QV_TRY_ASSIGN(auto loaded, wp::load_saved_connection(business_id));
    if (!loaded) return err("No saved Team connection");
    const wp::Connection connection = *loaded;
    QV_TRY_ASSIGN(auto scope, wp::require_connection_account_owner(connection));
    if (!connection.customer_binding || !connection.customer_binding->is_object())
        return json::write_compact(
            Json{{"available", false},
                 {"reason", "This connection is not a registered customer Windows service."}});
    const Json& binding = *connection.customer_binding;
    // An absent member is turned into a null pointer and refused, so fp can be dereferenced for
    // the plan below.
    auto fp = binding.find("serverFingerprint");
    if (!lower_hex_fingerprint(fp == binding.end() ? nullptr : &*fp))
        return err("Invalid saved server fingerprint");
    QV_TRY_ASSIGN(auto account, accounts::require_verified_account());
    // The script compares the five members after the action with the registration by type as well
    // as value, so they must keep their JSON types: a serverEpoch of 1 matches neither 1.0 nor
    // "1".
    const nlohmann::ordered_json plan = {
        {"action", action},
        {"accountId", account},
        {"workspaceId", connection.workspace_id},
        {"activationId", member_or_null(binding, "activationId")},
        {"serverFingerprint", *fp},
        {"serverEpoch", member_or_null(binding, "serverEpoch")}};
    QV_TRY(accounts::check_account_scope());
    // Snapshot of the connection the plan was made from. The comparison after the run is by this
    // text, so any difference that shows in it refuses the answer.
    const std::string before = wp::compact_connection_text(connection);

    QV_TRY_ASSIGN(auto run, run_script(settings(), plan.dump(), action != "status"));

    // Minutes may have passed in the script. These checks come before the run's own result, so a
    // changed account or connection is reported even when the script failed too. A start or stop
    // that already took place is not undone by such an error.
    QV_TRY(accounts::check_account_scope());
    QV_TRY_ASSIGN(auto again, wp::load_saved_connection(business_id));
    if (!again) return err("Team connection changed");
    if (wp::compact_connection_text(*again) != before)
        return err("Team connection changed; refresh the monitor");
    // A timeout, a non-zero exit and oversized output share one sentence, which asks for a refresh
    // because the service may have changed state all the same.
    if (!run.finished || run.out.size() > kMaxOutput) return err(kScriptFailed);
    Json answer;
    try {
        answer = Json::parse(run.out);
    } catch (const std::exception&) {
        return err("Invalid local controller response");
    }
    // The answer must be an object with a boolean available. Its other members are passed on
    // without a check here.
    auto available = answer.is_object() ? answer.find("available") : answer.end();
    if (!answer.is_object() || available == answer.end() || !available->is_boolean())
        return err("Invalid local controller response");
    // Returns the script's own text, which keeps its member order, rather than a new dump of the
    // parsed value. An object was parsed, so both searches find a character: for
    // {"available":true} and a line break, first is 0, last is 17 and 18 characters remain.
    const auto first = run.out.find_first_not_of(" \t\r\n");
    const auto last = run.out.find_last_not_of(" \t\r\n");
    return run.out.substr(first, last - first + 1);
}

}  // namespace qv::customer_service_control
