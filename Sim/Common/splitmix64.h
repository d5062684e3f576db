// splitmix64, the mixer behind every seeded stream of the simulation (the
// sensor's noise, the wire's read errors, the RAM's power-on contents). A run's
// outputs are a function of its seeds through it: changing it changes them all.
#pragma once

#include <cstdint>

namespace kx::sim {

// What splitmix64 adds to its state each step.
inline constexpr uint64_t kSplitmix64Gamma = 0x9E3779B97F4A7C15ull;

// The generator's next output from state X (the state then is X + gamma);
// also a good hash of X on its own.
constexpr uint64_t splitmix64(uint64_t x) {
    x += kSplitmix64Gamma;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace kx::sim
