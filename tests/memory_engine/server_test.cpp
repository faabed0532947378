// The commands that talk to a running model server: listing, the model
// check and the embedding check, through the real router against the fake
// server on a port of the test's own.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "memory_engine/memory_support.hpp"

namespace qv::testing {
namespace {

using nlohmann::json;

// The listing and the model check share this text when nothing answers. The embedding check has
// its own sentence under memory:verify.
const std::string kUnreachable =
    "[memory:service:unreachable] Ollama is not responding on local port 11434. Retry memory "
    "setup.";

class ServerCommands : public MemoryEngineTest {};

// A text name is used first, and model stands in only when name is absent. A name that is there
// but is not text drops the entry even if model is text, and so does having neither. Five entries
// go in and three come out, in the order sent.
TEST_F(ServerCommands, ListingGivesNameSizeAndModifiedOfEveryNamedEntry) {
    env_.set("FAKE_OLLAMA_TAGS_BODY", R"({"models":[
        {"name":"qwen2.5:7b","size":4661224676,"modified_at":"2026-01-01T00:00:00Z"},
        {"model":"from-model-key","size":0},
        {"name":7,"model":"skipped-because-name-is-not-text"},
        {"size":12},
        {"name":"odd-size","size":5.0,"modified_at":3}]})");
    // The local server is reached directly, whatever proxy the environment names.
    env_.set("http_proxy", "http://127.0.0.1:9");
    // Both spellings are set because HTTP clients differ in which one they read. A listing sent to
    // that proxy address would not reach the fake server.
    env_.set("HTTP_PROXY", "http://127.0.0.1:9");
    FakeOllamaServer server(port_);
    ASSERT_TRUE(server.ready());
    auto reply = call("list_ollama_models");
    ASSERT_TRUE(reply.ok) << reply.value;
    // Gigabytes are decimal: 4661224676 / 1000000000 is 4.66, where 1024-based units would give
    // 4.34. A whole 0 is a real size and prints as 0.00 GB, while 5.0 is a floating-point number
    // in JSON and gives empty text. A modified_at that is missing or not text also becomes empty.
    EXPECT_EQ(reply.value, json::parse(R"([
        {"name":"qwen2.5:7b","size":"4.66 GB","modified":"2026-01-01T00:00:00Z"},
        {"name":"from-model-key","size":"0.00 GB","modified":""},
        {"name":"odd-size","size":"","modified":""}])"));
}

TEST_F(ServerCommands, ABadServerAnswerGivesItsServiceText) {
    struct Case {
        std::string status, body, expected;
    };
    // The status is judged before the body, so a 500 with a well-formed empty list is still
    // api_status. After a 200, text that does not parse gets one sentence and JSON without a
    // models array gets another.
    const Case cases[] = {
        {"404", "{}",
         "[memory:service:api_status] Local port 11434 did not return a working Ollama API."},
        {"500", "{\"models\":[]}",
         "[memory:service:api_status] Local port 11434 did not return a working Ollama API."},
        {"200", "<html>not json</html>",
         "[memory:service:invalid_response] The local memory service returned invalid data."},
        {"200", "{}",
         "[memory:service:invalid_response] Port 11434 is not a compatible Ollama service."},
        {"200", "{\"models\":{}}",
         "[memory:service:invalid_response] Port 11434 is not a compatible Ollama service."},
        {"200", "[]",
         "[memory:service:invalid_response] Port 11434 is not a compatible Ollama service."},
    };
    for (const auto& c : cases) {
        env_.set("FAKE_OLLAMA_TAGS_STATUS", c.status);
        env_.set("FAKE_OLLAMA_TAGS_BODY", c.body);
        // Each pass sets the variables first and then builds its own server, which is destroyed at
        // the end of the pass and leaves the port to the next one.
        FakeOllamaServer server(port_);
        ASSERT_TRUE(server.ready());
        EXPECT_EQ(call_error("list_ollama_models"), c.expected) << c.status << " " << c.body;
        // The model check has to pass the listing's error on. Answering false would say that the
        // model is not installed when nothing is known.
        EXPECT_EQ(call_error("check_ollama_model", {{"modelId", "qwen2.5"}}), c.expected);
    }
}

TEST_F(ServerCommands, NothingListeningIsUnreachableForListingAndCheck) {
    EXPECT_EQ(call_error("list_ollama_models"), kUnreachable);
    EXPECT_EQ(call_error("check_ollama_model", {{"modelId", "qwen2.5"}}), kUnreachable);
}

TEST_F(ServerCommands, ModelCheckComparesNormalisedNamesExactly) {
    env_.set("FAKE_OLLAMA_TAGS_BODY", R"({"models":[
        {"name":"qwen2.5:latest"},{"name":"nomic-embed-text"},{"name":"host:5000/name"},
        {"name":5,"model":"numbered"}]})");
    FakeOllamaServer server(port_);
    ASSERT_TRUE(server.ready());
    // A name without a tag counts as latest on both sides: qwen2.5 finds qwen2.5:latest, and
    // nomic-embed-text:latest finds the untagged entry. The colon in host:5000/name comes before
    // the slash, so it does not start a tag. Case matters, and an entry whose name is a number is
    // not found through its model.
    const std::pair<std::string, bool> cases[] = {
        {"qwen2.5", true},     {"qwen2.5:latest", true},          {"Qwen2.5", false},
        {"qwen2.5:7b", false}, {"nomic-embed-text:latest", true}, {"host:5000/name:latest", true},
        {"numbered", false},
    };
    for (const auto& [id, present] : cases) {
        auto reply = call("check_ollama_model", {{"modelId", id}});
        ASSERT_TRUE(reply.ok) << id << ": " << reply.value;
        EXPECT_EQ(reply.value, json(present)) << id;
    }
}

// An empty array is a valid answer, unlike a body without models, which is refused as not
// compatible.
TEST_F(ServerCommands, AnEmptyModelListListsEmptyAndFindsNothing) {
    env_.set("FAKE_OLLAMA_TAGS_BODY", R"({"models":[]})");
    FakeOllamaServer server(port_);
    ASSERT_TRUE(server.ready());
    auto listed = call("list_ollama_models");
    ASSERT_TRUE(listed.ok);
    EXPECT_EQ(listed.value, json::array());
    auto checked = call("check_ollama_model", {{"modelId", "qwen2.5"}});
    ASSERT_TRUE(checked.ok);
    EXPECT_EQ(checked.value, json(false));
}

TEST_F(ServerCommands, EmbeddingCheckAcceptsOnly768FiniteNumbersNotAllZero) {
    FakeOllamaServer server(port_);
    ASSERT_TRUE(server.ready());
    const std::string invalid =
        "[memory:verify:embedding_invalid] Memory returned an empty or invalid embedding. Retry "
        "model setup.";
    const std::string not_json =
        "[memory:verify:embedding_invalid] Memory returned invalid embedding data. Retry model "
        "setup.";
    // One server answers all the cases, so the model id alone selects its reply. An empty second
    // member stands for success. The two constants separate a body that the parser refused from
    // one that parsed but held no usable vector.
    const std::pair<std::string, std::string> cases[] = {
        {"good", ""},
        {"ints", ""},
        {"one-nonzero", ""},
        {"zeros", invalid},
        {"short", invalid},
        {"long", invalid},
        // The reader refuses a number beyond a double's range, so a
        // non-finite value never gets past parsing.
        {"overflow", not_json},
        {"null-item", invalid},
        {"empty", invalid},
        {"singular", invalid},
        {"nan", not_json},
        {"status-404",
         "[memory:verify:embedding_failed] Memory embedding test returned HTTP 404. Check model "
         "installation, available memory and Ollama logs, then retry."},
        {"status-503",
         "[memory:verify:embedding_failed] Memory embedding test returned HTTP 503. Check model "
         "installation, available memory and Ollama logs, then retry."},
    };
    for (const auto& [model, expected] : cases) {
        auto reply = call("verify_ollama_memory", {{"modelId", model}});
        if (expected.empty()) {
            EXPECT_TRUE(reply.ok) << model << ": " << reply.value;
            EXPECT_EQ(reply.value, json("ready")) << model;
        } else {
            EXPECT_FALSE(reply.ok) << model;
            EXPECT_EQ(reply.value, json(expected)) << model;
        }
    }
}

TEST_F(ServerCommands, EmbeddingRequestCarriesTheModelAsGivenAndTheFixedInput) {
    FakeOllamaServer server(port_);
    ASSERT_TRUE(server.ready());
    ASSERT_TRUE(call("verify_ollama_memory", {{"modelId", "good"}}).ok);
    (void)call("verify_ollama_memory", {{"modelId", "Odd Name:tag"}});
    const auto lines = record_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], R"(embed {"model":"good","input":"Quorvel memory readiness check"})");
    // No tag is added and the capitals and the space are kept, unlike the comparison in the model
    // check. Comparing text also fixes the order of the two members.
    EXPECT_EQ(lines[1],
              R"(embed {"model":"Odd Name:tag","input":"Quorvel memory readiness check"})");
}

TEST_F(ServerCommands, EmbeddingCheckWithoutAServerIsUnreachable) {
    EXPECT_EQ(call_error("verify_ollama_memory", {{"modelId", "good"}}),
              "[memory:verify:embedding_unreachable] The memory model did not answer. Check "
              "available RAM and retry memory setup.");
}

// No server is running, so a check that went to the network first would give its unreachable text,
// which does not contain modelId.
TEST_F(ServerCommands, AModelIdOfTheWrongTypeIsRejectedBeforeAnyWork) {
    for (const char* command :
         {"check_ollama_model", "verify_ollama_memory", "delete_ollama_model"}) {
        const std::string missing = call_error(command, json::object());
        EXPECT_NE(missing.find("modelId"), std::string::npos) << missing;
        const std::string mistyped = call_error(command, {{"modelId", 5}});
        EXPECT_NE(mistyped.find("modelId"), std::string::npos) << mistyped;
        EXPECT_NE(mistyped.find(command), std::string::npos) << mistyped;
    }
    EXPECT_TRUE(record_lines().empty());
}

}  // namespace
}  // namespace qv::testing
