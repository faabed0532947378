// Page commands of the workspace pilot module.
#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "app/runtime.hpp"
#include "workspace_pilot/business_access.hpp"
#include "workspace_pilot/connection.hpp"
#include "workspace_pilot/customer_authority.hpp"
#include "workspace_pilot/customer_import.hpp"
#include "workspace_pilot/customer_invitation.hpp"
#include "workspace_pilot/disconnect.hpp"
#include "workspace_pilot/host_status.hpp"
#include "workspace_pilot/import_connection.hpp"
#include "workspace_pilot/invitation_address.hpp"
#include "workspace_pilot/join_host.hpp"
#include "workspace_pilot/local_host.hpp"
#include "workspace_pilot/two_client_check.hpp"
#include "workspace_pilot/workspace_request.hpp"
#include "workspace_pilot/runtime_mode.hpp"

namespace qv::workspace_pilot {
namespace {

// Runs one body on the blocking pool and waits for it; `failed` when the
// task itself fails.
template <class F>
Result<router::Json> on_blocking_pool(F body, const char* failed) {
    // get() waits for the task, and an exception from it ends up as the `failed` sentence. An
    // error Result that the body returns is not an exception and reaches the page with its own
    // text. The body is copied into the task, so callers capture by value.
    try {
        return runtime::run_blocking([body]() -> Result<router::Json> { return body(); }).get();
    } catch (...) {
        return err(failed);
    }
}

}  // namespace

// Adds each command with a handler that reads its arguments first and then hands copies of them to
// the blocking pool. QV_TRY_ASSIGN leaves the handler at the first argument that cannot be read,
// so nothing is queued for an incomplete call. runtime_mode_status is the exception: it takes no
// arguments and runs as Sync without the pool.
void register_commands(router::CommandTable& t) {
    // Never fails: a blocked runtime mode shows as false and 0.
    t.add("runtime_mode_status", router::Kind::Sync,
          [](router::Invocation&) -> Result<router::Json> { return runtime_mode_status(); });
    // The business's connection binding, or null without a saved connection
    // or for a connection this computer hosts.
    t.add("workspace_pilot_binding", router::Kind::Async,
          [](router::Invocation& inv) -> Result<router::Json> {
              QV_TRY_ASSIGN(auto business_id, inv.arg<std::string>("businessId"));
              // The helper already moves the work to the blocking pool and has its own sentence
              // for a failed task, so on_blocking_pool would only add a second hop.
              return inspect_business_connection_task(business_id);
          });
    // Whether a customer-account invitation can be used on this computer.
    t.add("workspace_customer_import_status", router::Kind::Async,
          [](router::Invocation& inv) -> Result<router::Json> {
              QV_TRY_ASSIGN(auto invitation, inv.arg<router::Json>("invitation"));
              try {
                  return runtime::run_blocking([invitation]() -> Result<router::Json> {
                             // The invitation is checked before the origin, so a bad invitation is
                             // reported even where no authority is configured. The origin itself
                             // is dropped; only its success counts. The reply therefore never
                             // carries a false `configured`: an unusable setup comes back as an
                             // error.
                             QV_TRY(check_customer_invitation(invitation));
                             QV_TRY(customer_authority_origin());
                             return router::Json{{"configured", true},
                                                 {"authorityId", kCustomerAuthorityId}};
                         })
                      .get();
              } catch (...) {
                  return err("Customer invitation check failed");
              }
          });
    // Reconnects to this business's local Team host or starts it.
    t.add("workspace_pilot_start", router::Kind::Async,
          [](router::Invocation& inv) -> Result<router::Json> {
              // Since the pool helper waits, the page gets its reply only after
              // start_workspace_host has returned.
              QV_TRY_ASSIGN(auto business_id, inv.arg<std::string>("businessId"));
              return on_blocking_pool([business_id] { return start_workspace_host(business_id); },
                                      "Host setup failed");
          });
    t.add("workspace_pilot_status", router::Kind::Async,
          [](router::Invocation& inv) -> Result<router::Json> {
              QV_TRY_ASSIGN(auto business_id, inv.arg<std::string>("businessId"));
              return on_blocking_pool([business_id] { return pilot_status(business_id); },
                                      "Host status failed");
          });
    t.add("workspace_pilot_log", router::Kind::Async,
          [](router::Invocation& inv) -> Result<router::Json> {
              QV_TRY_ASSIGN(auto business_id, inv.arg<std::string>("businessId"));
              return on_blocking_pool(
                  [business_id]() -> Result<router::Json> {
                      // pilot_log yields plain text, wrapped here as a JSON string. The lambda
                      // names its return type because QV_TRY_ASSIGN can return an error while the
                      // last line returns a router::Json, and the two would not deduce to one
                      // type.
                      QV_TRY_ASSIGN(auto text, pilot_log(business_id));
                      return router::Json(std::move(text));
                  },
                  "Server log request failed");
          });
    // A business of this computer joins a host with a plain invitation.
    t.add("workspace_pilot_join", router::Kind::Async,
          [](router::Invocation& inv) -> Result<router::Json> {
              QV_TRY_ASSIGN(auto business_id, inv.arg<std::string>("businessId"));
              // Taken as raw JSON: nothing here looks inside it, so any check of its fields is
              // left to join_workspace_host.
              QV_TRY_ASSIGN(auto invitation, inv.arg<router::Json>("invitation"));
              QV_TRY_ASSIGN(auto device_name, inv.arg<std::string>("deviceName"));
              return on_blocking_pool(
                  [business_id, invitation, device_name] {
                      return join_workspace_host(business_id, invitation, device_name);
                  },
                  "Joining the host failed");
          });
    // A plain invitation imported into a local business of its own.
    t.add("workspace_pilot_import", router::Kind::Async,
          [](router::Invocation& inv) -> Result<router::Json> {
              // No businessId is read: the import takes a localName instead of the id of an
              // existing business.
              QV_TRY_ASSIGN(auto invitation, inv.arg<router::Json>("invitation"));
              QV_TRY_ASSIGN(auto device_name, inv.arg<std::string>("deviceName"));
              QV_TRY_ASSIGN(auto local_name, inv.arg<std::string>("localName"));
              return on_blocking_pool(
                  [invitation, device_name, local_name] {
                      return import_invitation_connection(invitation, device_name, local_name,
                                                          std::nullopt, false);
                  },
                  "Joining the invited workspace failed");
          });
    // A customer-account invitation imported with the signed-in account's
    // identity proof, renewing a lost owner invitation first when asked.
    t.add("workspace_customer_import", router::Kind::Async,
          [](router::Invocation& inv) -> Result<router::Json> {
              QV_TRY_ASSIGN(auto invitation, inv.arg<router::Json>("invitation"));
              QV_TRY_ASSIGN(auto device_name, inv.arg<std::string>("deviceName"));
              QV_TRY_ASSIGN(auto local_name, inv.arg<std::string>("localName"));
              QV_TRY_ASSIGN(auto access_token, inv.arg<std::string>("accessToken"));
              // Read with arg and not opt, so the page must send recoverOwner explicitly; leaving
              // it out is an error and not a silent false.
              QV_TRY_ASSIGN(bool recover_owner, inv.arg<bool>("recoverOwner"));
              return on_blocking_pool(
                  [invitation, device_name, local_name, access_token, recover_owner] {
                      return import_customer_in_account_scope(invitation, device_name, local_name,
                                                              access_token, recover_owner);
                  },
                  "Joining the customer workspace failed");
          });
    // One record operation on the shared workspace, under the rights rules.
    t.add("workspace_pilot_request", router::Kind::Async,
          [](router::Invocation& inv) -> Result<router::Json> {
              // Four arguments are required; the other four, recordId, body, requestId and
              // expectedBinding, are optional. They are read straight into the request, so an
              // early return drops the half-filled r before the pool sees it.
              PilotRequest r;
              QV_TRY_ASSIGN(r.business_id, inv.arg<std::string>("businessId"));
              QV_TRY_ASSIGN(r.workspace_id, inv.arg<std::string>("workspaceId"));
              QV_TRY_ASSIGN(r.resource, inv.arg<std::string>("resource"));
              QV_TRY_ASSIGN(r.method, inv.arg<std::string>("method"));
              QV_TRY_ASSIGN(r.record_id, inv.opt<std::string>("recordId"));
              QV_TRY_ASSIGN(auto body, inv.opt<router::Json>("body"));
              // Assigned only when sent, so a call without a body leaves r.body untouched rather
              // than giving it an empty value.
              if (body) r.body.assign(std::move(*body));
              QV_TRY_ASSIGN(r.request_id, inv.opt<std::string>("requestId"));
              QV_TRY_ASSIGN(r.expected_binding, inv.opt<std::string>("expectedBinding"));
              // r is copied as a whole, so a field added to PilotRequest travels along without a
              // change to this capture.
              return on_blocking_pool([r] { return pilot_request(r); }, "Host request failed");
          });
    // A disposable second device of the owner shares one task with this one.
    t.add("workspace_pilot_check", router::Kind::Async,
          [](router::Invocation& inv) -> Result<router::Json> {
              QV_TRY_ASSIGN(auto business_id, inv.arg<std::string>("businessId"));
              QV_TRY_ASSIGN(auto workspace_id, inv.arg<std::string>("workspaceId"));
              return on_blocking_pool(
                  [business_id, workspace_id] { return run_two_client_check(business_id, workspace_id); },
                  "Two-client check failed");
          });
    t.add("workspace_pilot_disconnect", router::Kind::Async,
          [](router::Invocation& inv) -> Result<router::Json> {
              QV_TRY_ASSIGN(auto business_id, inv.arg<std::string>("businessId"));
              // Required here, though workspace_pilot_request treats the same argument as
              // optional: a page cannot ask to disconnect without naming the binding it means.
              QV_TRY_ASSIGN(auto binding, inv.arg<std::string>("expectedBinding"));
              return on_blocking_pool(
                  [business_id, binding] { return disconnect_business(business_id, binding); },
                  "Disconnect failed");
          });
    t.add("workspace_pilot_invitation_address", router::Kind::Async,
          [](router::Invocation& inv) -> Result<router::Json> {
              QV_TRY_ASSIGN(auto business_id, inv.arg<std::string>("businessId"));
              QV_TRY_ASSIGN(auto workspace_id, inv.arg<std::string>("workspaceId"));
              // The address goes on as received; this handler neither trims nor normalises it.
              QV_TRY_ASSIGN(auto address, inv.arg<std::string>("address"));
              return on_blocking_pool(
                  [business_id, workspace_id, address] {
                      return set_invitation_address(business_id, workspace_id, address);
                  },
                  "Invitation address verification failed");
          });
    // Runs once per call of register_commands, after the table is filled, and not when a command
    // is invoked.
    install_business_access_check();
}

}  // namespace qv::workspace_pilot
