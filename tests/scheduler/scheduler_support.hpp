#pragma once
// The scheduler's and the continuous-operations commands through the router
// in an application of their own (its recorded page events), over the
// recording fake backend.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "platform/headless/headless_shell.hpp"
#include "tools/support/fake_reply.hpp"

namespace qv::scheduler {
void register_commands(router::CommandTable&);
}
namespace qv::continuous_ops {
void register_commands(router::CommandTable&);
}

namespace qv::testing {

class SchedulingCommandsTest : public FakeReplyTest {
  protected:
    SchedulingCommandsTest();
    Answer call(const std::string& name, Json args = Json::object());
    std::vector<Json> events(const std::string& name) const;
    // The files of the private staging folder.
    static std::vector<std::filesystem::path> staged_files();

    platform::HeadlessShell shell_;
    app::App app_{shell_};
};

}  // namespace qv::testing
