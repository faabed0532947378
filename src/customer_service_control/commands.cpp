// Page command of the customer service controller.
#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "app/runtime.hpp"
#include "customer_service_control/controller.hpp"

namespace qv::customer_service_control {

void register_commands(router::CommandTable& t) {
    // The status, start or stop of this business's customer deployment.
    t.add("workspace_customer_service", router::Kind::Async,
          [](router::Invocation& inv) -> Result<router::Answer> {
              // A missing or ill-typed argument ends the command here, before any work is queued.
              QV_TRY_ASSIGN(auto business_id, inv.arg<std::string>("businessId"));
              QV_TRY_ASSIGN(auto action, inv.arg<std::string>("action"));
              Result<std::string> text = err("Local service request failed");
              try {
                  // The script can run for minutes, so the work goes to the blocking pool. The
                  // closure copies both strings and so doesn't depend on this frame, though get()
                  // does wait here for the result.
                  text = runtime::run_blocking([business_id, action] {
                             return customer_service(business_id, action);
                         }).get();
              } catch (...) {
                  // Whatever the worker or the hand-over throws becomes one plain sentence. Errors
                  // that customer_service returns keep their own wording and leave through the
                  // test below.
                  return err("Local service request failed");
              }
              if (!text) return std::move(text).take_error();
              // The value is already JSON text, checked by the controller, so it isn't parsed
              // again here.
              return router::Answer::text(std::move(text).value());
          });
}

}  // namespace qv::customer_service_control
