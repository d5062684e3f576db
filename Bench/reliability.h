// Reliability checks of the image on the virtual board:
// - an absent or broken sensor: the image boots to its polling loop within
//   its bounds, never hangs, never faults, and its record shows what the bus
//   carried (WHO_AM_I, RESET);
// - a long run: every batch's arrays equal the float32 conversion of the
//   bytes the sensor sent, and the painted stack and heap stay inside their
//   reservations.
// Used by the bench (full length) and by the board tests (short versions).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Engine/elf_image.h"
#include "icm20649_model.h"

namespace kx::bench {

struct SensorFault {
    std::string name;  // as vboard's --fault names it
    kx::sim::Icm20649Faults faults;
};
// MISO stuck high, MISO stuck low, a reset that never finishes, a sensor that drops writes.
std::vector<SensorFault> sensor_faults();

// A sensor whose reset never ends is given up on after its bounded wait
// (a second or so of reset passes); the polling loop must follow soon after.
inline constexpr uint64_t kBootToPollingBoundNs = 1'500'000'000;

struct SensorFaultResult {
    std::string name;
    bool survived = false;
    std::vector<std::string> problems;  // empty when it survived
    uint64_t first_poll_ns = 0;
    uint64_t polls = 0;
    unsigned who_am_i = 0;     // as the record holds them
    unsigned reset = 0;
    // Soft resets the sensor took: RESET says only what its bit read back.
    uint64_t resets_taken = 0;
    std::string stopped_in;    // where the firmware stopped, if it did
};
SensorFaultResult run_sensor_fault(const kx::board::ElfImage& image, const SensorFault& fault,
                                   uint64_t run_ns);

struct LongRunResult {
    double virtual_s = 0;
    unsigned batches = 0;
    unsigned batches_checked = 0;
    uint64_t values_checked = 0;
    uint64_t mismatches = 0;
    uint64_t whole_packets = 0;
    uint32_t heap_peak = 0, heap_size = 0;
    uint32_t stack_peak = 0, stack_size = 0;
    std::vector<std::string> problems;  // empty when it passed
    bool passed() const { return problems.empty(); }
};
LongRunResult run_long(const kx::board::ElfImage& image, const std::string& scenario, uint64_t noise_seed,
                       uint64_t run_ns);

}  // namespace kx::bench
