/*
 * Runs a shell command once, times it with a steady clock and keeps both output streams in a log,
 * then reads that log back for the last line with a test tally.
 */
#include "host_suite.h"

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

namespace kx::bench {

namespace {

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

SuiteRun run_host_suite(const std::string& command, const std::string& log_path) {
    SuiteRun run;
    run.log_path = log_path;
    // Only the path is quoted; command reaches the shell as written.
    const std::string shell = command + " > " + quoted(log_path) + " 2>&1";
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(shell.c_str());
    run.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A run killed by signal 9 gives 137.
    run.exit_status = status == -1 ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    std::ifstream log(log_path);
    for (std::string line; std::getline(log, line);) {
        if (line.find("tests passed") != std::string::npos) run.summary = line;
    }
    return run;
}

}  // namespace kx::bench
