/*
 * Reads the FIFO arrays out of the raw record bytes into one sample per element, and condenses
 * such samples into mean, lowest and highest per channel. The validity flags set by the first step
 * decide which samples the second one counts.
 */
#include "record_batch.h"

#include <algorithm>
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

    // Offsets are in bytes: element 2 of a float array lies 8 bytes past its start.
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

BatchStats batch_stats(std::span<const BatchSample> samples) {
    BatchStats st;
    for (const BatchSample& s : samples) {
        if (!(s.gy_valid && s.gz_valid && s.temp_valid)) continue;
        const std::array<double, BatchStats::kChannels> v = {s.ax, s.ay, s.az, s.gx, s.gy, s.gz, s.temp};
        // The first whole packet seeds the range; starting from zeros, a channel constantly at 1.0
        // would show a lowest value of 0.
        if (st.packets == 0) {
            st.batch = s.batch;
            st.first_ns = s.t_ns;
            st.low = v;
            st.high = v;
        }
        st.last_ns = s.t_ns;
        for (size_t c = 0; c < v.size(); ++c) {
            // Holds the running sum until the division after the loop.
            st.mean[c] += v[c];
            st.low[c] = std::min(st.low[c], v[c]);
            st.high[c] = std::max(st.high[c], v[c]);
        }
        ++st.packets;
    }
    // Without packets the division would turn the zeros into NaN.
    if (st.packets != 0)
        for (double& m : st.mean) m /= st.packets;
    return st;
}

}  // namespace kx::board
