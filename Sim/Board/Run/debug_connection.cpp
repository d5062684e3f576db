#include "Run/debug_connection.h"

#include <algorithm>

#include "Core/debug_unit.h"
#include "board.h"

namespace kx::board {

StopInfo run_with_debugger(Board& start, DebugConnection& debugger, uint64_t end_ns,
                           const std::function<bool()>& stop_early, const std::function<void()>& after_slice,
                           const std::function<Board&(uint32_t reset_flags)>& start_over) {
    // The board that runs: another one after each start over.
    Board* board = &start;
    while (!debugger.end_requested()) {
        // Also after a wait for the debugger, which returns on the stop signal.
        if (stop_early()) break;
        if (start_over) {
            if (const std::optional<uint32_t> flags = debugger.take_reset()) {
                board = &start_over(*flags);
                continue;
            }
        }
        const bool at_end = board->stopped() || (board->now_ns() >= end_ns && !debugger.holds_run());
        if (board->debug().halted() || at_end || debugger.holds_core()) {
            if (debugger.attached() && debugger.wait()) continue;
            if (debugger.end_requested()) break;
            // No debugger any more: a halted core runs on, to the end.
            if (board->debug().halted()) board->debug().resume();
            if (at_end) break;
            continue;
        }
        // The run's end stays the horizon (Board::run_until_ns): the slices
        // make the run one call would, also past the end for a debugger
        // that holds the run.
        const uint64_t now = board->now_ns();
        const uint64_t slice = debugger.slice_ns();
        board->run_until_ns(debugger.holds_run() ? now + slice : std::min(end_ns, now + slice), end_ns);
        debugger.poll();
        if (after_slice) after_slice();
    }
    // Ended by the debugger (or a signal) where it stands, perhaps before the
    // first slice: the stop info is the core's state now.
    StopInfo s = board->stopped() ? board->stop_info() : board->where_now();
    // Ended while halted: the firmware was running.
    if (s.reason == StopInfo::Reason::DebugHalt) s.reason = StopInfo::Reason::TimeLimit;
    return s;
}

}  // namespace kx::board
