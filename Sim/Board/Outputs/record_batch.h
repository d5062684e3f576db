// The samples of one FIFO batch as the firmware left them in its module
// record: the seven VALID_FIFO_* arrays, element by element.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "trace.h"

namespace kx::board {

// One BatchSample per array element (293), numbered `batch`, sample i stamped
// t_ns[i]. The last element's gyro Y, gyro Z and temperature are marked as not
// written: the firmware fills only acceleration and gyro X from the partial
// packet. Throws std::invalid_argument unless `bytes` is one whole record and
// t_ns has one time per element.
std::vector<BatchSample> batch_samples(std::span<const uint8_t> bytes, uint32_t batch,
                                       std::span<const uint64_t> t_ns);

// A batch in figures: mean, lowest and highest of each channel over its whole
// packets (the partial last one left out, since it lacks three channels), in
// the order accel X, Y, Z, gyro X, Y, Z, temperature. The batch line on the
// terminal shows the means, the plot of the whole run the three of them.
struct BatchStats {
    static constexpr size_t kChannels = 7;
    uint32_t batch = 0;
    uint64_t first_ns = 0;  // when the first and the last whole packet were sampled
    uint64_t last_ns = 0;
    uint32_t packets = 0;   // whole packets summed
    std::array<double, kChannels> mean{};
    std::array<double, kChannels> low{};
    std::array<double, kChannels> high{};
};

// Sums in packet order, in double; zero packets give zeros.
BatchStats batch_stats(std::span<const BatchSample> samples);

}  // namespace kx::board
