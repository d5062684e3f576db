// The batch figures of one run: what a batch costs between its firmware
// events, how much of what the sensor produced reached the record, and how
// long the firmware took to notice a full FIFO.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "firmware_run.h"

namespace kx::bench {

// One stretch of a batch, averaged over the batches of the run.
struct Segment {
    std::string name;
    double instructions = 0;
    double virtual_us = 0;  // instructions at the core clock, plus the bus waits the board skipped
};

struct BatchCost {
    unsigned batches = 0;   // batches timed from their poll to their reset
    std::vector<Segment> segments;
    Segment total;
    double conversion_us = 0;
    double conversion_instructions = 0;
};
BatchCost batch_cost(const std::vector<BatchTrace>& batches);

// The design bound on the share of samples kept: each batch keeps the 292
// whole packets of the 293 samples that fill the FIFO, and loses what the
// sensor produces while the FIFO is full or held in reset: at least the bus
// time of the count reads, the burst with its bank selection and the two
// reset writes (12 + 4101 + 16 bytes at 2.25 MHz) plus the 5 ms the reset is
// held, at 562.5 samples per second.
struct CaptureBound {
    double sample_rate_hz = 562.5;
    double bus_bytes = 12 + 4101 + 16;
    double bus_hz = 2'250'000;
    double reset_hold_s = 0.005;
    double whole_packets = 292;
    double samples_to_fill = 293;
    double lost_samples() const { return (bus_bytes * 8 / bus_hz + reset_hold_s) * sample_rate_hz; }
    double ratio() const { return whole_packets / (samples_to_fill + lost_samples()); }
};

struct Capture {
    // The whole run.
    uint64_t produced = 0;
    uint64_t delivered = 0;
    // Whole batch cycles only, from the first FIFO release to the last one
    // (the ratio the bound speaks of; the run's ends hold part cycles).
    unsigned cycles = 0;
    uint64_t cycle_produced = 0;
    uint64_t cycle_delivered = 0;
    double window_s = 0;
    double ratio = 0;
    double bound = 0;
    double vs_bound = 0;
};
Capture capture(const FirmwareRun& run, const CaptureBound& bound = {});

struct Latency {
    unsigned batches = 0;
    double mean_us = 0;
    double max_us = 0;
};
// From the sample that filled the FIFO to the first byte of its burst.
Latency detection_latency(const std::vector<BatchTrace>& batches);

}  // namespace kx::bench
