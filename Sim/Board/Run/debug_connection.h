// A debugger the session's run loop serves between slices of the run: the
// loop runs the board a slice of virtual time at a time and hands over to
// the debugger between slices and whenever the core cannot run (halted, held
// in reset by the debugger), the firmware has stopped or the run has reached
// its end. Single-threaded: the board never runs while the debugger is being
// served. gdb's server and the JTAG port are both served by this one loop.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "Engine/stop_info.h"

namespace kx::board {

class Board;

class DebugConnection {
public:
    // Slices short enough that an interrupt from the debugger is served
    // within a few milliseconds of wall time, long enough that polling the
    // socket costs nothing against the run.
    static constexpr uint64_t kDefaultSliceNs = 5'000'000;

    virtual ~DebugConnection() = default;
    // Between slices while the core runs: whatever has arrived (an interrupt,
    // a new client), without waiting.
    virtual void poll() = 0;
    // The core cannot run (halted, held in reset), the firmware stopped, or
    // the run is at its end: tells the debugger, then serves it until it
    // lets the core run (or a while, when the loop is to look again).
    // Returns false when no debugger is there to wait for (it detached or
    // went away): the run goes on without one.
    virtual bool wait() = 0;
    // A debugger is attached, or awaited before the first instruction.
    virtual bool attached() const = 0;
    // The debugger asked to end the run where it stands (kill).
    virtual bool end_requested() const = 0;

    // The debugger keeps the core from running though it is not halted (a
    // probe holding the chip in reset): the loop only serves it.
    virtual bool holds_core() const { return false; }
    // The run goes on past its end while the debugger is there (it has had
    // the core since its last reset and may be running code of its own, a
    // flash loader).
    virtual bool holds_run() const { return false; }
    // The virtual time of the next slice the core runs between two polls.
    virtual uint64_t slice_ns() const { return kDefaultSliceNs; }
    // The debugger reset the chip (a probe's SRST), or the core asked for a
    // reset (SYSRESETREQ) that this debugger's chip takes by starting over:
    // the reset flags it adds to RCC_CSR (0 for a system reset request, the
    // RCC sets SFTRSTF itself). Taken once; nullopt: no reset.
    virtual std::optional<uint32_t> take_reset() { return std::nullopt; }
};

// The run to end_ns (virtual) in slices, serving the debugger between them,
// and only it while the core cannot run or the run is at its end. Ends early
// when the debugger asks (kill) or `stop_early` says so, between slices.
// Returns where the core stands. `after_slice`, when given, runs after each
// slice the core ran (the real-time pace waits there). `start_over`, when
// given, takes the chip through the reset a debugger's take_reset() asks
// for and returns the board that runs from then on (`start`, or the one
// before, is gone).
StopInfo run_with_debugger(Board& start, DebugConnection& debugger, uint64_t end_ns,
                           const std::function<bool()>& stop_early, const std::function<void()>& after_slice = {},
                           const std::function<Board&(uint32_t reset_flags)>& start_over = {});

}  // namespace kx::board
