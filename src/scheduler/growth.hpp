#pragma once
// The growth area's page commands: campaigns with their daily runs and
// events, artefacts with versions, source materials, review items and metric
// snapshots. The bundle keeps every record; each command forwards one
// operation and reads nothing of the rows, filters or ids it passes on.
namespace qv::router {
class CommandTable;
}

namespace qv::scheduler {

void register_growth_commands(router::CommandTable& t);

}  // namespace qv::scheduler
