// What `vboard` tells its caller through the exit status. Scripts and CI jobs
// branch on these numbers, so they stay as they are; a new way for a run to
// end gets a new row. `vboard run --help` prints this table, and so does the
// board's README.
#pragma once

#include <span>
#include <string>

namespace kx::board {

enum class ExitStatus : int {
    Ok = 0,               // the firmware ran to the end of the requested time
    FirmwareStopped = 1,  // lockup, a fault handler, an endless loop, a rule the chip cannot run past
    Usage = 2,            // a mistake on the command line
    BoardFailed = 3,      // the board could not do its job: image, outputs, gdb port, something it does not model
    TooFewBatches = 4,    // ran to the end, but delivered fewer batches than --min-batches
    EndedByDebugger = 5,  // gdb's kill ended the run before its requested time
    Interrupted = 130,    // SIGINT, by the shell's convention 128 + signal number
    Terminated = 143,     // SIGTERM
};

struct ExitStatusRow {
    ExitStatus status;
    const char* meaning;
};

std::span<const ExitStatusRow> exit_status_table();

// The table as lines for --help: "  0  the firmware ran ...".
std::string exit_status_text();

// The status of a run cut short by a stop signal: 128 + its number.
ExitStatus exit_status_for_signal(int signal_number);

inline int code(ExitStatus s) { return static_cast<int>(s); }

}  // namespace kx::board
