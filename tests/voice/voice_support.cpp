/*
 * Gives the voice suites their surroundings: a node child that serves downloads, settings and
 * model files under a temporary home, a verified account, and clips whose text is chosen
 * beforehand. FakeHub hands its routes to the child in a file and reads the port, then the request
 * lines, from the child's standard output. Its url and a digest from generated_body_sha256 fit the
 * arguments of set_model_source, which writes them to config.json. ScriptedRecognizer keeps one
 * context per text and puts it into the clips it builds.
 */
#include "voice/voice_support.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <stdexcept>

#include "accounts/sign_in_state.hpp"
#include "platform/env.hpp"
#include "tools/support/test_tls.hpp"
#include "voice/model_paths.hpp"
#include "voice/recognizer.hpp"

namespace qv::testing {
namespace fs = std::filesystem;

FakeHub::FakeHub(const nlohmann::json& routes) {
    const auto& tls = test_tls();
    dir_ = make_temp_dir("qv-hub-");
    write_file(dir_ / "routes.json", routes.dump());
    platform::SpawnOptions o;
    o.program = "node";
    o.args = {(std::string(QV_SOURCE_DIR) + "/tests/tools/fake_release_server.js"), "--cert", tls.server_cert.string(),
              "--key", tls.server_key.string(), "--routes", (dir_ / "routes.json").string()};
    o.env = platform::current_environment();
    // Piped because the port and the request lines arrive here; the child's errors go straight to
    // the test's own output.
    o.std_out = platform::Stdio::pipe();
    o.std_err = platform::Stdio::inherit();
    auto child = platform::spawn(o);
    if (!child) throw std::runtime_error("cannot start node: " + child.error());
    child_ = std::move(child).value();
    // The first line is the port number. Waiting for it here lets url() work as soon as the object
    // exists.
    auto line = child_.std_out().read_line(platform::deadline_after(std::chrono::seconds(20)));
    if (!line || line->data.empty()) throw std::runtime_error("the fake hub did not start");
    port_ = std::stoi(line->data);
}

FakeHub::~FakeHub() {
    (void)child_.kill_group();
    (void)child_.wait();
    // The error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::string FakeHub::url(const std::string& path) const {
    return "https://localhost:" + std::to_string(port_) + path;
}

int FakeHub::requests() {
    while (true) {
        auto line = child_.std_out().read_line(platform::deadline_after(std::chrono::milliseconds(300)));
        // 300 ms without a line ends the count. seen_ keeps the total, so a later call adds to the
        // earlier ones.
        if (!line || line->timed_out || line->eof) return seen_;
        if (line->data.rfind("GET ", 0) == 0) ++seen_;
    }
}

std::string generated_body_sha256(std::size_t size) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::string block(1 << 20, '\0');
    std::size_t done = 0;
    while (done < size) {
        // A size of 2,500,000 is hashed as two pieces of 1,048,576 and one of 402,848.
        const std::size_t n = std::min(block.size(), size - done);
        std::string piece = block.substr(0, n);
        // Only the first piece carries the signature, cut to the body's size: a body of 2 bytes is
        // just "PK".
        if (done == 0) piece.replace(0, std::min<std::size_t>(4, n), std::string("PK\x03\x04", 4).substr(0, n));
        EVP_DigestUpdate(ctx, piece.data(), n);
        done += n;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(hex[md[i] >> 4]);
        out.push_back(hex[md[i] & 15]);
    }
    return out;
}

void set_model_source(const TempHome& home, const std::string& url, const std::string& sha256) {
    nlohmann::json config = nlohmann::json::object();
    if (!url.empty()) config["speechModelUrl"] = url;
    if (!sha256.empty()) config["speechModelSha256"] = sha256;
    fs::create_directories(home.data_dir());
    write_file(home.data_dir() / "config.json", config.dump(2));
    platform::set_env("DRAVIK_SPEECH_MODEL_CA_FILE", test_tls().ca_cert.string());
}

fs::path model_folder(const TempHome& home) { return home.path() / "Tovinreach" / "models"; }

fs::path place_generated_model(const TempHome& home, const SpeechModelOptions& o) {
    fs::create_directories(model_folder(home));
    const fs::path p = model_folder(home) / "ggml-small.en.bin";
    write_speech_model(p, o);
    return p;
}

int leftover_part_files(const TempHome& home) {
    int n = 0;
    std::error_code ec;
    // With the error code, a missing folder gives an empty range and the count stays 0.
    for (const auto& e : fs::directory_iterator(model_folder(home), ec))
        if (e.path().filename().string().rfind("remote-dictation-", 0) == 0) ++n;
    return n;
}

void sign_in_verified(const std::string& account) {
    auto now = accounts::account_clock_now();
    ASSERT_TRUE(now);
    auto pending = accounts::begin_team_sign_in(account, *now + 3600, "token");
    ASSERT_TRUE(pending) << pending.error();
    // A failed ASSERT leaves only this function: save_member_connection still returns its string.
    ASSERT_TRUE(accounts::commit_verified_account(*pending));
}

std::string save_member_connection(const TempHome& home, const std::string& business,
                                   const std::string& account, const std::string& name) {
    const fs::path folder = home.data_dir() / "workspace-pilots";
    fs::create_directories(folder);
    // Ordered, because the returned text is the bindingId: a plain json object would sort the keys
    // and give another string.
    nlohmann::ordered_json c;
    c["businessId"] = business;
    c["name"] = name;
    c["workspaceId"] = "ws_1";
    c["endpoint"] = "https://team.example.test";
    c["credentialRef"] = "workspace-pilot-session-" + business;
    c["userId"] = "user_1";
    c["deviceId"] = "device_1";
    c["isHost"] = false;
    c["invitationEndpoint"] = nullptr;
    c["localAccountId"] = account;
    write_file(folder / (business + ".json"), c.dump(2));
    sign_in_verified(account);
    return c.dump();
}

std::shared_ptr<voice::SharedContext> ScriptedRecognizer::context_for(const std::string& text) {
    auto& slot = contexts_[text];
    if (slot) return slot;
    const auto file = dir_ / ("m" + std::to_string(contexts_.size()) + ".bin");
    write_speech_model(file, {.text = " " + text});
    auto ctx = voice::load_speech_context(file.string());
    EXPECT_TRUE(ctx) << text;
    slot = std::make_shared<voice::SharedContext>();
    if (ctx) slot->context = std::move(*ctx);
    return slot;
}

voice::Utterance ScriptedRecognizer::clip(const std::string& text, bool final_utterance, double seconds) {
    voice::Utterance u;
    u.wake_word = "Hey Tovin";
    u.shared_context = context_for(text);
    // One second is 16,000 samples. The length matters to the echo cases; the words come from the
    // context, not from these equal values.
    u.samples.assign(static_cast<std::size_t>(16000 * seconds), 0.05f);
    u.sample_rate = 16000;
    u.final_utterance = final_utterance;
    return u;
}

}  // namespace qv::testing
