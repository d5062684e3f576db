#include "Run/debug_connection.h"

#include <algorithm>

#include "Core/debug_unit.h"
#include "board.h"

namespace kx::board {

StopInfo run_with_debugger(Board& board, DebugConnection& debugger, uint64_t end_ns,
                           const std::function<bool()>& stop_early, const std::function<void()>& after_slice) {
    // Slices short enough that an interrupt from the debugger is served
    // within a few milliseconds of wall time, long enough that polling the
    // socket costs nothing against the run.
    constexpr uint64_t kDebugSliceNs = 5'000'000;
    DebugUnit& debug = board.debug();
    while (!debugger.end_requested()) {
        // Also after a wait for the debugger, which returns on the stop signal.
        if (stop_early()) break;
        const bool at_end = board.stopped() || board.now_ns() >= end_ns;
        if (debug.halted() || at_end) {
            if (debugger.attached() && debugger.wait()) continue;
            if (debugger.end_requested()) break;
            // No debugger any more: a halted core runs on, to the end.
            if (debug.halted()) debug.resume();
            if (at_end) break;
            continue;
        }
        board.run_until_ns(std::min(end_ns, board.now_ns() + kDebugSliceNs), end_ns);
        debugger.poll();
        if (after_slice) after_slice();
    }
    // Ended by the debugger (or a signal) where it stands, perhaps before the
    // first slice: the stop info is the core's state now.
    StopInfo s = board.stopped() ? board.stop_info() : board.where_now();
    // Ended while halted: the firmware was running.
    if (s.reason == StopInfo::Reason::DebugHalt) s.reason = StopInfo::Reason::TimeLimit;
    return s;
}

}  // namespace kx::board
