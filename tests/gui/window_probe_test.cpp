// The whole application in the real window: qv-window-probe runs it on the
// webview shell and drives the embedded main page.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gui/page_probe.hpp"
#include "gui/shell_harness.hpp"
#include "tools/support/test_env.hpp"

namespace qv::gui_test {
namespace {

using ProbeRun = PageRun;

// Each run gets a new temporary home, so no state passes from one test to the next. The caller's
// arguments follow the timeout in the order given.
ProbeRun run_probe(const std::vector<std::string>& args,
                   std::map<std::string, std::optional<std::string>> env = {}) {
    // A DRAVIK_DEV value given by the caller wins, as try_emplace only fills a gap. Otherwise it
    // is passed as nullopt, which stands for an unset variable.
    env.try_emplace("DRAVIK_DEV", std::nullopt);
    std::vector<std::string> all = {"--timeout", "90"};
    all.insert(all.end(), args.begin(), args.end());
    return run_window_probe(testing::make_temp_dir("qv-probe-home-"), all, env);
}

// All cases share one probe run and are matched to the replies by position: line i of the output
// belongs to case i.
TEST(WindowProbe, PageCallsAreAnsweredByTheRealRouter) {
    QV_NEED_DISPLAY();
    struct Case {
        std::string name, args;
        json expected;  // a whole line, or {"ok": "<any>"} for any success
    };
    // Names match by exact case, so Get_crash_log is not found although get_crash_log is. For
    // list_topics, the array [1] fails with the same missing-key message as an empty object. The
    // synchronous and the asynchronous echo must both hand their value back unchanged, nulls
    // included.
    const std::vector<Case> cases = {
        {"qv_probe_echo", R"({"value":{"a":[1,"two"],"b":null}})",
         R"({"ok":{"a":[1,"two"],"b":null}})"_json},
        {"qv_probe_echo_async", R"({"value":"x"})", R"({"ok":"x"})"_json},
        {"get_crash_log", "{}", R"({"ok":"<any>"})"_json},
        {"no_such_command", "{}", R"({"err":"Command no_such_command not found"})"_json},
        {"Get_crash_log", "{}", R"({"err":"Command Get_crash_log not found"})"_json},
        {"list_topics", "{}",
         R"({"err":"invalid args `projectId` for command `list_topics`: command list_topics missing required key projectId"})"_json},
        {"list_topics", "[1]",
         R"({"err":"invalid args `projectId` for command `list_topics`: command list_topics missing required key projectId"})"_json},
        {"qv_probe_echo_async", "{}",
         R"({"err":"invalid args `value` for command `qv_probe_echo_async`: command qv_probe_echo_async missing required key value"})"_json},
        {"qv_probe_fail", R"({"message":"Failed to do it: because"})",
         R"({"err":"Failed to do it: because"})"_json},
    };
    // The probe takes a flat list of name, arguments, name, arguments: nine cases make 18 entries.
    std::vector<std::string> args;
    for (const auto& c : cases) {
        args.push_back(c.name);
        args.push_back(c.args);
    }
    auto run = run_probe(args);
    // Rejected commands are ordinary replies, so the exit code is 0 even though several cases end
    // in "err".
    ASSERT_EQ(run.code, 0) << run.err;
    // This must stop the test on a mismatch, because the loop below indexes run.lines by case
    // number.
    ASSERT_EQ(run.lines.size(), cases.size()) << run.out;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name + " " + cases[i].args);
        // The marker is compared as a whole JSON value. It asks only that an "ok" key is there,
        // whatever it holds.
        if (cases[i].expected == R"({"ok":"<any>"})"_json) {
            EXPECT_TRUE(run.lines[i].contains("ok")) << run.lines[i];
        } else {
            EXPECT_EQ(run.lines[i], cases[i].expected);
        }
    }
}

TEST(WindowProbe, TraceLinesFollowDravikStartupDiagnostics) {
    QV_NEED_DISPLAY();
    const std::vector<std::string> names = {"qv_probe_echo", "qv_probe_echo_async",
                                            "no_such_command"};
    std::vector<std::string> args;
    for (const auto& n : names) {
        args.push_back(n);
        args.push_back(R"({"value":1})");
    }
    // Presence decides, not content: an empty string and "0" both turn the trace on, and only an
    // unset variable leaves it off.
    for (const auto& [value, traced] : std::vector<std::pair<std::optional<std::string>, bool>>{
             {"", true}, {"0", true}, {std::nullopt, false}}) {
        SCOPED_TRACE(value ? "DRAVIK_STARTUP_DIAGNOSTICS=\"" + *value + "\"" : "unset");
        auto run = run_probe(args, {{"DRAVIK_STARTUP_DIAGNOSTICS", value}});
        ASSERT_EQ(run.code, 0) << run.err;
        ASSERT_EQ(run.lines.size(), names.size());
        if (!traced) {
            EXPECT_EQ(run.err.find("[native-dispatch]"), std::string::npos) << run.err;
            continue;
        }
        for (const auto& n : names) {
            // The closing newline is part of the search. Without it, "qv_probe_echo" would also
            // match the line for "qv_probe_echo_async".
            const auto begin = run.err.find("[native-dispatch] begin " + n + "\n");
            const auto returned = run.err.find("[native-dispatch] returned " + n + "\n");
            ASSERT_NE(begin, std::string::npos) << n << "\n" << run.err;
            // npos is the largest size_t, so a missing "returned" line would pass the order check
            // below if it were not ruled out here.
            ASSERT_NE(returned, std::string::npos) << n << "\n" << run.err;
            // The order holds for the asynchronous command and the unknown one as well, so a
            // "begin" is closed even when the call fails.
            EXPECT_LT(begin, returned);
        }
    }
}

// Runs a page script in the probe; the file lives only for the call.
ProbeRun run_probe_script(const std::string& script,
                          std::map<std::string, std::optional<std::string>> env = {}) {
    const auto dir = testing::make_temp_dir("qv-page-script-");
    testing::write_file(dir / "page.js", script);
    // The script file has to stay until the probe has ended, so the directory is removed only
    // after this returns.
    auto run = run_probe({"--script", (dir / "page.js").string()}, std::move(env));
    std::error_code ec;
    // The error_code overload does not throw, so a failed clean-up cannot lose the result of the
    // run.
    std::filesystem::remove_all(dir, ec);
    return run;
}

TEST(WindowProbe, ProcessPluginExitsAndRestartsWithoutTheCommandHandler) {
    QV_NEED_DISPLAY();
    // Tracing is on so that the missing "begin plugin:" line below means something; with the trace
    // off it would be missing anyway.
    const std::map<std::string, std::optional<std::string>> traced = {
        {"DRAVIK_STARTUP_DIAGNOSTICS", ""}, {"QV_WINDOW_PROBE_RUN", std::nullopt}};
    // A bad exit code must reject and leave the application running, or the second call could not
    // print. The sleep after the valid exit keeps the script from reaching its own end, which
    // would finish the run with 0 instead of 5.
    auto exit = run_probe_script(R"JS(
        try { await probe.invoke('plugin:process|exit', { code: 'soon' }); }
        catch (e) { probe.print({ err: e }); }
        try { await probe.invoke('plugin:nothing|here', {}); }
        catch (e) { probe.print({ err: e }); }
        await probe.invoke('plugin:process|exit', { code: 5 });
        await probe.sleep(30000);
    )JS",
                                 traced);
    EXPECT_EQ(exit.code, 5) << exit.err;
    ASSERT_EQ(exit.lines.size(), 2u) << exit.out;
    EXPECT_EQ(
        exit.lines[0],
        json::parse(
            R"({"err": "invalid args `code` for command `exit`: expected an i32, found \"soon\""})"));
    EXPECT_EQ(exit.lines[1], json::parse(R"({"err": "Command plugin:nothing|here not found"})"));
    EXPECT_EQ(exit.err.find("[native-dispatch] begin plugin:"), std::string::npos)
        << "the framework's commands are not traced";

    // Run 0 prints and restarts, and the next run takes the other branch and ends normally. The
    // sleep again keeps the first run from finishing by itself.
    auto restart = run_probe_script(R"JS(
        if (probe.run === 0) {
          probe.print('first run');
          await probe.invoke('plugin:process|restart', {});
          await probe.sleep(30000);
        } else {
          probe.print('run ' + probe.run);
        }
    )JS",
                                    traced);
    EXPECT_EQ(restart.code, 0) << restart.err;
    // Both runs write to the same captured output. The strings are printed without quotes, so the
    // raw text is searched rather than the parsed lines.
    EXPECT_EQ(restart.out.find("first run\nrun 1\n") != std::string::npos, true) << restart.out;
}

TEST(MainPage, ShowsStatusConsoleAndEventLog) {
    QV_NEED_DISPLAY();
    // waitFor gives up after 600 tries and returns the last result, so a page that never gets
    // ready shows up as a wrong value below, not as a hang. The address is read before the hash
    // changes, hence no fragment in the expected href. Setting a field's value from script fires
    // no event, so "input" is dispatched by hand.
    auto run = run_probe_script(R"JS(
        const $ = (s) => document.querySelector(s);
        const waitFor = async (test) => {
          for (let i = 0; i < 600 && !test(); i++) await probe.sleep(50);
          return test();
        };
        const href = location.href;
        // The console and the event log live in the diagnostics view.
        location.hash = '#/view/diagnostics';
        await waitFor(() => document.querySelectorAll('#command-list option').length > 0);
        probe.print({
          href, title: document.title,
          size: [window.innerWidth, window.innerHeight],
          gate: !!$('#root').firstElementChild,
          commands: document.querySelectorAll('#command-list option').length,
          connected: $('#status').textContent.includes('Core connected'),
        });

        // The console: pick a command, give arguments, see the reply.
        const call = async (name, args) => {
          $('#command-name').value = name;
          $('#command-name').dispatchEvent(new Event('input'));
          $('#command-args').value = args;
          $('#command-args').dispatchEvent(new Event('input'));
          const disabled = $('#command-invoke').disabled;
          $('#command-invoke').click();
          await waitFor(() => /^(Resolved|Rejected)/.test($('#command-outcome').textContent));
          return { disabled, outcome: $('#command-outcome').textContent.split(' ')[0],
                   reply: $('#command-reply').textContent };
        };
        probe.print(await call('qv_probe_echo', '{"value": {"k": [1, 2]}}'));
        probe.print(await call('no_such_command', '{}'));
        probe.print({ badJson: (await (async () => {
          $('#command-args').value = '{nope';
          $('#command-args').dispatchEvent(new Event('input'));
          return $('#command-invoke').disabled;
        })()) });

        // The event log shows what the core emits.
        await probe.emit('agent-stream-token', { token: 'Hi' });
        await probe.emit('heartbeat-alert', { message: 'ok' });
        await waitFor(() => document.querySelectorAll('#event-log li').length >= 2);
        probe.print(Array.from(document.querySelectorAll('#event-log li .name')).map((n) => n.textContent));
    )JS");
    ASSERT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(run.lines.size(), 5u) << run.out;
    // The object is compared whole, so adding or removing a listed command means changing the
    // count of 451.
    EXPECT_EQ(run.lines[0], json::parse(R"({"href": "qv://app/index.html", "title": "Dravik",
        "size": [1440, 900], "gate": true, "commands": 451, "connected": true})"));
    EXPECT_EQ(run.lines[1]["disabled"], false);
    EXPECT_EQ(run.lines[1]["outcome"], "Resolved");
    // The reply is text taken from the page. It is parsed first so that its spacing does not
    // matter.
    EXPECT_EQ(json::parse(run.lines[1]["reply"].get<std::string>()), R"({"k": [1, 2]})"_json);
    EXPECT_EQ(run.lines[2]["outcome"], "Rejected");
    EXPECT_EQ(run.lines[2]["reply"], "Command no_such_command not found");
    EXPECT_EQ(run.lines[3]["badJson"], true) << "text that is not JSON cannot be sent";
    // The token event is emitted first and so comes last. Comparing the whole array also fails on
    // an extra event in the log.
    EXPECT_EQ(run.lines[4], json::parse(R"(["heartbeat-alert", "agent-stream-token"])"))
        << "newest first";
}

TEST(WindowProbe, PageMessagesAreReadWithTheDepthLimit) {
    QV_NEED_DISPLAY();
    // Straight onto the channel, as a hostile page script could: the body is
    // text the page's own JSON.stringify would never have to make.
    auto run = run_probe_script(R"JS(
        const post = (name, body) =>
          window.webkit.messageHandlers.qvIpc.postMessage({ n: name, r: false, b: body });
        const deep = '{"projectId":' + '['.repeat(100000) + ']'.repeat(100000) + '}';
        probe.print(JSON.parse(await post('list_topics', deep)));
        probe.print(JSON.parse(await post('no_such_command', deep)));
        probe.print(JSON.parse(await post('list_topics', '{"projectId":1}')));
    )JS");
    ASSERT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(run.lines.size(), 3u) << run.out;
    // The text before the brackets is 13 characters long, so column 140 is the 127th bracket. With
    // the outer object that makes the 128th level of nesting, which is where the reader stops.
    EXPECT_EQ(run.lines[0], json({{"err", "recursion limit exceeded at line 1 column 140"}}));
    // The same deep body gives a different error here: an unknown name is reported ahead of the
    // trouble with its arguments.
    EXPECT_EQ(run.lines[1], json({{"err", "Command no_such_command not found"}}));
    // rfind from position 0 tests for a prefix. A shallow body gets past the depth limit and fails
    // on the type of projectId instead.
    EXPECT_EQ(run.lines[2]["err"].get<std::string>().rfind("invalid args `projectId`", 0), 0u)
        << run.lines[2];
}

}  // namespace
}  // namespace qv::gui_test
