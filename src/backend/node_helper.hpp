#pragma once
// Short helper operations of the backend bundle whose answer we need at once
// (OAuth key handling, support desk). A helper runs with a capped heap and
// our own environment, none of the backend credentials added.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "util/result.hpp"

namespace qv::backend {

// Runs `args` (operation first) to completion and answers its trimmed output.
// With a deadline the helper is killed when it passes, so a hung helper
// cannot stall its caller for ever.
Result<std::string> run_node_helper(const std::vector<std::string>& args,
                                    std::optional<platform::Deadline> deadline = std::nullopt);

// PATH for launchers of other Node.js programs: the wallet tool folder (when
// there is one), the runtime's folder (unless PATH already holds it) and our
// PATH, joined with ':'.
std::string path_with_node();

// The wallet tool folder; installed by the wallet module.
using WalletToolFolderFn = std::function<std::optional<std::filesystem::path>()>;
void set_wallet_tool_folder(WalletToolFolderFn fn);

// The joining rule alone, for tests.
std::string join_path_with_node(const std::optional<std::string>& wallet_folder,
                                const std::string& node_program,
                                const std::optional<std::string>& path);

}  // namespace qv::backend
