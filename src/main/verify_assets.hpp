#pragma once
// The one-shot check of the packaged frontend (--verify-frontend-assets).
#include <ostream>

#include "main/app_context.hpp"

namespace qv::startup {

// Prints one line per passed stage on `out`; the first failure goes to `err`.
// Returns the exit code: 0 when every test passed, 101 on the first failure.
int verify_frontend_assets(const AppContext& ctx, std::ostream& out, std::ostream& err);

}  // namespace qv::startup
