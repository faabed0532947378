/*
 * Runs the cloudflared program that makes the local bridge reachable from outside, and keeps its
 * address in memory and in a file. A start spawns the program, hands its output to two reader
 * threads and polls until an address, a grace period or an exit settles the result. The process
 * and the address sit in separate locked slots, which the readers, state queries, stop and the
 * watchdog share. When a managed address is found in the control folder, no process is started
 * here and only switches are written. A downloaded program is held to a pinned digest both before
 * it is installed and before it is run.
 */
#include "backend/tunnel.hpp"

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/shutdown.hpp"
#include "backend/bridge.hpp"
#include "backend/off_thread.hpp"
#include "backend/runtime_paths.hpp"
#include "platform/credential_store.hpp"
#include "platform/file_owner.hpp"
#include "platform/process.hpp"
#include "platform/user_dirs.hpp"
#include "settings/credentials.hpp"
#include "settings/runtime_mode.hpp"
#include "settings/store.hpp"
#include "util/base64.hpp"
#include "util/http_client.hpp"
#include "util/owner_only.hpp"
#include "util/text.hpp"

namespace qv::tunnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kTailLimit = 8000;
constexpr const char* kTokenEntry = "cloudflare_tunnel_token";
constexpr const char* kDefaultDownloadUrl =
    "https://github.com/cloudflare/cloudflared/releases/latest/download/cloudflared-linux-amd64";

// The tunnel process, if one is held. `mu` covers status queries as well as replacement, so a
// query cannot meet a child that is being moved out.
struct ChildSlot {
    std::mutex mu;
    std::optional<platform::Child> child;
};
ChildSlot& slot() {
    static ChildSlot s;
    return s;
}

// The address last known, empty while there is none. A reader thread fills it in and
// `start_tunnel` polls it.
struct UrlSlot {
    std::mutex mu;
    std::string url;
};
UrlSlot& url_slot() {
    static UrlSlot s;
    return s;
}
std::string current_url() {
    std::lock_guard lock(url_slot().mu);
    return url_slot().url;
}
void set_current_url(std::string url) {
    std::lock_guard lock(url_slot().mu);
    url_slot().url = std::move(url);
}

// The command and the watchdog may both start the tunnel; one at a time.
std::mutex& start_lock() {
    static std::mutex mu;
    return mu;
}

// Recent output of both streams, mixed line by line, kept for the failure message. The readers and
// `start_tunnel` share ownership, so it lives until the last of them is done.
struct Tail {
    std::mutex mu;
    std::string text;
    void append(std::string_view line) {
        std::lock_guard lock(mu);
        // The size is tested before the append, so the text can pass 8000 by the line just added;
        // the next line then starts from an empty text.
        if (text.size() > kTailLimit) text.clear();
        text.append(line);
        text.push_back('\n');
    }
    std::string copy() {
        std::lock_guard lock(mu);
        return text;
    }
};

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // `n` is the number of continuation bytes the lead byte asks for, and 9 marks a byte that
        // cannot lead. 0xE2, for example, gives 2.
        size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 9;
        // The last continuation byte sits at `i + n` and must lie inside the text: a lone 0xC3 at
        // the end has n = 1 and fails, as 0 + 1 >= 1.
        if (n == 9 || (n > 0 && i + n >= s.size())) return false;
        for (size_t k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n + 1;
    }
    return true;
}

// Reads one output pipe for the life of the program. After the address is
// captured it keeps draining, so the program never writes into a closed pipe.
void read_output(platform::PipeReader pipe, std::shared_ptr<Tail> tail) {
    bool captured = false;
    for (;;) {
        auto r = pipe.read_line();
        if (!r) return;
        std::string line = r->data;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // An empty line at the end of the stream is no line at all, but unterminated last words
        // are still kept. Lines that are not UTF-8 are skipped, since the tail ends up in
        // messages.
        if (!(r->eof && line.empty()) && valid_utf8(line)) {
            tail->append(line);
            if (!captured) {
                if (auto url = capture_url(line)) {
                    // The file is written before the memory slot, because `start_tunnel` returns
                    // as soon as it sees the slot filled.
                    save_tunnel_url(*url);
                    set_current_url(*url);
                    captured = true;
                }
            }
        }
        if (r->eof) return;
    }
}

std::optional<Json> read_json_file(const fs::path& p) {
    auto text = settings::read_utf8_file(p);
    if (!text || !*text) return std::nullopt;
    // With exceptions off, malformed text comes back as a discarded value, which the next line
    // treats like a file that holds no object.
    auto v = Json::parse(settings::skip_byte_order_marks(**text), nullptr, false);
    if (v.is_discarded() || !v.is_object()) return std::nullopt;
    return v;
}

// Owned by us or the system, and writable by nobody else; anything that
// cannot be looked at is not trusted.
bool trusted_by_owner_and_mode(const fs::path& p) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    if (ec) return false;
    const auto others = fs::perms::others_write | fs::perms::group_write;
    if ((st.permissions() & others) != fs::perms::none) return false;
    auto owned = platform::owned_by_self_or_system(p);
    return owned && *owned;
}

// Empty stands for a missing entry, a failed read and a blank value alike. `start_tunnel` chooses
// between a named and a quick tunnel by this result.
std::string read_token() {
    auto v = platform::credential_store()->read(settings::kCredentialService, kTokenEntry);
    if (!v || !*v) return "";
    return std::string(text::trim(**v));
}

std::optional<Json> config() {
    auto v = settings::load_config_value();
    if (!v || !v->is_object()) return std::nullopt;
    return *v;
}

// The fallback covers a configuration that cannot be loaded, a missing key, a value that is not a
// string and an empty string.
std::string config_text(const char* key, const char* fallback) {
    auto c = config();
    if (c) {
        auto it = c->find(key);
        if (it != c->end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    }
    return fallback;
}

fs::path tunnel_url_file() {
    auto data = platform::data_dir();
    // Without a data folder the file goes to a folder relative to the working directory.
    return (data ? *data : fs::path(".dravik")) / "tunnel-url.txt";
}

std::string sha256_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return "";
    util::Sha256Stream digest;
    char buf[65536];
    while (in) {
        in.read(buf, sizeof buf);
        // The last block is usually short and sets the end-of-file state together with its bytes,
        // so the count decides what is hashed, not the stream's state.
        if (in.gcount() > 0) digest.update(std::string_view(buf, static_cast<size_t>(in.gcount())));
    }
    return digest.hex_digest();
}

std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

}  // namespace

std::string normalize_public_url(std::string_view url) {
    std::string t(text::trim(url));
    if (t.empty()) return t;
    if (t.rfind("http://", 0) == 0 || t.rfind("https://", 0) == 0) return t;
    return "https://" + t;
}

// Looks at the first https address in the line only, cut at the next white space, and accepts it
// when it contains one of the two tunnel domains. Other links the program prints are thus passed
// over.
std::optional<std::string> capture_url(std::string_view line) {
    auto at = line.find("https://");
    if (at == std::string_view::npos) return std::nullopt;
    auto end = line.find_first_of(" \t\r\n\v\f", at);
    std::string url(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (url.find(kQuickDomain) == std::string::npos && url.find(kNamedDomain) == std::string::npos)
        return std::nullopt;
    return url;
}

// Joins the last six lines with " | ". Of eight lines, `from` is 2 and the third to eighth are
// kept. A closing newline adds no empty line, since the loop stops once nothing is left.
std::string failure_detail(std::string_view tail) {
    std::vector<std::string_view> lines;
    while (!tail.empty()) {
        auto nl = tail.find('\n');
        lines.push_back(tail.substr(0, nl));
        if (nl == std::string_view::npos) break;
        tail.remove_prefix(nl + 1);
    }
    std::string out;
    size_t from = lines.size() > 6 ? lines.size() - 6 : 0;
    for (size_t i = from; i < lines.size(); ++i) {
        if (i > from) out += " | ";
        out += lines[i];
    }
    return out;
}

// A result here means the tunnel is managed from outside, and the other functions branch on it.
// Every doubt, from a missing file to an address without https, gives nothing and so selects the
// tunnel run by this process.
std::optional<std::string> read_mobile_public_url() {
    auto dir = exit_cleanup::connection_control_dir();
    if (!dir) return std::nullopt;
    const fs::path file = fs::path(*dir) / "desktop.json";
    // Another user who could write here could point our companions anywhere.
    std::error_code ec;
    if (!fs::exists(file, ec) || !trusted_by_owner_and_mode(file) || !trusted_by_owner_and_mode(*dir))
        return std::nullopt;
    auto v = read_json_file(file);
    if (!v) return std::nullopt;
    auto it = v->find("mobilePublicUrl");
    if (it == v->end() || !it->is_string()) return std::nullopt;
    std::string url = it->get<std::string>();
    if (url.rfind("https://", 0) != 0) return std::nullopt;
    return url;
}

// The managed address wins over the one in the settings.
std::string read_tunnel_public_url() {
    if (auto managed = read_mobile_public_url()) return *managed;
    auto c = config();
    if (!c) return "";
    auto it = c->find("cloudflareTunnelPublicUrl");
    return it != c->end() && it->is_string() ? it->get<std::string>() : "";
}

bool tunnel_auto_start_enabled() {
    auto c = config();
    if (!c) return false;
    auto it = c->find("cloudflareTunnelAutoStart");
    // Only a JSON true counts; the string "true" or the number 1 leaves the auto-start off.
    return it != c->end() && *it == Json(true);
}

Result<void> write_connection_control(bool enabled) {
    // In managed mode the control file comes first, so if it cannot be written the setting stays
    // as it was.
    if (read_mobile_public_url()) {
        auto dir = exit_cleanup::connection_control_dir();
        if (!dir) return err("Connection control directory unavailable");
        QV_TRY(settings::write_config_safely(fs::path(*dir) / "mobile.json",
                                             enabled ? R"({"enabled":true})" : R"({"enabled":false})"));
    }
    return settings::update_config_object("cloudflareTunnelAutoStart",
                                          [&](Json& v) -> Result<void> {
                                              v["cloudflareTunnelAutoStart"] = enabled;
                                              return {};
                                          });
}

void save_tunnel_url(const std::string& url) {
    const fs::path file = tunnel_url_file();
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    // The file is opened empty and restricted to its owner before the address is put into the
    // stream.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    (void)util::make_owner_only(file);
    out << url;
}

void clear_tunnel_url() {
    std::error_code ec;
    fs::remove(tunnel_url_file(), ec);
}

// More than a query: it also drops a child that has ended, clears a stale address and fills in a
// missing one. The watchdog counts on the first of these to make room for a new start.
Json tunnel_state() {
    if (auto managed = read_mobile_public_url()) {
        bool enabled = false;
        if (auto dir = exit_cleanup::connection_control_dir()) {
            if (auto m = read_json_file(fs::path(*dir) / "mobile.json")) {
                auto it = m->find("enabled");
                enabled = it != m->end() && *it == Json(true);
            }
        }
        // No process is at hand to ask, so "running" only says that both switches are on, and the
        // health is given as unverified.
        return Json{{"running", enabled && tunnel_auto_start_enabled()},
                    {"url", *managed},
                    {"managedExternally", true},
                    {"remoteHealth", "unverified"}};
    }
    bool running = false;
    {
        std::lock_guard lock(slot().mu);
        if (slot().child) {
            auto st = slot().child->try_wait();
            // A failed status query empties the slot just as an ended child does, which leaves it
            // free for the next start.
            if (st && !*st)
                running = true;
            else
                slot().child.reset();
        }
    }
    if (!running) set_current_url("");
    std::string url = current_url();
    // A running tunnel may have no address yet, for instance a named one within its first two
    // seconds. The configured address is then used and saved.
    if (running && url.empty()) {
        std::string configured(text::trim(read_tunnel_public_url()));
        if (!configured.empty()) {
            url = normalize_public_url(configured);
            save_tunnel_url(url);
            set_current_url(url);
        }
    }
    return Json{{"running", running}, {"url", url}};
}

Json named_tunnel_config() {
    const bool managed = read_mobile_public_url().has_value();
    // A managed tunnel reports a token although none need be stored here, because it does not use
    // ours.
    return Json{{"hasToken", !read_token().empty() || managed},
                {"managedExternally", managed},
                {"publicUrl", read_tunnel_public_url()},
                {"autoStart", tunnel_auto_start_enabled()}};
}

fs::path downloaded_program_path() {
    auto roaming = platform::roaming_app_data_dir();
    return (roaming ? *roaming : fs::path()) / "Quorvel" / "cloudflared";
}

// Compares the digest as text, so the pinned value is trimmed and put in lower case first.
// Refusing an empty pin also keeps the empty digest of an unreadable file from matching.
Result<void> verify_tunnel_program(const fs::path& program) {
    const std::string pinned = lower(std::string(text::trim(config_text("cloudflaredSha256", ""))));
    if (pinned.empty())
        return err("No SHA-256 of the tunnel program is pinned (setting cloudflaredSha256), so it is not trusted");
    const std::string actual = sha256_file(program);
    if (actual != pinned)
        return err("The tunnel program's SHA-256 is " + actual + ", not the pinned " + pinned);
    return {};
}

// Starts the tunnel and waits up to about 20 seconds for a verdict. The auto-start setting is
// turned on before anything else is tried, so it stays on after a failed start and the watchdog
// tries again.
Result<Json> start_tunnel() {
    if (auto mode = settings::read_runtime_mode(); !mode) return err(mode.error());
    QV_TRY(write_connection_control(true));
    if (auto managed = read_mobile_public_url()) {
        save_tunnel_url(*managed);
        set_current_url(*managed);
        return Json{{"running", true}, {"url", *managed}, {"managedExternally", true}};
    }

    // Held until the function returns, so a second caller waits out the first start and then finds
    // its child in the slot. The slot's own lock is taken only briefly, which lets state queries
    // and a stop through meanwhile.
    std::lock_guard start(start_lock());
    {
        std::lock_guard lock(slot().mu);
        if (slot().child) return Json{{"running", true}, {"url", current_url()}};
    }
    auto program = backend::find_cloudflared();
    if (!program) return err("cloudflared not found — use tunnel_download first");
    // The copy we downloaded is run only while it still matches its digest.
    std::error_code ec;
    // `equivalent` compares the files themselves, so the downloaded copy is recognised through a
    // link or another spelling of its path too.
    if (fs::equivalent(*program, downloaded_program_path(), ec)) {
        if (auto ok = verify_tunnel_program(*program); !ok)
            return err("Refusing to start the downloaded tunnel program: " + ok.error());
    }

    // The wait below takes a non-empty address as this run's success, so one left from an earlier
    // run has to go before the spawn.
    set_current_url("");
    clear_tunnel_url();
    const std::string token = read_token();
    // A named tunnel's address is not read from the output but taken from the settings, which is
    // why a missing one ends the start before anything is spawned.
    const bool named = !token.empty();
    std::string expected;
    if (named) {
        const std::string saved = read_tunnel_public_url();
        if (text::trim(saved).empty())
            return err(
                "Named tunnel is configured but no public URL is saved. Save your routed hostname in "
                "Settings first (for example: https://companion.example.com).");
        expected = normalize_public_url(saved);
    }

    platform::SpawnOptions opts;
    opts.program = *program;
    opts.env = platform::current_environment();
    if (named) {
        opts.args = {"tunnel", "run"};
        // The token travels in the environment because command lines can be read by other users of
        // the system.
        platform::env_set(opts.env, "TUNNEL_TOKEN", token);
    } else {
        opts.args = {"tunnel", "--url", "http://localhost:" + std::to_string(bridge::current_bridge_port()),
                     "--no-autoupdate"};
    }
    opts.std_in = platform::Stdio::null_device();
    opts.std_out = platform::Stdio::pipe();
    opts.std_err = platform::Stdio::pipe();
    auto child = platform::spawn(opts);
    if (!child) return err("Failed to start cloudflared: " + child.error());

    // The pipes are taken out before the child moves into the slot. The shared pointers keep the
    // two lambdas copyable and the tail alive after this function has returned, as the readers go
    // on until their stream ends.
    auto tail = std::make_shared<Tail>();
    auto out = std::make_shared<platform::PipeReader>(child->take_std_out());
    auto errs = std::make_shared<platform::PipeReader>(child->take_std_err());
    off_thread::spawn_detached([out, tail] { read_output(std::move(*out), tail); });
    off_thread::spawn_detached([errs, tail] { read_output(std::move(*errs), tail); });
    {
        std::lock_guard lock(slot().mu);
        slot().child = std::move(*child);
    }

    const auto t0 = std::chrono::steady_clock::now();
    bool failed = false;
    // Each pass sleeps half a second and then looks for an address, an exit and the time limits. A
    // named tunnel still alive on the fourth pass, at two seconds, counts as started.
    while (!failed) {
        std::this_thread::sleep_for(500ms);
        if (!named) {
            if (auto url = current_url(); !url.empty()) return Json{{"running", true}, {"url", url}};
        }
        {
            std::lock_guard lock(slot().mu);
            // `stop_tunnel_process` or `tunnel_state` may have emptied the slot during the sleep;
            // that ends the wait like an exit does.
            if (!slot().child) {
                failed = true;
            } else if (auto st = slot().child->try_wait(); st && *st) {
                slot().child.reset();
                failed = true;
            }
        }
        if (failed) break;
        const auto now = std::chrono::steady_clock::now();
        if (named && now >= t0 + 2s) {
            save_tunnel_url(expected);
            set_current_url(expected);
            return Json{{"running", true}, {"url", expected}};
        }
        // Still alive but without an address is reported as running with an empty one. The readers
        // carry on, so a later `tunnel_state` can show the address.
        if (now >= t0 + 20s) return Json{{"running", true}, {"url", ""}};
    }

    clear_tunnel_url();
    // The readers may still be taking the last lines the program wrote.
    std::this_thread::sleep_for(100ms);
    const std::string detail = failure_detail(tail->copy());
    if (!detail.empty()) return err("Cloudflare tunnel failed to start: " + detail);
    if (named)
        return err(
            "Cloudflare named tunnel failed to start. Verify your token in Settings and ensure the tunnel "
            "is configured in Cloudflare Zero Trust.");
    return err(std::string("Cloudflare tunnel failed to start — the ") + kQuickDomain +
               " service may be temporarily unavailable. Try again later.");
}

// Leaves the auto-start setting alone, so a caller that wants the tunnel to stay down must turn
// that off first, or the next watchdog pass starts it again.
void stop_tunnel_process() {
    std::optional<platform::Child> child;
    {
        std::lock_guard lock(slot().mu);
        child = std::move(slot().child);
        // A moved-from optional still counts as holding a value, so without the reset the slot
        // would look occupied. Moving the child out also lets the kill and the wait run without
        // the lock.
        slot().child.reset();
    }
    if (child) {
        (void)child->kill();
        (void)child->wait();
    }
    set_current_url("");
    clear_tunnel_url();
}

void tunnel_watchdog_pass() {
    if (!tunnel_auto_start_enabled()) return;
    // Asking for the state first clears out an ended child; otherwise `start_tunnel` would take
    // the occupied slot for a running tunnel.
    if (tunnel_state().value("running", Json()) == Json(true)) return;
    auto r = start_tunnel();
    if (!r) {
        std::cerr << "[Tunnel] Auto-connect retry failed: " << r.error() << "\n";
        return;
    }
    auto url = r->find("url");
    std::cerr << "[Tunnel] Auto-connect active: "
              << (url != r->end() && url->is_string() ? url->get<std::string>() : std::string("starting"))
              << "\n";
}

void tunnel_watchdog() {
    std::this_thread::sleep_for(2500ms);
    while (!exit_cleanup::shutting_down()) {
        tunnel_watchdog_pass();
        // Fifteen naps of one second instead of one long sleep, so a shutdown is noticed within
        // about a second.
        for (int i = 0; i < 15; ++i) {
            if (exit_cleanup::shutting_down()) return;
            std::this_thread::sleep_for(1s);
        }
    }
}

// Fetches the program into a temporary file, checks it against the pinned digest and only then
// moves it to where `start_tunnel` looks for it. A failure after the temporary file has been
// opened goes through `discard`, which removes it.
Result<Json> tunnel_download() {
    const fs::path target = downloaded_program_path();
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return err("mkdir failed: " + ec.message());
    // The settings may name another source; the digest check applies whichever one is used.
    const std::string url = config_text("cloudflaredDownloadUrl", kDefaultDownloadUrl);
    auto parsed = http::parse_url(url);
    if (!parsed) return err("Download failed: " + parsed.error());
    http::ClientOptions o;
    o.total_timeout = std::chrono::minutes(10);
    // Plain http only to this machine (a local mirror); anything else must be https.
    o.https_only = !(parsed->host == "127.0.0.1" || parsed->host == "localhost");
    auto client = http::Client::create(o);
    if (!client) return err("Download failed: " + client.error());

    // Into a private temporary file first: nothing unverified ever sits at the target.
    const fs::path part = target.parent_path() / ("cloudflared.download." + std::to_string(
                                                      std::chrono::steady_clock::now().time_since_epoch().count()));
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) return err("Download failed: cannot write " + part.string());
    int status = 0;
    // The head callback agrees only to status 200, and the piece callback returns false once a
    // write to the file has failed.
    auto ex = client->get(
        parsed->href, [&](const http::ResponseHead& h) { status = h.status; return h.status == 200; },
        [&](std::string_view piece) { out.write(piece.data(), std::streamsize(piece.size())); return bool(out); });
    // Closing flushes the buffered bytes, so the digest below is taken over the whole file.
    out.close();
    auto discard = [&](std::string why) -> Result<Json> {
        fs::remove(part, ec);
        return err("Download failed: " + why);
    };
    // Status 0 means that no response head arrived; the transfer's own error, handled next, then
    // says more than a status text could.
    if (status != 200 && status != 0) return discard(http::status_text(status));
    if (!ex.completed) return discard(ex.error.empty() ? "the download did not complete" : ex.error);
    if (auto ok = verify_tunnel_program(part); !ok) return discard(ok.error());
    // The file becomes executable only after its digest has matched.
    fs::permissions(part, fs::perms::owner_all, ec);
    // Both names are in the same folder, so the rename replaces an older copy in one step and no
    // half-written program appears under the final name.
    fs::rename(part, target, ec);
    if (ec) return discard(ec.message());
    return Json{{"success", true}, {"path", target.string()}};
}

}  // namespace qv::tunnel
