/*
 * Brings up the host process of one business, or reconnects to the one already running, and ends
 * with a saved connection whose session token the host has accepted. start_workspace_host gathers
 * the saved connection, the device identity, the control token and host.json, then takes one of
 * two paths: a reconnect request to a listener recognised as its own, or launch_host, which writes
 * one JSON line to the new process and reads one back. Both paths meet in finish_hosting. The
 * control token is settled before either path, since the same value authorises a reconnect and is
 * handed to a new host.
 */
#include "workspace_pilot/local_host.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>
#include <variant>

#include "accounts/verified_account.hpp"
#include "backend/child_env.hpp"
#include "backend/runtime_paths.hpp"
#include "platform/bounded_read.hpp"
#include "platform/listening.hpp"
#include "platform/local_endpoint.hpp"
#include "platform/process.hpp"
#include "settings/credentials.hpp"
#include "settings/runtime_mode.hpp"
#include "shell_commands/host_output.hpp"
#include "util/json_equal.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"
#include "util/owner_only.hpp"
#include "util/text.hpp"
#include "util/url.hpp"
#include "workspace_pilot/businesses.hpp"
#include "workspace_pilot/connection.hpp"
#include "workspace_pilot/device_identity.hpp"
#include "workspace_pilot/device_session.hpp"
#include "workspace_pilot/host_request.hpp"
#include "workspace_pilot/pilot_locks.hpp"
#include "workspace_pilot/protected_credentials.hpp"

namespace qv::workspace_pilot {
namespace fs = std::filesystem;
namespace {

using json::Json;
using json::member;

constexpr const char* kControlPrefix = "workspace-pilot-control-";
constexpr const char* kHostMode = "workspace-pilot-host";
constexpr const char* kNoWorkspace = "Workspace identity missing";
constexpr const char* kNoDevice = "Device identity missing";
constexpr std::chrono::milliseconds kReadyWait{20000};
constexpr std::chrono::milliseconds kStartupWriteLimit{20000};
// Far above any host identity; a file this large is not the host's.
constexpr std::uint64_t kIdentityCap = 1024 * 1024;

// Milliseconds set by set_host_ready_wait_for_tests; zero means no override, and ready_wait then
// uses kReadyWait.
std::atomic<long long> g_test_wait_ms{0};

// The control token made once per business; a new one only when none was
// ever stored. A store that cannot be read keeps the token the running host
// knows rather than replacing it.
Result<std::string> control_token(const std::string& business_id) {
    QV_TRY(accounts::check_account_scope());
    QV_TRY_ASSIGN(auto credential, open_protected_credential(kControlPrefix + business_id));
    auto stored = credential.store->read(settings::kCredentialService, credential.entry);
    if (!stored) return err("Protected credential storage unavailable");
    // An entry stored as empty text counts as never stored and gets a new token below.
    if (*stored && !(*stored)->empty()) return std::move(**stored);
    QV_TRY_ASSIGN(auto token, new_random_token());
    // Saved before it is returned, so no host is ever started with a control token that a later
    // start could not find again.
    QV_TRY(save_protected_credential(credential.entry, token));
    return token;
}

// host.json as a JSON value, or an empty object when there is none.
Result<std::pair<Json, bool>> read_host_identity(const fs::path& folder) {
    const fs::path file = folder / "host.json";
    std::error_code ec;
    const auto st = fs::status(file, ec);
    // A missing file may be reported with or without an error code, so both forms count as no
    // file. Other errors stop the start instead of passing for a first one.
    if (ec || st.type() == fs::file_type::not_found) {
        if (ec && ec != std::errc::no_such_file_or_directory) return err("Cannot read host identity");
        return std::pair<Json, bool>{Json::object(), false};
    }
    auto read = platform::read_file_capped(file, kIdentityCap);
    if (!read || read->too_large || !text::is_valid_utf8(read->bytes))
        return err("Cannot read host identity");
    auto value = json::parse_json(read->bytes);
    if (!value) return err("Host identity is invalid");
    // The flag tells a file that holds an empty object from no file at all: the caller builds a
    // connection from host.json only when the file exists.
    return std::pair<Json, bool>{std::move(value).value(), true};
}

bool valid_port(const Json* port, std::uint16_t& out) {
    // Text, fractions and negative numbers fail here. The range is checked before the narrowing
    // cast, which would turn 65536 into 0; `out` is left alone on failure.
    if (!port || !port->is_number_unsigned()) return false;
    const auto v = port->get<std::uint64_t>();
    if (v < 1 || v > 65535) return false;
    out = static_cast<std::uint16_t>(v);
    return true;
}

// The connection a host.json left by an earlier host describes.
Result<Connection> connection_from_identity(const std::string& business_id,
                                            const std::string& name, const Json& host,
                                            const Json& device) {
    // The user ids are compared as JSON values here; that the id is text is checked further down,
    // before it is read as such.
    if (!json::string_is(member(host, "businessId"), business_id) ||
        !json::json_equal(member(host, "ownerUserId"), member(device, "userId")))
        return err("Saved host identity does not match this business and operator");
    std::uint16_t port = 0;
    if (!valid_port(member(host, "port"), port)) return err("Invalid saved host port");
    const Json* workspace = member(host, "workspaceId");
    // The workspace id goes into request paths: only a safe identifier will do.
    if (!workspace || !workspace->is_string() ||
        !is_safe_identifier(workspace->get_ref<const std::string&>()))
        return err(kNoWorkspace);
    const Json* user = member(device, "userId");
    const Json* device_id = member(host, "deviceId");
    if (!user || !user->is_string() || !device_id || !device_id->is_string()) return err(kNoDevice);
    QV_TRY_ASSIGN(auto account, accounts::require_verified_account());
    Connection c;
    c.business_id = business_id;
    c.name = name;
    c.workspace_id = workspace->get<std::string>();
    c.endpoint = "http://127.0.0.1:" + std::to_string(port);
    c.credential_ref = std::string(kSessionPrefix) + business_id;
    c.user_id = user->get<std::string>();
    c.device_id = device_id->get<std::string>();
    c.is_host = true;
    c.local_account_id = std::move(account);
    return c;
}

// Proves the new session token against the host, then keeps it and the
// connection; nothing is saved before the host accepted the token.
Result<Json> finish_hosting(const Connection& c, const std::string& session) {
    QV_TRY(fetch_capability_document(c, session));
    QV_TRY(save_protected_credential(c.credential_ref, session));
    // The token is stored first because the connection names its entry in credential_ref: when the
    // token cannot be saved, no connection is written that relies on it.
    QV_TRY(save_connection(c.business_id, c));
    return classify_connection_failure(c);
}

std::chrono::milliseconds ready_wait() {
    const long long ms = g_test_wait_ms;
    return ms > 0 ? std::chrono::milliseconds(ms) : kReadyWait;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Starts the host process, hands it the startup request and waits for its
// ready line. Every way out drops the process handle without waiting: the
// host keeps running unless it was killed here.
Result<Json> launch_host(const fs::path& folder, const std::string& request_line) {
    QV_TRY_ASSIGN(auto paths, backend::bundled_node_paths());
    const fs::path log = folder / "host.log";
    {
        // Append mode creates a missing log without cutting off what earlier hosts wrote. Opening
        // it here makes an unwritable log fail before any process exists, and gives
        // make_owner_only a file to work on.
        std::ofstream probe(log, std::ios::app | std::ios::binary);
        if (!probe) return err("Cannot open host log");
    }
    (void)util::make_owner_only(log);
    platform::SpawnOptions o;
    o.program = paths.program;
    o.args = {paths.script, kHostMode, folder.string()};
    o.env = platform::current_environment();
    backend::defer_extra_ca(o.env);
    o.std_in = platform::Stdio::pipe();
    o.std_out = platform::Stdio::pipe();
    o.std_err = platform::Stdio::file(log, platform::Stdio::FileMode::append);
    // A server meant to outlive us: not tied to our terminal either.
    o.new_session = true;
    auto spawned = platform::spawn(o);
    if (!spawned) return err("Cannot start workspace host");
    platform::Child child = std::move(spawned).value();
    const auto kill = [&child] { (void)child.kill_group(); };

    platform::PipeWriter in = child.take_std_in();
    if (!in.is_open()) return err("Host startup channel unavailable");
    // The deadline matters because a process that never reads its input could fill the pipe and
    // block this call, and the caller holds the setup lock throughout.
    if (!in.write_all(request_line, platform::deadline_after(kStartupWriteLimit)))
        return err("Cannot initialize host");
    // Closing the pipe gives the host an end of input after its single request line.
    in.close();

    platform::PipeReader out = child.take_std_out();
    if (!out.is_open()) return err("Host response unavailable");
    auto [sender, receiver] = shell_commands::make_host_startup_channel();
    (void)shell_commands::start_host_startup_reader(std::move(sender), std::move(out));
    // The reader works apart from this function so that the wait can be bounded. Silence until the
    // limit and an outcome that is not text end alike: the host is killed, so that it cannot come
    // up late with a session token nobody saved.
    auto outcome = receiver.wait_for(ready_wait());
    if (!outcome || !std::holds_alternative<std::string>(*outcome)) {
        kill();
        return err(kHostStartupFailed);
    }
    // The view borrows from `outcome`, which must stay in scope until the line is parsed. Trimming
    // takes off a trailing "\r\n", and a line of blanks becomes empty, which is refused below.
    std::string_view line = std::get<std::string>(*outcome);
    while (!line.empty() && is_json_space(line.front())) line.remove_prefix(1);
    while (!line.empty() && is_json_space(line.back())) line.remove_suffix(1);
    auto reply = json::parse_json(line);
    if (line.empty() || !reply) {
        // Untracked, a host that cannot say where it listens would outlive
        // the program unseen.
        kill();
        return err(kHostDidNotStart);
    }
    return std::move(reply).value();
}

}  // namespace

void set_host_ready_wait_for_tests(std::optional<std::chrono::milliseconds> wait) {
    // A zero or negative wait acts like none, since ready_wait honours only values above zero.
    g_test_wait_ms = wait ? wait->count() : 0;
}

Result<fs::path> host_folder(const std::string& business_id) {
    // The id becomes a directory name, so it has to pass the business id rule before it is joined
    // to the path.
    if (!settings::valid_business_id(business_id)) return err("Invalid business");
    QV_TRY_ASSIGN(auto dir, pilot_data_dir());
    return dir / "workspace-hosts" / business_id;
}

bool is_own_host_listener(const std::string& endpoint, const fs::path& folder) {
    auto u = url::parse(endpoint);
    if (!u || (u->host != "127.0.0.1" && u->host != "[::1]") || !u->port) return false;
    const auto listeners = platform::processes_listening_on(*u->port);
    // all_of answers true for an empty list, so without this line a port nobody listens on would
    // count as our host.
    if (listeners.empty()) return false;
    const std::string folder_text = folder.string();
    // One foreign listener is enough to refuse, since a request to the port might reach it. The
    // folder must equal a whole argument, exactly as launch_host passed it; a change in how
    // host_folder spells the path would leave running hosts unrecognised.
    return std::all_of(listeners.begin(), listeners.end(), [&](const auto& p) {
        const auto& argv = p.command_line;
        const auto has = [&](const std::string& arg) {
            return std::find(argv.begin(), argv.end(), arg) != argv.end();
        };
        return p.user_id == platform::current_user_id() && has(kHostMode) && has(folder_text);
    });
}

Result<Json> start_workspace_host(const std::string& business_id) {
    // Declared first, so the setup lock is released before the scope goes.
    QV_TRY_ASSIGN(auto scope, accounts::enter_verified_account_scope());
    QV_TRY_ASSIGN(auto setup, pilot_setup_lock().lock());

    QV_TRY_ASSIGN(auto name, read_businesses(business_id));
    QV_TRY_ASSIGN(auto saved, load_connection_unless_disconnected(business_id));
    // A business connected to someone else's host is turned away here, before a folder, identity
    // or token is made for hosting.
    if (saved) {
        QV_TRY(require_connection_account_owner(*saved));
        if (!saved->is_host) return err("This business already connects to another host");
    }
    QV_TRY_ASSIGN(auto folder, host_folder(business_id));
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return err("Cannot create test host directory");

    QV_TRY_ASSIGN(auto device, load_or_create_device_identity());
    QV_TRY_ASSIGN(auto control, control_token(business_id));
    QV_TRY_ASSIGN(auto host_file, read_host_identity(folder));
    const Json& host = host_file.first;

    // The saved connection wins. host.json is used only without one, as when a host came up but
    // its connection was never saved; a file that does not match this business and operator stops
    // the start.
    std::optional<Connection> target = saved;
    if (!target && host_file.second) {
        QV_TRY_ASSIGN(auto from_identity, connection_from_identity(business_id, name, host, device));
        target = std::move(from_identity);
    }
    QV_TRY_ASSIGN(auto session, new_random_token());

    // Only our own host process for this folder may see the control token; a
    // stranger on the saved port counts as no host. Our host refusing it is
    // reported: a second host on the same folder would fight the first.
    if (target && is_own_host_listener(target->endpoint, folder)) {
        // The control token authorises the request and the body carries the new session token,
        // which finish_hosting then tries out on the same host.
        const Json body = {{"sessionToken", session}};
        QV_TRY(host_http_request(target->endpoint, "/v1/host/reconnect", "POST", control, &body,
                                 std::nullopt));
        return finish_hosting(*target, session);
    }

    // The device id in host.json is carried over, so a restarted host is given the id it had
    // before. Without a text value there, a random token becomes the id.
    const Json* kept_device = member(host, "deviceId");
    std::string device_id;
    if (kept_device && kept_device->is_string()) {
        device_id = kept_device->get<std::string>();
    } else {
        QV_TRY_ASSIGN(auto fresh, new_random_token());
        device_id = std::move(fresh);
    }
    // A member the device identity lacks is sent as an explicit null, so the request has the same
    // keys each time.
    const auto copy = [&](const char* key) {
        const Json* v = member(device, key);
        return v ? *v : Json(nullptr);
    };
    const Json request = {{"businessId", business_id}, {"businessName", name},
                          {"controlToken", control},   {"deviceId", device_id},
                          {"deviceName", copy("name")}, {"sessionToken", session},
                          {"userId", copy("userId")}};
    // Compact JSON escapes line breaks inside strings, so the newline added here is the only one
    // and marks the end of the request.
    QV_TRY_ASSIGN(auto reply, launch_host(folder, json::write_compact(request) + "\n"));

    // The address is taken from the reply and not from `target`, because a new process may listen
    // on another port than the earlier one.
    const Json* endpoint = member(reply, "endpoint");
    if (!endpoint || !endpoint->is_string()) return err("Host address missing");
    const Json* workspace = member(reply, "workspaceId");
    if (!workspace || !workspace->is_string() ||
        !is_safe_identifier(workspace->get_ref<const std::string&>()))
        return err(kNoWorkspace);
    const Json* user = member(device, "userId");
    if (!user || !user->is_string()) return err(kNoDevice);
    QV_TRY_ASSIGN(auto account, accounts::require_verified_account());

    Connection c;
    c.business_id = business_id;
    c.name = name;
    c.workspace_id = workspace->get<std::string>();
    c.endpoint = endpoint->get<std::string>();
    c.credential_ref = std::string(kSessionPrefix) + business_id;
    c.user_id = user->get<std::string>();
    c.device_id = device_id;
    c.is_host = true;
    // The rest of the connection is built anew; without this line a restart would lose the
    // invitation address held by the earlier one.
    if (target) c.invitation_endpoint = target->invitation_endpoint;
    c.local_account_id = std::move(account);
    return finish_hosting(c, session);
}

}  // namespace qv::workspace_pilot
