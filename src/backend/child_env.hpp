#pragma once
// The environment of backend children: our own environment with the steps
// below applied in this order, a later step replacing an earlier value of the
// same name. Each step sees which kind of child it builds for and adds only
// what that kind receives; helper runs get our environment unchanged.
//
// The credential steps are installed by the credentials module; until then
// a step adds nothing. `BundledPython` is filled here.
#include <functional>

#include "platform/process.hpp"

namespace qv::backend {

enum class ChildKind { OneShot, AgentStream, Bridge, Lane, Helper };

enum class EnvStep {
    CdpKeys,           // CDP_API_KEY_NAME, CDP_API_KEY_PRIVATE_KEY
    TeamRefreshToken,  // QV_TEAM_SUPABASE_REFRESH_TOKEN
    BridgeAdminToken,  // QV_BRIDGE_ADMIN_TOKEN
    CredentialServer,  // QV_CREDENTIAL_IPC_PORT, QV_CREDENTIAL_IPC_TOKEN
    ProviderKeys,      // the language-model provider keys
    BundledPython,     // BUNDLED_PYTHON
    SkillCredentials,  // skill credentials; the three speech keys for lanes
    WebsiteTarget,     // CPANEL_*
    TradeKeys,         // CB_TRADE_KEY_NAME, CB_TRADE_KEY_SECRET
    SkillsWatch,       // QV_SKILLS_WATCH_DIR, QV_SKILLS_WATCH
};
inline constexpr int kEnvStepCount = 10;

using EnvStepFn = std::function<void(platform::EnvList& env, ChildKind kind)>;

// Replaces a step's body; call at start-up, before the first launch.
void set_env_step(EnvStep step, EnvStepFn fn);

// Our environment with every step applied for `kind`, and kCoreRunVar.
platform::EnvList child_environment(ChildKind kind);

// Names this start of the program to every backend child (not helpers), so
// what a child kept for one start (a change waiting for approval) is not
// taken for another's. Drawn once per process.
inline constexpr std::string_view kCoreRunVar = "QV_CORE_RUN";
const std::string& core_run_id();

// The runtime reads and parses NODE_EXTRA_CA_CERTS at every start, 60-80 ms
// of CPU for a system-wide file, whether or not the run opens a connection.
// A bundle runtime is started with the path under the second name instead;
// the bundle puts it back before any of its code runs and reads the file when
// it first makes a TLS context (lib/extra-ca.js). Only for the environment a
// bundle runtime is started with.
inline constexpr std::string_view kExtraCaVar = "NODE_EXTRA_CA_CERTS";
inline constexpr std::string_view kDeferredExtraCaVar = "QV_DEFERRED_EXTRA_CA_CERTS";
void defer_extra_ca(platform::EnvList& env);

// Set in a streamed run's environment: its standard input begins with the
// header below, so the run can start before its secrets are read.
inline constexpr std::string_view kHandedEnvFlag = "QV_STDIN_ENV";

// What `full` changes of `base`, as the header the bundle reads (its
// lib/handed-env.js): ten digits of the length, a newline, then the JSON
// {"set": {name: value}, "unset": [name]}. Texts that are not UTF-8 travel
// with replacement characters, as the runtime would read them. With `args`
// the JSON also holds "args", the operation a spare runtime is to run.
std::string handed_environment(const platform::EnvList& base, const platform::EnvList& full,
                               const std::vector<std::string>* args = nullptr);

}  // namespace qv::backend
