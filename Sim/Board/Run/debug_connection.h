// A debugger the session's run loop serves between slices of the run: the
// loop runs the board a slice of virtual time at a time and hands over to
// the debugger between slices and whenever the core is halted, the firmware
// has stopped or the run has reached its end. Single-threaded: the board
// never runs while the debugger is being served.
#pragma once

#include <cstdint>
#include <functional>

#include "Engine/stop_info.h"

namespace kx::board {

class Board;

class DebugConnection {
public:
    virtual ~DebugConnection() = default;
    // Between slices while the core runs: whatever has arrived (an interrupt,
    // a new client), without waiting.
    virtual void poll() = 0;
    // The core is halted, the firmware stopped, or the run is at its end:
    // tells the debugger, then serves it until it lets the core run.
    // Returns false when no debugger is there to wait for (it detached or
    // went away): the run goes on without one.
    virtual bool wait() = 0;
    // A debugger is attached, or awaited before the first instruction.
    virtual bool attached() const = 0;
    // The debugger asked to end the run where it stands (kill).
    virtual bool end_requested() const = 0;
};

// The run to end_ns (virtual) in slices, serving the debugger between them,
// and only it while the core is halted or the run is at its end. Ends early
// when the debugger asks (kill) or `stop_early` says so, between slices.
// Returns where the core stands. `after_slice`, when given, runs after each
// slice the core ran (the real-time pace waits there).
StopInfo run_with_debugger(Board& board, DebugConnection& debugger, uint64_t end_ns,
                           const std::function<bool()>& stop_early, const std::function<void()>& after_slice = {});

}  // namespace kx::board
