/*
 * Keeps the one table that pairs each exit status with its meaning, and renders it as the help
 * text. The session's closing summary looks up its row in the same table, so both show the same
 * wording.
 */
#include "Run/exit_status.h"

#include <csignal>
#include <cstdio>

namespace kx::board {
namespace {

constexpr ExitStatusRow kRows[] = {
    {ExitStatus::Ok, "the firmware ran to the end of the requested time"},
    {ExitStatus::FirmwareStopped,
     "the firmware stopped: a lockup, a fault handler, an endless loop (Error_Handler or anywhere), "
     "a rule the chip cannot run past (flash wait states) or a system reset request"},
    {ExitStatus::Usage, "a mistake on the command line; the message states the rule"},
    {ExitStatus::BoardFailed,
     "the board could not do its job: an image it cannot load, an output file not written, "
     "a gdb port it cannot listen on, something the board does not model, an emulator failure"},
    {ExitStatus::TooFewBatches, "the firmware ran to the end but delivered fewer FIFO batches than --min-batches"},
    {ExitStatus::EndedByDebugger,
     "ended by the debugger (gdb's kill) before the end of the requested time; outputs and summary as of that moment"},
    {ExitStatus::Interrupted, "SIGINT (Ctrl-C): the run stopped early; outputs and summary as of that moment"},
    {ExitStatus::Terminated, "SIGTERM: the same"},
};

}  // namespace

// The span views a constant with static storage, so callers may keep it.
std::span<const ExitStatusRow> exit_status_table() { return kRows; }

std::string exit_status_text() {
    std::string text = "Exit status:\n";
    for (const ExitStatusRow& r : kRows) {
        // Width 5 right-aligns the codes: 0 becomes four spaces and a 0, 143 two spaces and 143.
        // Eight bytes leave room for the terminator.
        char number[8];
        (void)std::snprintf(number, sizeof number, "%5d", code(r.status));
        text += std::string(number) + "  " + r.meaning + "\n";
    }
    return text;
}

ExitStatus exit_status_for_signal(int signal_number) {
    // Any signal other than SIGTERM, not just SIGINT, yields Interrupted (130).
    return signal_number == SIGTERM ? ExitStatus::Terminated : ExitStatus::Interrupted;
}

}  // namespace kx::board
