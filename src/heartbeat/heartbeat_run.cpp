/*
 * Carries out the pass with the store's lock held only at its two ends. The enabled checks are
 * copied out first, then the agent is asked about each with the lock free, and every reply goes
 * from JSON envelope to answer text to a CheckResult. A failed call or an envelope without an
 * answer ends the pass at once, so nothing is stored or reported. After the last check the lock is
 * taken again, and the presence of a summary decides the status and the alert.
 */
#include "heartbeat/heartbeat_run.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "backend/off_thread.hpp"
#include "backend/staging.hpp"
#include "heartbeat/pattern.hpp"
#include "util/text.hpp"

namespace qv::heartbeat {
namespace {

using Json = nlohmann::json;

// Compiled on the first call and then kept. The search is not tied to a line start and ignores
// case, so "status: ok" in the middle of a sentence counts too.
const Pattern& status_pattern() {
    static const Pattern p(R"((?i)STATUS:\s*(OK|WARNING|ALERT|ERROR))");
    return p;
}

// The \s* may cross a line break, so text on the line after "MESSAGE:" is found, while .+ stops at
// the next LF and keeps a single line.
const Pattern& message_pattern() {
    static const Pattern p(R"((?i)MESSAGE:\s*(.+))");
    return p;
}

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string lower_ascii(std::string s) {
    // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61); the range test leaves other bytes alone,
    // including those of multi-byte UTF-8 characters.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
    return s;
}

// The agent's answer text of one reply, or the pass's failure.
Result<std::string> answer_of(const std::string& reply) {
    Json j;
    try {
        j = Json::parse(reply);
    } catch (const Json::parse_error& e) {
        return err("Failed to parse agent response JSON: " + std::string(e.what()));
    }
    // Only the answer counts: success and error of the envelope are not read.
    if (!j.is_object()) return err("Agent response missing");
    // Each level is tested for presence and type before it is read, because get<std::string>()
    // throws on a value of another type.
    auto data = j.find("data");
    if (data == j.end() || !data->is_object()) return err("Agent response missing");
    auto response = data->find("response");
    if (response == data->end() || !response->is_string()) return err("Agent response missing");
    return response->get<std::string>();
}

}  // namespace

std::string heartbeat_prompt(const std::string& check_text) {
    // status_pattern and message_pattern look for the words asked for here, so the format and the
    // patterns must change together.
    return "Perform this heartbeat check:\n"
           "\n"
           "Check: " +
           check_text +
           "\n"
           "\n"
           "Instructions:\n"
           "1. Evaluate the current status of this check\n"
           "2. Determine if this is OK, WARNING, or ALERT\n"
           "3. Provide a brief message (1-2 sentences)\n"
           "\n"
           "Respond in this exact format:\n"
           "STATUS: [OK|WARNING|ALERT|ERROR]\n"
           "MESSAGE: [Your brief message]\n"
           "\n"
           "If you cannot perform this check or lack the necessary information, respond with:\n"
           "STATUS: ERROR\n"
           "MESSAGE: Cannot perform check - [reason]\n"
           "\n"
           "Start your evaluation now:";
}

CheckResult read_answer(const std::string& answer) {
    CheckResult r;
    auto status = status_pattern().first(answer);
    // An answer without a recognised status becomes "error" and so shows up as an issue. Lower
    // case is needed because summarize and the alert count compare with "ok" exactly.
    r.status = status && (*status)[1] ? lower_ascii(*(*status)[1]) : "error";
    // With no match the message stays unset, and summarize prints the status word in its place.
    if (auto message = message_pattern().first(answer); message && (*message)[1])
        r.message = std::string(trim_unicode_space(*(*message)[1]));
    return r;
}

std::optional<std::string> summarize(const std::vector<CheckResult>& results) {
    std::vector<const CheckResult*> issues;
    for (const auto& r : results)
        if (r.status != "ok") issues.push_back(&r);
    if (issues.empty()) return std::nullopt;
    // Two issues give "2 issue(s) detected:" and then one indented line each, such as "  disk:
    // Almost full".
    std::string s = std::to_string(issues.size()) + " issue(s) detected:";
    for (const CheckResult* r : issues)
        s += "\n  " + r->check_id + ": " + r->message.value_or(r->status);
    return s;
}

std::string alert_body(const std::string& summary) {
    nlohmann::ordered_json j;
    j["alertType"] = "heartbeat";
    j["title"] = "\xF0\x9F\x93\xA1 Zeroriro Ririd Alert";
    j["alertBody"] = summary;
    // Invalid UTF-8 in the summary is replaced by U+FFFD; with the default handler dump would
    // throw.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<void> run_heartbeat_checks(const EmitEvent& emit, const HeartbeatStore& store) {
    // Copies, so that the block below can give the lock back before the slow agent calls.
    std::vector<HeartbeatCheck> checks;
    {
        QV_TRY_ASSIGN(auto g, store.lock());
        for (const auto& c : g->checks)
            if (c.enabled) checks.push_back(c);
    }
    // With nothing enabled, the last stored run stays as it was.
    if (checks.empty()) return {};

    HeartbeatRun run;
    run.start_time = now_ms();
    // Whole seconds: a start at 1700000000123 ms gives "hb-1700000000".
    run.id = "hb-" + std::to_string(run.start_time / 1000);

    std::vector<CheckResult> results;
    for (const auto& check : checks) {
        // A long checklist line travels staged, like any long argument.
        auto reply = backend::run_node_api_staged(
            "send-agent-message", {"default", "general", heartbeat_prompt(check.text), ""});
        if (!reply) return err("Heartbeat check failed: " + reply.error());
        QV_TRY_ASSIGN(std::string answer, answer_of(*reply));
        CheckResult r = read_answer(answer);
        r.check_id = check.id;
        r.timestamp = now_ms();
        r.target = check.target;
        r.channel = check.channel;
        results.push_back(std::move(r));
    }

    HeartbeatExecution& e = run.response;
    e.summary = summarize(results);
    e.status = e.summary ? "HEARTBEAT_ALERT" : "HEARTBEAT_OK";
    e.timestamp = now_ms();
    // This count and the loop below read results, so both must come before the move into e.
    run.checks = results.size();
    for (const auto& r : results) run.alerts += r.status != "ok";
    e.results = std::move(results);
    run.end_time = now_ms();

    QV_TRY_ASSIGN(auto g, store.lock());
    // Stores a copy; e still refers to the local run and can be used below.
    g->last_execution = run;
    // show_ok is read now, not at the start, so a change made during the pass takes effect.
    if (e.summary || g->config.show_ok) {
        // The guard is held here, and an exception leaving this function would poison the lock, so
        // it is caught on the spot.
        try {
            if (emit) emit("heartbeat-response", to_json_text(e));
        } catch (const std::exception&) {
            // A page that cannot be told changes nothing about the pass.
        }
    }
    if (e.summary) off_thread::post_heartbeat_alert(alert_body(*e.summary));
    return {};
}

}  // namespace qv::heartbeat
