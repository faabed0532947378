/*
 * Turns the runtime policy into the page's status object: a policy that reads without error gives
 * localWorkersAllowed true and transfer version 1, a failed read gives false and 0.
 */
#include "workspace_pilot/runtime_mode.hpp"

#include <nlohmann/json.hpp>

#include "settings/runtime_mode.hpp"

namespace qv::workspace_pilot {

json::Json runtime_mode_status() {
    const bool allowed = settings::read_runtime_mode().ok();
    nlohmann::json status = {{"clientOnly", false},
                             {"accountScoped", false},
                             {"localWorkersAllowed", allowed},
                             {"businessTaskTransferVersion", allowed ? 1 : 0}};
    return status;
}

}  // namespace qv::workspace_pilot
