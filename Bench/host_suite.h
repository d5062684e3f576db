// The host test suite, run once and timed: the wall time of the whole ctest
// run, and what ctest said about it.
#pragma once

#include <string>

namespace kx::bench {

struct SuiteRun {
    double wall_s = 0;
    int exit_status = -1;
    std::string summary;  // ctest's "100% tests passed, 0 tests failed out of 57"
    std::string log_path;
};

// Runs `command` through the shell with its output in log_path.
SuiteRun run_host_suite(const std::string& command, const std::string& log_path);

}  // namespace kx::bench
