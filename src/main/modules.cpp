// The command table, assembled from every module's register_commands.
// Each module adds one line here when its commands land.
#include "app/command.hpp"

namespace qv {
namespace bridge { void register_commands(router::CommandTable&); }
namespace crash { void register_commands(router::CommandTable&); }
namespace credentials { void register_commands(router::CommandTable&); }
namespace settings { void register_commands(router::CommandTable&); }
namespace shell_commands { void register_commands(router::CommandTable&); }
namespace dialogs { void register_commands(router::CommandTable&); }
namespace native_browser { void register_commands(router::CommandTable&); }
namespace workspace_pilot { void register_commands(router::CommandTable&); }
namespace team_store { void register_commands(router::CommandTable&); }
namespace customer_service_control { void register_commands(router::CommandTable&); }
namespace backend_settings { void register_commands(router::CommandTable&); }
namespace audit { void register_commands(router::CommandTable&); }
namespace probes { void register_commands(router::CommandTable&); }
namespace scheduler { void register_commands(router::CommandTable&); }
namespace accounts { void register_commands(router::CommandTable&); }
namespace roster { void register_commands(router::CommandTable&); }
namespace agents { void register_commands(router::CommandTable&); }
namespace chat { void register_commands(router::CommandTable&); }
namespace crm { void register_commands(router::CommandTable&); }
namespace heartbeat { void register_commands(router::CommandTable&); }
namespace voice { void register_commands(router::CommandTable&); }
namespace files { void register_commands(router::CommandTable&); }
namespace memory_engine { void register_commands(router::CommandTable&); }
namespace terminal { void register_commands(router::CommandTable&); }
namespace backup { void register_commands(router::CommandTable&); }
namespace continuous_ops { void register_commands(router::CommandTable&); }
namespace accounting { void register_commands(router::CommandTable&); }
namespace accounting { void register_wallet_commands(router::CommandTable&); }
namespace hardware { void register_commands(router::CommandTable&); }
namespace tasks { void register_commands(router::CommandTable&); }
namespace news { void register_commands(router::CommandTable&); }
namespace skills { void register_commands(router::CommandTable&); }
namespace businesses { void register_commands(router::CommandTable&); }
namespace signup_attribution { void register_commands(router::CommandTable&); }
namespace widgets { void register_commands(router::CommandTable&); }
namespace plugins { void register_commands(router::CommandTable&); }
namespace website { void register_commands(router::CommandTable&); }
namespace support_desk { void register_commands(router::CommandTable&); }
namespace podcasts { void register_commands(router::CommandTable&); }
namespace scheduler::social { void register_commands(router::CommandTable&); }
namespace team_invitation_email { void register_commands(router::CommandTable&); }
namespace trading { void register_commands(router::CommandTable&); }
}  // namespace qv

namespace qv::router {

// Builds the table on the first call and returns that same object from then on. The language lets
// one thread run the initialiser while others wait for it. If a registration throws, the static
// stays uninitialised and the next call starts again with an empty table. No register function may
// call command_table() itself: entering the initialiser again while it runs is undefined
// behaviour.
const CommandTable& command_table() {
    // Const once built, so commands have to be added inside the lambda, before any caller sees the
    // table.
    static const CommandTable table = [] {
        CommandTable t;
        // The calls run one after another in the order written, which is not the order of the
        // declarations above. Each module needs both its declaration and its call: a declaration
        // alone compiles, but its commands never reach the table. The short names are found in the
        // enclosing qv namespace, so a namespace of the same name inside qv::router would hide
        // them.
        bridge::register_commands(t);
        crash::register_commands(t);
        credentials::register_commands(t);
        chat::register_commands(t);
        settings::register_commands(t);
        shell_commands::register_commands(t);
        workspace_pilot::register_commands(t);
        dialogs::register_commands(t);
        native_browser::register_commands(t);
        scheduler::register_commands(t);
        team_store::register_commands(t);
        customer_service_control::register_commands(t);
        backend_settings::register_commands(t);
        audit::register_commands(t);
        probes::register_commands(t);
        accounts::register_commands(t);
        roster::register_commands(t);
        agents::register_commands(t);
        crm::register_commands(t);
        heartbeat::register_commands(t);
        voice::register_commands(t);
        files::register_commands(t);
        memory_engine::register_commands(t);
        terminal::register_commands(t);
        backup::register_commands(t);
        continuous_ops::register_commands(t);
        accounting::register_commands(t);
        // A second function of the same namespace; the call above it does not stand in for this
        // one, and both have their own declaration.
        accounting::register_wallet_commands(t);
        hardware::register_commands(t);
        tasks::register_commands(t);
        news::register_commands(t);
        skills::register_commands(t);
        businesses::register_commands(t);
        signup_attribution::register_commands(t);
        widgets::register_commands(t);
        plugins::register_commands(t);
        website::register_commands(t);
        support_desk::register_commands(t);
        podcasts::register_commands(t);
        // The nested namespace has a register_commands of its own, distinct from the scheduler's
        // called earlier.
        scheduler::social::register_commands(t);
        team_invitation_email::register_commands(t);
        trading::register_commands(t);
        // The local table is moved or built in place into the static. A module must not keep the
        // address of `t`, which need not be the address of the final table.
        return t;
    }();
    // The reference stays good until statics are destroyed at exit, so callers may keep it instead
    // of copying the table.
    return table;
}

}  // namespace qv::router
