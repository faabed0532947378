/*
 * Answers renderer requests on a local socket, one JSON line in and one JSON line out per
 * connection. The accept loop refuses peers of another user and hands the rest to Clients, which
 * gives each a thread that reads the line, answers it, writes the response and waits for the
 * client to close. Clients' mutex guards the phases, the count of live clients and the single job
 * turn; its one condition variable wakes both the accept loop and threads waiting for the turn. An
 * exchange normally moves from reading through answering and closing to done, and is shut down
 * only while reading or closing.
 */
#include "zara_rezizi_native_renderer/pipe_server.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/local_endpoint.hpp"
#include "platform/private_files.hpp"
#include "platform/thread.hpp"
#include "util/json_writer.hpp"
#include "util/unicode.hpp"
#include "zara_rezizi_native_renderer/render_job.hpp"
#include "zara_rezizi_native_renderer/render_slides.hpp"

namespace qv::zara_rezizi_native_renderer {
namespace fs = std::filesystem;

const json::Record<PipeRequest>& PipeRequest::json_record() {
    static const json::Record<PipeRequest> r("PipeRequest", {
        json::field<&PipeRequest::type>("type"),
        json::field<&PipeRequest::protocolVersion>("protocolVersion"),
        json::field<&PipeRequest::requestId>("requestId"),
        json::field<&PipeRequest::input>("input"),
    });
    return r;
}

namespace {

void say_line(const ServerOptions& options, const std::string& text) {
    const std::string line = std::string(kLogPrefix) + text;
    if (options.log) {
        options.log(line);
        return;
    }
    std::fprintf(stderr, "%s\n", line.c_str());
}

// Whole seconds are shown as seconds: 30000 ms gives "30 seconds", 1500 ms gives "1500
// milliseconds".
std::string describe_wait(std::chrono::milliseconds wait) {
    if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + " seconds";
    return std::to_string(wait.count()) + " milliseconds";
}

using Clock = std::chrono::steady_clock;

// One connected client, shared by its own thread and the accept loop, which
// may shut a silent or answered one down to make room. `phase`, `evicted`
// and the closing of `client` are guarded by Clients::mu_.
struct Exchange {
    enum Phase { reading, answering, closing, done };
    platform::LocalConnection client;
    Phase phase = reading;
    bool evicted = false;
    std::thread thread;
};

// Keeps the open exchanges and hands out two scarce things: a client slot, counted by live_, and
// the job turn. Methods ending in _locked expect the caller to hold mu_.
class Clients {
  public:
    explicit Clients(const ServerOptions& options) : options_(options) {}

    // Waits for a free slot, then serves `client` on a thread of its own.
    void admit(platform::LocalConnection client);
    // Shuts every waiting client down and joins every client's thread.
    void stop_all();

    void set_phase(Exchange& x, Exchange::Phase phase) {
        std::lock_guard lock(mu_);
        x.phase = phase;
        if (phase == Exchange::done) {
            // Closed under the lock, so shut_down_locked cannot be using the connection at the
            // same moment. The slot is free from here on, although the thread is joined later.
            x.client.close();
            --live_;
        }
        changed_.notify_all();
    }

    // The one job turn: a reader gives up waiting when it is shut down.
    bool take_job_turn(Exchange& x) {
        std::unique_lock lock(mu_);
        changed_.wait(lock,
                      [&] { return !job_busy_ || (x.phase == Exchange::reading && x.evicted); });
        // An evicted reader gives up even if the turn came free at the same time. In the answering
        // phase this cannot apply, so the call then waits until it holds the turn and returns
        // true.
        if (x.phase == Exchange::reading && x.evicted) return false;
        job_busy_ = true;
        return true;
    }
    void give_job_turn() {
        std::lock_guard lock(mu_);
        job_busy_ = false;
        changed_.notify_all();
    }

    const ServerOptions& options() const { return options_; }

  private:
    static bool waiting(const Exchange& x) {
        return x.phase == Exchange::reading || x.phase == Exchange::closing;
    }
    void shut_down_locked(Exchange& x) {
        // Shut down but not closed, since the client's own thread may still be inside a read;
        // set_phase does the closing.
        x.evicted = true;
        x.client.shut_down();
        changed_.notify_all();  // a reader may be waiting for the job turn
    }
    // Threads of finished exchanges, taken out of the list to be joined
    // outside the lock.
    std::vector<std::thread> take_finished_locked() {
        std::vector<std::thread> out;
        for (auto it = open_.begin(); it != open_.end();) {
            if ((*it)->phase == Exchange::done) {
                // The handle is moved out before the entry is erased: destroying a std::thread
                // that is still joinable would end the program.
                out.push_back(std::move((*it)->thread));
                it = open_.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    }
    void run(Exchange& x);

    // A reference: the options must outlive this object and its threads, which read them until
    // they end.
    const ServerOptions& options_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<Exchange>> open_;  // in order of connection
    std::size_t live_ = 0;
    bool job_busy_ = false;
};

void join_all(std::vector<std::thread>& threads) {
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

// Holds the job turn for one exchange from the moment it is taken until the
// answer is made.
class JobTurn {
  public:
    JobTurn(Clients& clients, Exchange& x) : clients_(clients), x_(x) {}
    JobTurn(const JobTurn&) = delete;
    JobTurn& operator=(const JobTurn&) = delete;
    ~JobTurn() { release(); }

    bool held() const { return held_; }
    bool take() {
        // Taking twice is harmless: a long request already got the turn while it was read, and
        // answer_render asks again.
        if (!held_) held_ = clients_.take_job_turn(x_);
        return held_;
    }
    void release() {
        if (held_) clients_.give_job_turn();
        held_ = false;
    }

  private:
    Clients& clients_;
    Exchange& x_;
    bool held_ = false;
};

constexpr std::string_view kClosedEarly =
    "Native renderer IPC closed before a request was received";

// The bytes before the first line feed, or the failure text.
Result<std::string> read_request_line(Exchange& x, JobTurn& turn, const ServerOptions& options) {
    std::string buffer;
    std::vector<char> piece(kReadPieceBytes);
    // One deadline for the whole line, not per piece, so a client that sends a byte now and then
    // cannot stretch its reading time.
    auto deadline = Clock::now() + options.request_wait;
    for (;;) {
        // Rounded up and held at zero or above: 0.4 ms left asks for 1 ms instead of 0, and a
        // passed deadline asks for 0 instead of a negative wait.
        const auto left =
            std::max(std::chrono::milliseconds(0),
                     std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
        auto r = x.client.read(piece.data(), piece.size(), left);
        switch (r.kind) {
            case platform::LocalRead::timed_out:
                return err("Could not read native renderer IPC: no request within " +
                           describe_wait(options.request_wait));
            case platform::LocalRead::failed:
                return err("Could not read native renderer IPC: " + r.error);
            // A close before the line feed ends up here even if part of the line has arrived; that
            // part is dropped.
            case platform::LocalRead::closed:
                say_line(options, "read 0 IPC bytes");
                return err(std::string(kClosedEarly));
            case platform::LocalRead::data:
                break;
        }
        say_line(options, "read " + std::to_string(r.count) + " IPC bytes");
        if (!turn.held() && buffer.size() + r.count > kLargeRequestBytes) {
            // A line this long is almost surely a render job: it waits for
            // the job turn, which keeps one such buffer in memory at a time.
            const auto asked = Clock::now();
            if (!turn.take()) return err(std::string(kClosedEarly));
            // The wait for the turn is not charged to the client: after 20 seconds of waiting the
            // deadline moves 20 seconds later.
            deadline += Clock::now() - asked;
        }
        // Earlier pieces held no line feed, so the search starts at the new one; rescanning from
        // the start would cost more with each piece of a long request.
        const std::size_t searched = buffer.size();
        buffer.append(piece.data(), r.count);
        // The cap comes first: a line feed in the piece that crosses it does
        // not save the request.
        if (buffer.size() > kMaxRequestBytes) return err("Native renderer IPC request exceeded 64 MB");
        const std::size_t lf = buffer.find('\n', searched);
        if (lf != std::string::npos) {
            buffer.resize(lf);
            say_line(options, "read frame complete: " + std::to_string(lf) + " bytes");
            return buffer;
        }
    }
}

bool request_id_missing(const std::optional<std::string>& id) {
    return !id || unicode::trim_white_space(*id).empty();
}

std::string answer_render(const PipeRequest& request, JobTurn& turn, const ServerOptions& options) {
    if (request_id_missing(request.requestId) || !request.input)
        return pipe_error_response("render-slides requires requestId and input");
    // Jobs never overlap: two with the same id and folder would share the
    // staged page, and each drives a window of its own on the main thread.
    turn.take();
    // The result of take() needs no look: the phase is answering here, so it cannot give up. The
    // empty error is a placeholder, since the try block either assigns the outcome or leaves the
    // function.
    Result<RenderResult> outcome = err("");
    try {
        outcome = render_slides(options.app, *request.requestId, *request.input);
    } catch (const std::exception& e) {
        return pipe_error_response(std::string("Native renderer task failed: ") + e.what());
    } catch (...) {
        return pipe_error_response("Native renderer task failed: unknown failure");
    }
    if (!outcome) return pipe_error_response(outcome.error());
    auto value = render_result_json(*outcome);
    // A result that cannot be turned into JSON gives {"ok":true,"result":{"ok":false}}: the outer
    // flag stands for the exchange, the inner one for the render result.
    if (!value) return pipe_ok_response(nlohmann::json{{"ok", false}});
    return pipe_ok_response(*value);
}

// The response to one request line.
std::string answer(std::string_view line, JobTurn& turn, const ServerOptions& options) {
    auto request = json::from_json_text<PipeRequest>(line);
    if (!request) {
        say_line(options, "request parse failed: " + request.error());
        return pipe_error_response("Invalid native renderer request: " + request.error());
    }
    say_line(options, "parsed request type=" + request->type +
                     " protocol=" + std::to_string(request->protocolVersion));
    if (request->protocolVersion != kRendererProtocolVersion)
        return pipe_error_response("Unsupported native renderer protocol version");
    if (request->type == "status") {
        say_line(options, "status request accepted");
        return pipe_ok_response(renderer_status_result());
    }
    if (request->type == "render-slides") {
        say_line(options, "render request accepted");
        return answer_render(*request, turn, options);
    }
    return pipe_error_response("Unknown native renderer request: " + request->type);
}

// One exchange with a connected client.
Result<void> handle_pipe_client(Clients& clients, Exchange& x) {
    const ServerOptions& options = clients.options();
    say_line(options, "handling connected client");
    std::string response;
    {
        // Declared inside the block so that its destructor gives the turn back before the response
        // is written; a slow reader on the other end then holds up no other job.
        JobTurn turn(clients, x);
        auto line = read_request_line(x, turn, options);
        // From here the client cannot be picked for eviction, which also covers the error response
        // to a failed line.
        clients.set_phase(x, Exchange::answering);
        if (!line) {
            say_line(options, "read frame failed: " + line.error());
            response = pipe_error_response(line.error());
        } else {
            response = answer(*line, turn, options);
        }
        // The request may be 64 MiB: neither it nor the turn is kept
        // through the write and the close wait.
    }

    say_line(options, "writing " + std::to_string(response.size()) + " response bytes");
    if (auto w = x.client.write_all(response); !w) return err("Could not write native renderer IPC: " + w.error());
    say_line(options, "response write completed; awaiting client close");
    clients.set_phase(x, Exchange::closing);
    char one = 0;
    // One byte is enough: this read just waits for the client to react. Data, a close and a
    // timeout all count as success, and a failed read does not.
    auto r = x.client.read(&one, 1, options.close_wait);
    switch (r.kind) {
        case platform::LocalRead::data:
        case platform::LocalRead::closed:
            return {};
        case platform::LocalRead::timed_out:
            say_line(options, "client-close wait timed out after response write");
            return {};
        case platform::LocalRead::failed:
            break;
    }
    return err("Client close acknowledgement failed: " + r.error);
}

void Clients::run(Exchange& x) {
    auto done = handle_pipe_client(*this, x);
    if (done)
        say_line(options_, "response consumed by client");
    else
        say_line(options_, "response failed: " + done.error());
    // Must come last: after it the exchange counts as finished, its slot is free and another
    // thread may join this one.
    set_phase(x, Exchange::done);
}

void Clients::admit(platform::LocalConnection client) {
    std::vector<std::thread> finished;
    std::unique_lock lock(mu_);
    while (live_ >= kMaxClients) {
        // One at a time: the shut-down client ends within moments, unless it
        // just began its answer.
        const bool pending = std::any_of(open_.begin(), open_.end(), [](const auto& x) {
            return x->evicted && x->phase != Exchange::done;
        });
        // While an evicted client is still ending, no second one is shut down; if the rest are
        // answering, none is picked and the loop just waits.
        if (!pending) {
            for (auto& x : open_) {
                if (!waiting(*x) || x->evicted) continue;
                say_line(options_, "client limit of " + std::to_string(kMaxClients) +
                                       " reached; closing the longest-waiting client");
                shut_down_locked(*x);
                break;
            }
        }
        changed_.wait(lock);
    }
    finished = take_finished_locked();
    auto x = std::make_shared<Exchange>();
    x->client = std::move(client);
    try {
        // The new thread shares ownership of the exchange, which thus outlives its entry in open_.
        // mu_ is still held, so its first phase change waits until live_ has been raised below;
        // otherwise a quick client could lower the count first, and 0 minus 1 would wrap to a huge
        // number.
        x->thread = std::thread([this, x] { run(*x); });
    } catch (const std::exception& e) {
        say_line(options_, "could not start a client thread: " + std::string(e.what()));
        lock.unlock();
        join_all(finished);
        return;
    }
    open_.push_back(x);
    ++live_;
    lock.unlock();
    join_all(finished);
}

// Waiting clients are cut off, while one that is answering finishes its job and still gets its
// close wait, so this can block for that long.
void Clients::stop_all() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mu_);
        for (auto& x : open_)
            if (waiting(*x)) shut_down_locked(*x);
        changed_.notify_all();
        // Handles are moved out and joined without the lock, since the threads need mu_ to reach
        // done.
        for (auto& x : open_) threads.push_back(std::move(x->thread));
    }
    join_all(threads);
    std::lock_guard lock(mu_);
    open_.clear();
}

void native_renderer_runtime_thread(const ServerOptions& options) {
    platform::name_current_thread(std::string(kRendererThreadName));
    say_line(options, "runtime ready");
    serve_native_renderer_pipe(options);
}

}  // namespace

Result<fs::path> renderer_socket_path() {
    auto runtime = platform::get_env("XDG_RUNTIME_DIR");
    fs::path dir;
    if (runtime && !runtime->empty()) {
        dir = *runtime;
        QV_TRY(platform::ensure_private_dir(dir));
    } else {
        QV_TRY_ASSIGN(dir, platform::private_temp_dir());
    }
    return dir / std::string(kRendererSocketName);
}

nlohmann::json renderer_status_result() {
    return nlohmann::json{{"capabilities", {{"renderSlides", true}}},
                          {"engine", "WebView2"},
                          {"protocolVersion", kRendererProtocolVersion}};
}

std::string pipe_ok_response(const nlohmann::json& result) {
    std::string out = json::write_compact(nlohmann::json{{"ok", true}, {"result", result}});
    out += '\n';
    return out;
}

std::string pipe_error_response(std::string_view message) {
    std::string out =
        json::write_compact(nlohmann::json{{"error", {{"message", std::string(message)}}}, {"ok", false}});
    out += '\n';
    return out;
}

Result<void> start_native_renderer_host(app::App& app) {
    ServerOptions options;
    // The runtime thread is detached and keeps this pointer, so the app must outlive it.
    options.app = &app;
    return start_native_renderer_host(std::move(options));
}

Result<void> start_native_renderer_host(ServerOptions options) {
    say_line(options, "starting protocol v" + std::to_string(kRendererProtocolVersion) + " host");
    // The options move into the thread's closure, which keeps them alive for the references that
    // Clients and the client threads hold. Success means that the thread was started; a socket
    // that cannot be opened later is just logged.
    if (!platform::start_detached_thread(
            [options = std::move(options)] { native_renderer_runtime_thread(options); }))
        return err("Could not create the native renderer thread");
    return {};
}

void serve_native_renderer_pipe(const ServerOptions& options) {
    Result<fs::path> path = options.socket_path.empty() ? renderer_socket_path()
                                                        : Result<fs::path>(options.socket_path);
    if (!path) {
        say_line(options, "pipe creation failed: " + path.error());
        return;
    }
    auto listener = platform::LocalListener::listen(*path);
    if (!listener) {
        say_line(options, "pipe creation failed: " + listener.error());
        return;
    }
    const std::uint32_t self = platform::current_user_id();
    Clients clients(options);
    for (;;) {
        say_line(options, "waiting for client on " + listener->path().string());
        auto client = listener->accept();
        // Read before the accept result is looked at, so a client that arrives together with the
        // stop is not served.
        if (options.stop && options.stop->load()) {
            clients.stop_all();
            return;
        }
        if (!client) {
            say_line(options, "pipe connection failed: " + client.error());
            continue;
        }
        const auto peer = client->peer_uid();
        if (!peer || *peer != self) {
            say_line(options, "refused client of another user (uid " +
                             (peer ? std::to_string(*peer) : std::string("unknown")) + ")");
            continue;
        }
        say_line(options, "client connected");
        // With the slots full this call blocks, and no further client is accepted until one is
        // free.
        clients.admit(std::move(*client));
    }
}

}  // namespace qv::zara_rezizi_native_renderer
