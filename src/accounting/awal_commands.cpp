// The wallet page commands: each makes sure the companion app runs, then
// drives the wallet tool through one or a few runs.
#include <string>
#include <string_view>
#include <vector>

#include "accounting/awal_cli.hpp"
#include "accounting/awal_companion.hpp"
#include "accounting/awal_tools.hpp"
#include "app/command.hpp"
#include "backend/node_helper.hpp"

namespace qv::accounting {
namespace {

using router::Invocation;
using router::Json;
using router::Kind;

// The tool would read a value that begins with '-' as an option of its own.
Result<void> refuse_option_like(std::string_view key, const std::string& value) {
    // An empty value passes; "--json" given as an email would be refused.
    if (!value.empty() && value.front() == '-')
        return err("The " + std::string(key) + " may not begin with \"-\"");
    return ok();
}

// One run of a row: a run that cannot start fails with `start_prefix` and
// the reason; one that runs out of time with `fail_prefix` and the limit.
Result<CliOutcome> run_row(const std::vector<std::string>& args, std::string_view start_prefix,
                           std::string_view fail_prefix) {
    // A non-zero exit code is still returned as a value, so that callers can try the older form of
    // the command before giving up.
    auto run = run_awal(args);
    if (!run) return err(std::string(start_prefix) + run.error());
    if (run->timed_out) return err(std::string(fail_prefix) + failure_text(*run));
    return run;
}

Result<CliOutcome> must_succeed(Result<CliOutcome> run, std::string_view fail_prefix) {
    // An error from run_row already carries its prefix and passes through unchanged; fail_prefix
    // is added only for a non-zero exit code.
    if (!run) return run;
    if (run->code != 0) return err(std::string(fail_prefix) + failure_text(*run));
    return run;
}

constexpr std::string_view kSignInFailed = "Coinbase wallet sign-in failed: ";
constexpr std::string_view kVerifyFailed = "Coinbase wallet verification failed: ";

// The first flow id on any line of the output, then of the error output.
std::string find_flow_id(const std::string& text) {
    // Only lower-case hexadecimal digits count, so an id printed in upper case is not recognised.
    auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    // An x stands for one hexadecimal digit and a dash for itself, 36 characters in all.
    constexpr std::string_view kShape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
    size_t start = 0;
    // For "ab\ncd" the lines start at 0 and 3; start then becomes 6, past the size of 5, and the
    // loop ends.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Trying each offset finds an id in the middle of a line, for example inside JSON quotes.
        // The addition on the left matters: line.size() - kShape.size() would wrap around for
        // lines shorter than 36 characters.
        for (size_t i = 0; i + kShape.size() <= line.size(); ++i) {
            bool match = true;
            for (size_t k = 0; k < kShape.size() && match; ++k)
                match = kShape[k] == '-' ? line[i + k] == '-' : is_hex(line[i + k]);
            if (match) return std::string(line.substr(i, kShape.size()));
        }
        start = end + 1;
    }
    // auth_verify compares against this exact string to tell that no flow id was found, so the two
    // must stay equal.
    return "AWAL_AUTH_PENDING";
}

Result<Json> auth_login(Invocation& inv) {
    QV_TRY_ASSIGN(auto email, inv.arg<std::string>("email"));
    QV_TRY(refuse_option_like("email", email));
    QV_TRY(ensure_awal_companion());
    QV_TRY_ASSIGN(auto state, check_awal_status());
    // An existing session ends the command here, before a new sign-in is started.
    if (state == "authenticated") return Json("ALREADY_AUTHENTICATED");
    QV_TRY_ASSIGN(auto run, run_row({"auth", "login", email, "--json"}, "Failed to run awal: ", kSignInFailed));
    if (run.code != 0) {
        // A non-zero exit leads to a second attempt without --json, whose outcome replaces the
        // first in run. A timeout or failed start has already returned above and is not retried.
        QV_TRY_ASSIGN(run, must_succeed(run_row({"auth", "login", email}, "Failed to run legacy awal login: ",
                                                kSignInFailed),
                                        kSignInFailed));
    }
    // Both streams are searched, standard output first, so an id there wins over one in the error
    // output.
    return Json(find_flow_id(run.out + run.err));
}

Result<Json> auth_verify(Invocation& inv) {
    QV_TRY_ASSIGN(auto flow_id, inv.arg<std::string>("flowId"));
    // The one-time code alone is enough for the current form of the command; the flow id is used
    // only by the older form below.
    QV_TRY_ASSIGN(auto otp, inv.arg<std::string>("otp"));
    QV_TRY(refuse_option_like("flowId", flow_id));
    QV_TRY(refuse_option_like("otp", otp));
    QV_TRY(ensure_awal_companion());
    QV_TRY_ASSIGN(auto run, run_row({"auth", "verify", otp, "--json"}, "Failed to run awal verify: ", kVerifyFailed));
    if (run.code != 0) {
        // The older form cannot be built without a real flow id, so the failure of the first run
        // is reported instead.
        if (flow_id.empty() || flow_id == "AWAL_AUTH_PENDING")
            return err(std::string(kVerifyFailed) + failure_text(run));
        QV_TRY_ASSIGN(run, must_succeed(run_row({"auth", "verify", flow_id, otp},
                                                "Failed to run legacy awal verify: ", kVerifyFailed),
                                        kVerifyFailed));
    }
    // Keeps the session across restarts; whatever it answers changes nothing.
    (void)run_awal({"persistence", "enable", "--json"});
    // The reply is the output of the verification, not that of the persistence run.
    return Json(run.out);
}

Result<Json> auth_logout(Invocation&) {
    QV_TRY(ensure_awal_companion());
    constexpr std::string_view kFailed = "Coinbase wallet sign-out failed: ";
    // kFailed is passed twice because run_row uses it for a timeout and must_succeed for a
    // non-zero exit code.
    QV_TRY_ASSIGN(auto run, must_succeed(run_row({"logout", "--json"}, "Failed to run awal logout: ", kFailed), kFailed));
    return Json(run.out);
}

Result<Json> balance_address(Invocation&) {
    QV_TRY(ensure_awal_companion());
    constexpr std::string_view kBalanceFailed = "Coinbase wallet balance failed: ";
    constexpr std::string_view kAddressFailed = "Coinbase wallet address failed: ";
    // The two runs go one after the other and both must succeed; a failed balance returns before
    // the address is asked for.
    QV_TRY_ASSIGN(auto balance,
                  must_succeed(run_row({"balance"}, "awal balance error: ", kBalanceFailed), kBalanceFailed));
    QV_TRY_ASSIGN(auto address,
                  must_succeed(run_row({"address"}, "awal address error: ", kAddressFailed), kAddressFailed));
    // Outputs are inserted untrimmed: "5\n" and "0x1" give the lines BALANCE:, 5, an empty one,
    // ADDRESS: and 0x1.
    return Json("BALANCE:\n" + balance.out + "\nADDRESS:\n" + address.out);
}

}  // namespace

void register_wallet_commands(router::CommandTable& t) {
    // Every PATH for Node.js programs starts with the process-check script's folder.
    backend::set_wallet_tool_folder(awal_process_check_folder);
    // All five commands are registered as Async, since each may wait for a companion launch and
    // for runs of the tool.
    t.add("awal_check_auth", Kind::Async, [](Invocation&) -> Result<Json> {
        QV_TRY_ASSIGN(auto state, check_awal_status());
        return Json(state);
    });
    t.add("awal_auth_login", Kind::Async, auth_login);
    t.add("awal_auth_verify", Kind::Async, auth_verify);
    t.add("awal_auth_logout", Kind::Async, auth_logout);
    t.add("awal_balance_address", Kind::Async, balance_address);
}

}  // namespace qv::accounting
