// How fast this machine runs emulated code right now: a fixed loop on a bare
// Unicorn Cortex-M4 (two loads, a subtract, a branch per iteration, no hooks
// and no board), timed. The machine is shared, and its speed changes over
// minutes; the board-speed figures mean most next to this one, taken at the
// same time.
#pragma once

namespace kx::bench {

// Nanoseconds per iteration, the best of a few timings; throws
// std::runtime_error when Unicorn cannot run the loop.
double reference_loop_ns();

}  // namespace kx::bench
