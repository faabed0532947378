// The command table, assembled from every module's register_commands.
// Each module adds one line here when its commands land.
#include "main/command.hpp"

namespace qv {
namespace crash { void register_commands(router::CommandTable&); }
namespace settings { void register_commands(router::CommandTable&); }
namespace shell_commands { void register_commands(router::CommandTable&); }
namespace router { void register_chat_commands(CommandTable&); }
}  // namespace qv

namespace qv::router {

const CommandTable& command_table() {
    static const CommandTable table = [] {
        CommandTable t;
        crash::register_commands(t);
        register_chat_commands(t);
        settings::register_commands(t);
        shell_commands::register_commands(t);
        return t;
    }();
    return table;
}

}  // namespace qv::router
