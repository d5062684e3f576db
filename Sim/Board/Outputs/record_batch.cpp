#include "record_batch.h"

#include <cstddef>
#include <stdexcept>

#include "Korvex_ICM20649.h"
#include "record_view.h"

namespace kx::board {

std::vector<BatchSample> batch_samples(std::span<const uint8_t> bytes, uint32_t batch,
                                       std::span<const uint64_t> t_ns) {
    constexpr size_t count = KX_ICM20649_FIFO_SAMPLES;
    const RecordView record(bytes);
    if (t_ns.size() != count) throw std::invalid_argument("a batch needs one time per FIFO sample");

    const auto at = [&](size_t array_offset, size_t i) { return record.f32(array_offset + i * sizeof(float)); };
    std::vector<BatchSample> samples(count);
    for (size_t i = 0; i < count; ++i) {
        BatchSample& s = samples[i];
        s.batch = batch;
        s.sample = static_cast<uint32_t>(i);
        s.t_ns = t_ns[i];
        s.ax = at(offsetof(Korvex_ICM20649, VALID_FIFO_ACCEL_X), i);
        s.ay = at(offsetof(Korvex_ICM20649, VALID_FIFO_ACCEL_Y), i);
        s.az = at(offsetof(Korvex_ICM20649, VALID_FIFO_ACCEL_Z), i);
        s.gx = at(offsetof(Korvex_ICM20649, VALID_FIFO_GYRO_X), i);
        s.gy = at(offsetof(Korvex_ICM20649, VALID_FIFO_GYRO_Y), i);
        s.gz = at(offsetof(Korvex_ICM20649, VALID_FIFO_GYRO_Z), i);
        s.temp = at(offsetof(Korvex_ICM20649, VALID_FIFO_TEMP), i);
        s.gy_valid = s.gz_valid = s.temp_valid = i < KX_ICM20649_FIFO_PACKETS;
    }
    return samples;
}

}  // namespace kx::board
