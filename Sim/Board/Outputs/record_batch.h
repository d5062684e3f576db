// The samples of one FIFO batch as the firmware left them in its module
// record: the seven VALID_FIFO_* arrays, element by element.
#pragma once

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

}  // namespace kx::board
