// LEAD NOTE: temporary stand-in so the program links; the shell engineer replaces this whole file.
#include "platform/app_shell.hpp"
#include "platform/headless/headless_shell.hpp"

namespace qv::platform {
std::unique_ptr<Shell> make_webview_shell() { return make_headless_shell(); }
}  // namespace qv::platform
