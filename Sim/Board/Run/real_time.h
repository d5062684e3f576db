// Virtual time held to the wall clock (vboard run --real-time): the run goes
// no faster than a real board's, so that a debugger reading memory while the
// core runs sees the record change as it would on the chip. A run that falls
// behind (a slow host, a core halted by a debugger, a reset that starts the
// clock over) does not hurry to catch up: the count starts afresh there.
#pragma once

#include <chrono>
#include <cstdint>

namespace kx::board {

class RealTimePace {
public:
    using Clock = std::chrono::steady_clock;
    // Behind the wall clock by more than this, the count starts afresh.
    static constexpr std::chrono::nanoseconds kMaxLag = std::chrono::milliseconds(100);

    // How far virtual time now_ns is ahead of the wall clock: how long to
    // wait before running on; negative when it is behind (by at most
    // kMaxLag), for a run to take longer slices and catch up. The first call
    // starts the count.
    std::chrono::nanoseconds lead(uint64_t now_ns, Clock::time_point wall = Clock::now()) {
        if (!started_ || now_ns < base_ns_) return restart(now_ns, wall);
        const auto due = base_wall_ + std::chrono::nanoseconds(now_ns - base_ns_);
        if (wall - due > kMaxLag) return restart(now_ns, wall);
        return due - wall;
    }

private:
    std::chrono::nanoseconds restart(uint64_t now_ns, Clock::time_point wall) {
        started_ = true;
        base_ns_ = now_ns;
        base_wall_ = wall;
        return std::chrono::nanoseconds(0);
    }
    bool started_ = false;
    uint64_t base_ns_ = 0;
    Clock::time_point base_wall_{};
};

}  // namespace kx::board
