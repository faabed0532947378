#include "platform/thread.hpp"

#include <pthread.h>

namespace qv::platform {
namespace {
void* trampoline(void* arg) {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
}
}  // namespace

bool run_with_stack(std::size_t stack_bytes, const std::function<void()>& fn) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    bool ok = pthread_attr_setstacksize(&attr, stack_bytes) == 0;
    pthread_t t;
    ok = ok && pthread_create(&t, &attr, trampoline, const_cast<std::function<void()>*>(&fn)) == 0;
    pthread_attr_destroy(&attr);
    if (!ok) return false;
    pthread_join(t, nullptr);
    return true;
}

}  // namespace qv::platform
