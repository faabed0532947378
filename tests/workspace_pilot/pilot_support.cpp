#include "workspace_pilot/pilot_support.hpp"

// libsecret keeps the item proxies it makes while it lists or looks entries
// up (a leak inside the library, not ours). Its frames lack frame pointers,
// so the fast stacks stop at glib's allocator; nothing else in these suites
// allocates through glib.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libsecret-1.so\nleak:g_malloc0\n";
}
