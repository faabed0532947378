#include "voice/console.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace qv::voice {

void console_line(std::string_view line) {
    static std::mutex mu;
    std::string whole(line);
    whole.push_back('\n');
    std::lock_guard lock(mu);
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    std::fflush(stdout);
}

}  // namespace qv::voice
