/*
 * Sets up one coloured standard-error logger as spdlog's default, once per process.
 */
#include "main/logger.hpp"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <mutex>

namespace qv::startup {

void start_logger() {
    static std::once_flag once;
    std::call_once(once, [] {
        spdlog::set_default_logger(spdlog::stderr_color_mt("quorvel"));
        spdlog::set_level(spdlog::level::err);
        // Comes after set_level, so that levels from the environment override it.
        spdlog::cfg::load_env_levels();
    });
}

}  // namespace qv::startup
