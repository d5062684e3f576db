// The image against every timing corner of its start-up on the virtual board:
// the sensor's register start-up time and soft-reset time, the crystal's
// start-up time and the PLL's lock time, each swept over its range and past
// the bound the firmware waits for. Every corner is judged by the same
// oracles: the identity the record holds, the soft reset the sensor took and
// finished, the configuration in the sensor and the record, and every batch
// against the bytes the sensor sent (FirmwareRun's check). Used by the bench
// and, over the same table, by the board tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Engine/elf_image.h"

namespace kx::bench {

enum class CornerOutcome : uint8_t {
    Healthy,        // identity 0xE1, the reset taken and done, configured, batches exact
    IdentityMissed, // the sensor answered only after the firmware's bound: identity 0xFF, its reset lost, the rest as healthy
    ErrorHandler,   // the clock set-up gave up: Error_Handler, the sensor never touched
};
const char* outcome_name(CornerOutcome o);

struct TimingCorner {
    const char* parameter;   // vboard's option for it
    double value_ms;
    CornerOutcome expected;
    bool assumed;            // the figure is an assumption, not a datasheet value
};
// The sweep, parameter by parameter, in rising order.
const std::vector<TimingCorner>& timing_corners();

struct CornerResult {
    TimingCorner corner;
    bool passed = false;
    std::vector<std::string> problems;  // empty when it passed
    unsigned who_am_i = 0;
    unsigned reset = 0;
    uint64_t resets_taken = 0;
    unsigned batches = 0;
    uint64_t first_poll_ns = 0;
    std::string stopped_in;
};
// Runs one corner for run_ns of virtual time (long enough for two batches).
CornerResult run_timing_corner(const kx::board::ElfImage& image, const TimingCorner& corner, uint64_t run_ns);

// Time enough for two batches after the slowest healthy start-up.
inline constexpr uint64_t kCornerRunNs = 1'500'000'000;

}  // namespace kx::bench
