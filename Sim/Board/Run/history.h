// The run so far, kept so that a debugger can take the core back: states of
// the whole board (Engine/board_state.h) at the points where the debugger
// let the core go and at intervals while it ran, and the board run again
// from them to any instruction in between.
//
// The board is deterministic, so a stretch run again from a state is the
// stretch that ran: the same instructions, the same bus traffic, the same
// virtual time. What the debugger did counts too: each time it lets the
// core run or step, a new stretch starts from the state it left (with its
// register and memory writes), run as it was run (a step with interrupts
// masked, one instruction; a run free). Going back is restoring the last
// state before the goal and running to it; going forward while in the past
// is running on through the stretches in order, and ends at the present
// (where the debugger first went back) in the very state the run had
// there. While in the past the outputs are muted (Board::mute_outputs):
// everything in them was written when the run first got there, and the
// run's files end as those of a run nobody took back.
//
// The past is read-only: a debugger that writes memory or registers there
// would make another run, whose outputs the files already hold differently.
//
// Memory is bounded: past the budget the states taken at intervals are
// thinned (every other one goes, and the interval doubles), and when only
// the stretches' own states are left the oldest stretches go: history then
// starts later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Core/debug_unit.h"
#include "Engine/board_state.h"

namespace kx::board {

class Board;

struct HistoryOptions {
    size_t budget_bytes = size_t{512} << 20;
    // States taken while the core runs, at least this much virtual time apart.
    uint64_t interval_ns = 20'000'000;
    // Where the run ends (virtual ns): the horizon the board is run to.
    uint64_t end_ns = 0;
    // Asked between slices of a long motion: true when the debugger wants
    // it to stop (its Ctrl-C). Unset: motions run to their end.
    std::function<bool()> interrupted;
};

// Where a motion through history ended. The core is halted there.
struct HistoryStop {
    enum class Kind : uint8_t {
        Halted,   // at a breakpoint or watchpoint (cause), or where a step ends
        Begin,    // history goes back no further
        Present,  // back where the run first went back: the board runs live from here
        Interrupted,  // the debugger stopped it on the way (a state of the past)
    };
    Kind kind = Kind::Halted;
    std::optional<HaltCause> cause;  // the breakpoint or watchpoint that stopped it
};

class History {
public:
    History(Board& board, const HistoryOptions& options);

    // The debugger lets the core go from here (live): a stretch starts.
    // `step`: one instruction with interrupts masked.
    void on_resume(bool step);
    // Between slices of a live run: a state when one is due.
    void on_progress();

    bool in_past() const { return present_.has_value(); }
    // One instruction back.
    HistoryStop step_back();
    // Back to the last breakpoint or watchpoint hit before now.
    HistoryStop continue_back();
    // In the past: one instruction forward, as the run went.
    HistoryStop step_forward();
    // In the past: forward as the run went, to a breakpoint or watchpoint hit
    // or to the present (Kind::Present: the board is live again and the
    // core is left to run on).
    HistoryStop continue_forward();
    // In the past: forward to the present, with no stop on the way (the
    // debugger leaves). The board is live again, halted.
    void return_to_present();

    // What history holds, for `monitor history`.
    std::string describe() const;
    size_t bytes() const { return held_bytes_; }

private:
    struct Stretch {
        bool step = false;
        std::vector<BoardState> states;  // [0] where it starts; the rest at intervals
    };
    // A breakpoint or watchpoint hit met while running a stretch again: the
    // instruction count where the core halted.
    struct Hit {
        uint64_t position = 0;
        HaltCause cause;
    };

    // Where a stretch ends: where the next one starts, or the present.
    uint64_t end_of(size_t stretch) const;
    // The stretch the core is in now.
    size_t current_stretch() const;
    // Restores stretch `s`'s state `k`.
    void restore(size_t s, size_t k);
    // From the board's state (inside stretch s) to instruction `to`, as the
    // stretch ran; every hit on the way goes to `hits` (nullptr: none kept)
    // and, with `stop_at_hit`, ends the run there (true returned), as the
    // debugger's stop does when `interruptible` (true, interrupted_ set).
    bool run_to(size_t s, uint64_t to, std::vector<Hit>* hits, bool stop_at_hit, bool interruptible = false);
    // The board at instruction `position` of stretch `s`.
    void go_to(size_t s, uint64_t position);
    // At the start of stretch `s` (restored): the state there, or the
    // present. True when the core stands at a breakpoint there.
    std::optional<HaltCause> breakpoint_here() const;
    // The debugger's stop, looked at while a long motion may be cut short.
    bool stop_asked();
    bool interrupted_ = false;
    void enter_past();
    void leave_past();
    void take_state(bool new_stretch, bool step);
    void keep_within_budget();
    void hold(const BoardState& b);
    void release(const BoardState& b);
    size_t held_bytes_ = 0;
    std::map<const void*, size_t> flash_users_;  // states sharing each flash copy

    Board& board_;
    HistoryOptions options_;
    std::vector<Stretch> stretches_;
    std::optional<BoardState> present_;  // where the run first went back (set while in the past)
    size_t at_ = 0;                     // the stretch the core is in, while in the past
    uint64_t last_state_ns_ = 0;
    uint64_t interval_ns_;
    uint64_t dropped_stretches_ = 0;
};

}  // namespace kx::board
