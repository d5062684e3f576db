/*
 * Fills the record's sample arrays, passes its bytes and one time per element to batch_samples,
 * and checks that each sample carries the right values, time and validity flags.
 */
#include "record_batch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Korvex_ICM20649.h"

namespace kx::board {
namespace {

TEST(RecordBatch, OneSamplePerArrayElementWithThePartialOneMarked) {
    Korvex_ICM20649 rec{};
    for (int i = 0; i < 293; ++i) {
        // Each array has its own slope or offset, so from index 1 on a swapped axis or a shifted
        // index changes the value compared.
        rec.VALID_FIFO_ACCEL_X[i] = 0.001f * i;
        rec.VALID_FIFO_ACCEL_Y[i] = -0.002f * i;
        rec.VALID_FIFO_ACCEL_Z[i] = 1.0f + 0.0001f * i;
        rec.VALID_FIFO_GYRO_X[i] = 0.5f * i;
        rec.VALID_FIFO_GYRO_Y[i] = -0.25f * i;
        rec.VALID_FIFO_GYRO_Z[i] = 3.0f + i;
        rec.VALID_FIFO_TEMP[i] = 21.5f + 0.01f * i;
    }
    std::vector<uint8_t> bytes(sizeof rec);
    // Copies the host's own layout, which matches the little-endian image on a little-endian host.
    std::memcpy(bytes.data(), &rec, sizeof rec);
    std::vector<uint64_t> t(293);
    for (size_t i = 0; i < t.size(); ++i) t[i] = 1'000'000 + 1'777'778 * i;

    const std::vector<BatchSample> samples = batch_samples(bytes, 4, t);
    ASSERT_EQ(samples.size(), 293u);
    for (size_t i = 0; i < samples.size(); ++i) {
        const BatchSample& s = samples[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(s.batch, 4u);
        EXPECT_EQ(s.sample, i);
        EXPECT_EQ(s.t_ns, t[i]);
        EXPECT_EQ(s.ax, rec.VALID_FIFO_ACCEL_X[i]);
        EXPECT_EQ(s.ay, rec.VALID_FIFO_ACCEL_Y[i]);
        EXPECT_EQ(s.az, rec.VALID_FIFO_ACCEL_Z[i]);
        EXPECT_EQ(s.gx, rec.VALID_FIFO_GYRO_X[i]);
        EXPECT_EQ(s.gy, rec.VALID_FIFO_GYRO_Y[i]);
        EXPECT_EQ(s.gz, rec.VALID_FIFO_GYRO_Z[i]);
        EXPECT_EQ(s.temp, rec.VALID_FIFO_TEMP[i]);
        // The last sample's gyro Y, Z and temperature are still copied, as the comparisons above
        // show; only the flags mark them as not valid.
        const bool whole = i < 292;
        EXPECT_EQ(s.gy_valid, whole);
        EXPECT_EQ(s.gz_valid, whole);
        EXPECT_EQ(s.temp_valid, whole);
    }
    // 292 times for 293 elements: a count that does not match is refused.
    EXPECT_THROW(batch_samples(bytes, 4, std::span(t).first(292)), std::invalid_argument);
}

}  // namespace
}  // namespace kx::board
