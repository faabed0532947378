#pragma once
// The process-wide logger, shared by the program and the tools that run the
// core (qv-invoke): log lines go to standard error, whose standard output may
// carry something else, and only errors are written unless SPDLOG_LEVEL
// (e.g. "info", "debug", "quorvel=trace") widens it.

namespace qv::startup {

// Starts the logger; calls after the first do nothing.
void start_logger();

}  // namespace qv::startup
