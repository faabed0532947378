// The signup attribution hand-off: one blocking job on the blocking pool,
// so the async workers stay free while the browser takes its time.
#include <string>

#include "app/command.hpp"
#include "app/runtime.hpp"
#include "signup_attribution/handoff.hpp"

namespace qv::signup_attribution {

void register_commands(router::CommandTable& t) {
    t.add("collect_signup_attribution", router::Kind::Async,
          [](router::Invocation&) -> Result<router::Answer> {
              QV_TRY_ASSIGN(auto text,
                            runtime::await_blocking("Signup attribution job failed: ",
                                                    [] { return collect_signup_attribution(); }));
              return router::Answer::text(std::move(text));
          });
}

}  // namespace qv::signup_attribution
