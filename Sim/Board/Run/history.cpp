/*
 * Keeps snapshots of the whole board and goes back by restoring one and running the board again to
 * an instruction count. Live, on_resume() starts a stretch and on_progress() adds states to it.
 * The first backward motion saves the present and mutes the outputs, and every motion then works
 * on stretches_ and at_ until leave_past() restores the saved present. States are taken only while
 * live, so thinning never moves the stretches under a replay. Positions are instruction counts,
 * and a stretch ends where the next one starts.
 */
#include "Run/history.h"

#include <algorithm>
#include <cstdio>

#include "Core/scb.h"
#include "board.h"

namespace kx::board {

// The interval is at least 1 because thinning doubles it, and 0 would stay 0. The first state
// taken here means there is always a stretch to look at.
History::History(Board& board, const HistoryOptions& options)
    : board_(board), options_(options), interval_ns_(std::max<uint64_t>(options.interval_ns, 1)) {
    // History starts where the run does.
    take_state(true, false);
}

// ---------------------------------------------------------------------------
// Keeping it
// ---------------------------------------------------------------------------

void History::take_state(bool new_stretch, bool step) {
    if (new_stretch || stretches_.empty()) stretches_.push_back(Stretch{step, {}});
    stretches_.back().states.push_back(board_.capture_state());
    hold(stretches_.back().states.back());
    last_state_ns_ = board_.now_ns();
    keep_within_budget();
}

// Must be called after the debugger's writes and before the core goes, since the state taken here
// is what a replay of the stretch starts from.
void History::on_resume(bool step) {
    if (in_past()) return;
    take_state(true, step);
}

void History::on_progress() {
    if (in_past() || stretches_.back().step) return;
    if (board_.now_ns() - last_state_ns_ >= interval_ns_) take_state(false, false);
}

// What a state adds to the memory held: its own bytes, and its flash copy
// while no other state shares it.
void History::hold(const BoardState& b) {
    // Two states sharing one flash copy count its size once: only the first user adds it, and
    // release() subtracts it with the last. Each held state must be released exactly once, with
    // its contents still in place.
    held_bytes_ += b.rest.size() + sizeof b;
    if (b.flash && flash_users_[b.flash.get()]++ == 0) held_bytes_ += b.flash->size();
}

void History::release(const BoardState& b) {
    held_bytes_ -= b.rest.size() + sizeof b;
    if (!b.flash) return;
    const auto it = flash_users_.find(b.flash.get());
    if (--it->second == 0) {
        held_bytes_ -= b.flash->size();
        flash_users_.erase(it);
    }
}

void History::keep_within_budget() {
    if (bytes() <= options_.budget_bytes) return;
    // First the states taken at intervals: every other one goes.
    bool thinned = false;
    for (Stretch& s : stretches_) {
        if (s.states.size() < 3) continue;
        std::vector<BoardState> kept;
        // The first state stays because it marks the stretch's start, and the last because it is
        // the newest. Of six states 0 to 5, states 0, 2, 4 and 5 stay. Moving a state keeps its
        // bytes held, so only dropped ones are released.
        for (size_t k = 0; k < s.states.size(); ++k) {
            if (k == 0 || k % 2 == 0 || k + 1 == s.states.size()) {
                kept.push_back(std::move(s.states[k]));
            } else {
                release(s.states[k]);
            }
        }
        thinned = thinned || kept.size() != s.states.size();
        s.states = std::move(kept);
    }
    // Doubles once per pass, however many stretches were thinned: 20 ms becomes 40 ms.
    if (thinned) interval_ns_ *= 2;
    // Then the oldest stretches, as long as two are left.
    while (bytes() > options_.budget_bytes && stretches_.size() > 2) {
        for (const BoardState& b : stretches_.front().states) release(b);
        stretches_.erase(stretches_.begin());
        ++dropped_stretches_;
        if (at_ > 0) --at_;
    }
}

std::string History::describe() const {
    size_t states = 0;
    for (const Stretch& s : stretches_) states += s.states.size();
    const BoardState& first = stretches_.front().states.front();
    char b[512];
    (void)std::snprintf(
        b, sizeof b,
        "history from %.6f s (instruction %llu) to %.6f s (instruction %llu)%s\n"
        "%zu stretches (one per resume or step of the debugger), %zu board states, %.1f MiB of %.0f MiB; "
        "states at least %.0f ms apart while the core runs\n%s",
        static_cast<double>(first.now_ns) / 1e9, static_cast<unsigned long long>(first.position),
        static_cast<double>(present_ ? present_->now_ns : board_.now_ns()) / 1e9,
        static_cast<unsigned long long>(present_ ? present_->position : board_.position()),
        dropped_stretches_ ? " (its start dropped to stay within the memory budget)" : "", stretches_.size(), states,
        static_cast<double>(bytes()) / 1048576.0, static_cast<double>(options_.budget_bytes) / 1048576.0,
        static_cast<double>(interval_ns_) / 1e6,
        in_past() ? "the core is in the past: memory and registers are read-only until it is back\n"
                  : "the core is at the present\n");
    return b;
}

// ---------------------------------------------------------------------------
// Moving through it
// ---------------------------------------------------------------------------

uint64_t History::end_of(size_t stretch) const {
    // With stretches starting at 100 and 250 and the present at 400, the ends are 250 and 400. A
    // stretch in which no instruction ran ends where it starts.
    if (stretch + 1 < stretches_.size()) return stretches_[stretch + 1].states.front().position;
    return present_ ? present_->position : board_.position();
}

size_t History::current_stretch() const { return in_past() ? at_ : stretches_.size() - 1; }

void History::enter_past() {
    if (in_past()) return;
    // The present counts towards the memory held, but nothing is thinned here. It has to be
    // captured before any restore, as it is the only way back to the live run.
    present_ = board_.capture_state();
    hold(*present_);
    at_ = stretches_.size() - 1;
    board_.mute_outputs(true);
}

void History::leave_past() {
    // Needs present_ to be set, which the callers check. Outputs come back on only once the board
    // is at the present again, so nothing replayed reaches them.
    board_.restore_state(*present_);
    release(*present_);
    present_.reset();
    at_ = stretches_.size() - 1;
    board_.mute_outputs(false);
}

void History::restore(size_t s, size_t k) {
    board_.restore_state(stretches_[s].states[k]);
    at_ = s;
}

// run_to() passes a breakpoint at the pc it starts from, so callers that care about one there ask
// here first.
std::optional<HaltCause> History::breakpoint_here() const { return board_.debug().breakpoint_at(board_.pc()); }

bool History::run_to(size_t s, uint64_t to, std::vector<Hit>* hits, bool stop_at_hit, bool interruptible) {
    DebugUnit& d = board_.debug();
    const bool step = stretches_[s].step;
    if (board_.position() >= to && !step) return false;
    // What the firmware can read of the debugger's halts (DFSR) stays as
    // the run had it: the halts made here are not the run's.
    const uint32_t dfsr = board_.scb().dfsr();
    const auto go = [&] {
        // Clears only the event bits that were not set on entry: with 0x1 saved and 0x3 now, 0x2
        // goes. The firmware would otherwise read halts the run never had.
        board_.scb().clear_debug_events(board_.scb().dfsr() & ~dfsr);
        const uint32_t pc = board_.pc();
        d.go(step);
        // Without this the core would halt again at the breakpoint it stands on and never move.
        d.pass_breakpoint_once(pc);
    };
    if (!step) board_.halt_at_position(to);
    go();
    bool stopped_at_hit = false;
    // In slices, so that the debugger can stop a long one; the run's end
    // stays the horizon, so the slices make the same run.
    constexpr uint64_t kSliceNs = 5'000'000;
    for (;;) {
        const uint64_t slice_end = std::min(options_.end_ns, board_.now_ns() + kSliceNs);
        // The max keeps the target from lying behind the clock when the board already stands past
        // the run's end.
        board_.run_until_ns(std::max(slice_end, board_.now_ns()), options_.end_ns);
        if (!board_.stopped() && !d.halted() && board_.now_ns() < options_.end_ns) {
            if (!interruptible || !stop_asked()) continue;
            // Stopped where it is: a state of the past like any other.
            d.halt();
            // Returns true with no entry in `hits`; interrupted_ is what tells the caller this was
            // not a hit.
            stopped_at_hit = true;
            interrupted_ = true;
            break;
        }
        if (board_.stopped() || !d.halted()) break;  // the firmware stopped, or the run's end
        // Reaching `to` ends the run before the halt's cause is looked at, so this halt is not
        // recorded as a hit.
        if (board_.halted_at_position()) break;
        const HaltCause& c = d.halt_cause();
        const bool hit = c.breakpoint || c.watch_address || (c.dfsr & SCB_DFSR_VCATCH_Msk);
        if (hit) {
            if (hits) hits->push_back(Hit{board_.position(), c});
            if (stop_at_hit) {
                stopped_at_hit = true;
                break;
            }
        }
        // A step ends after its one instruction, hit or not.
        if (step) break;
        go();
    }
    // Taken back so that this position cannot halt a later run.
    board_.halt_at_position(std::nullopt);
    if (!stopped_at_hit) board_.scb().clear_debug_events(board_.scb().dfsr() & ~dfsr);
    return stopped_at_hit;
}

bool History::stop_asked() {
    // Once set, the answer stays until continue_back() or continue_forward() clears it, so one
    // request ends the whole motion and not just one slice.
    if (!interrupted_ && options_.interrupted && options_.interrupted()) interrupted_ = true;
    return interrupted_;
}

void History::go_to(size_t s, uint64_t position) {
    const std::vector<BoardState>& states = stretches_[s].states;
    // Picks the last state at or before the goal, to run as little as possible. With states at 0,
    // 1000 and 2000, position 1500 restores the one at 1000 and runs 500 instructions. The
    // position must not lie before the stretch's start.
    size_t k = 0;
    while (k + 1 < states.size() && states[k + 1].position <= position) ++k;
    restore(s, k);
    if (position > states[k].position) run_to(s, position, nullptr, false);
}

HistoryStop History::step_back() {
    enter_past();
    const size_t s = current_stretch();
    const uint64_t p = board_.position();
    if (p > stretches_[s].states.front().position) {
        go_to(s, p - 1);
        return {};
    }
    // At a stretch's start: the instruction before ends an earlier stretch.
    for (size_t i = s; i-- > 0;) {
        const uint64_t start = stretches_[i].states.front().position;
        const uint64_t end = end_of(i);
        // Empty stretches are passed over. With starts at 100, 250 and 250, a step back from the
        // last one lands on 249 in the first.
        if (end > start) {
            go_to(i, end - 1);
            return {};
        }
    }
    restore(0, 0);
    return {HistoryStop::Kind::Begin, std::nullopt};
}

HistoryStop History::continue_back() {
    enter_past();
    const size_t s = current_stretch();
    const uint64_t p = board_.position();
    interrupted_ = false;
    // Hits can only be found by running forward, so the spans between states are replayed from the
    // latest to the earliest, and the last hit in the first span that has one is the answer.
    for (size_t i = s + 1; i-- > 0;) {
        const std::vector<BoardState>& states = stretches_[i].states;
        // Hits strictly before where the core stands; before an earlier
        // stretch's end, or at it for a watchpoint whose halt ended it.
        const uint64_t upper = i == s ? p : end_of(i);
        for (size_t k = states.size(); k-- > 0;) {
            const uint64_t from = states[k].position;
            if (from >= upper) continue;
            // With states at 0, 1000 and 2000 and upper at 1500, the state at 2000 is skipped,
            // then 1000 to 1500 is run, then 0 to 1000.
            const uint64_t to = k + 1 < states.size() ? std::min(states[k + 1].position, upper) : upper;
            restore(i, k);
            std::vector<Hit> hits;
            if (std::optional<HaltCause> bp = breakpoint_here()) hits.push_back(Hit{from, *bp});
            if (run_to(i, to, &hits, false, true)) return {HistoryStop::Kind::Interrupted, std::nullopt};
            // A hit where the core already stands is dropped, or going back again would never get
            // past it.
            std::erase_if(hits, [&](const Hit& h) {
                const bool watch = h.cause.watch_address.has_value();
                return h.position > upper || (h.position == upper && (!watch || i == s));
            });
            if (hits.empty()) continue;
            const Hit target = hits.back();
            // The search ran on past the target, so it is reached afresh. go_to() collects no
            // hits, so the cause comes from the one saved.
            go_to(i, target.position);
            return {HistoryStop::Kind::Halted, target.cause};
        }
    }
    restore(0, 0);
    return {HistoryStop::Kind::Begin, std::nullopt};
}

HistoryStop History::step_forward() {
    if (!in_past()) return {};
    const size_t s = at_;
    const uint64_t p = board_.position();
    // In a stretch from 100 to 250, a step from 249 restores the next stretch's start at 250
    // instead of running there, which brings in the debugger's register and memory writes.
    if (stretches_[s].step || p + 1 >= end_of(s)) {
        // The next instruction ends this stretch: the next one starts there,
        // with what the debugger did at that halt.
        if (s + 1 < stretches_.size()) {
            restore(s + 1, 0);
            return {};
        }
        leave_past();
        return {HistoryStop::Kind::Present, std::nullopt};
    }
    std::vector<Hit> hits;
    run_to(s, p + 1, &hits, true);
    if (!hits.empty()) return {HistoryStop::Kind::Halted, hits.back().cause};
    return {};
}

HistoryStop History::continue_forward() {
    if (!in_past()) return {HistoryStop::Kind::Present, std::nullopt};
    const DebugUnit& d = board_.debug();
    // Nothing could stop the core on the way: the present as it was.
    if (d.code_addresses().empty() && d.watch_ranges().empty()) {
        leave_past();
        return {HistoryStop::Kind::Present, std::nullopt};
    }
    size_t s = at_;
    std::vector<Hit> hits;
    interrupted_ = false;
    for (;;) {
        if (run_to(s, end_of(s), &hits, true, true)) {
            if (interrupted_) return {HistoryStop::Kind::Interrupted, std::nullopt};
            // There is a last hit here: run_to() returns true only for an interruption, handled
            // above, or after recording one.
            return {HistoryStop::Kind::Halted, hits.back().cause};
        }
        if (s + 1 >= stretches_.size()) {
            leave_past();
            return {HistoryStop::Kind::Present, std::nullopt};
        }
        // The next stretch is entered by restoring its start, not by running on. Its first
        // instruction may carry a breakpoint, which the next run_to() would pass, so it is checked
        // here.
        restore(++s, 0);
        if (std::optional<HaltCause> bp = breakpoint_here()) return {HistoryStop::Kind::Halted, bp};
    }
}

void History::return_to_present() {
    if (in_past()) leave_past();
}

}  // namespace kx::board
