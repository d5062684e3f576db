// --real-time's pacing, with the wall clock given: the run is never ahead of
// it, a run a little behind is told by how much, one far behind or started
// over counts afresh instead of racing.
#include <gtest/gtest.h>

#include <chrono>

#include "Run/real_time.h"

namespace {

using kx::board::RealTimePace;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(RealTimePace, HoldsVirtualTimeToTheWallClock) {
    const RealTimePace::Clock::time_point t0{};
    struct Step {
        uint64_t virtual_ms;
        int wall_ms;
        int lead_ms;
    };
    // One run: ahead, level, a little behind (said, the count kept), then
    // far behind (a halt), after which the count starts there, and a reset
    // that starts virtual time over.
    const Step steps[] = {{0, 0, 0},      {50, 2, 48},    {50, 50, 0},    {100, 60, 40},  {100, 150, -50},
                          {200, 400, 0},  {250, 400, 50}, {10, 410, 0},   {30, 415, 15}};
    RealTimePace pace;
    for (const Step& s : steps) {
        EXPECT_EQ(pace.lead(s.virtual_ms * 1'000'000u, t0 + milliseconds(s.wall_ms)), milliseconds(s.lead_ms))
            << "virtual " << s.virtual_ms << " ms at wall " << s.wall_ms << " ms";
    }
}

}  // namespace
