// Sampling: when the chip samples, how fast, and what it puts in the data
// and status registers.
#include <gtest/gtest.h>

#include <cmath>

#include "wire.h"

namespace kx::sim::test {
namespace {

// Mean sample period over the log, in ns.
double mean_period_ns(const Icm20649& chip) {
    // n samples span n - 1 periods, so the log must hold at least two entries. The caller asserts
    // more than 10 before it gets here.
    const auto& log = chip.sample_log();
    return static_cast<double>(log.back().t_ns - log.front().t_ns) / static_cast<double>(log.size() - 1);
}

// One row of register settings to write before the chip wakes, with hz as the output rate they
// must lead to.
struct RateCase {
    const char* what;
    uint8_t gyro_config_1;
    uint8_t gyro_div;
    uint8_t pwr_mgmt_2;
    uint16_t accel_div;
    double hz;
};

// In gyro_config_1 the filter setting sits in bits 3 to 5 and bit 0 switches the filter on: 0x31
// is setting 6 with the filter on, 0x08 is setting 1 with it bypassed. A divider d gives 1125 / (1
// + d) Hz. In pwr_mgmt_2, 0x07 turns the gyroscope off and 0x38 the accelerometer.
const RateCase kRates[] = {
    {"filter setting 1, divider 1", 0x09, 1, 0x00, 0, 1125.0 / 2},
    {"filter setting 6, divider 9", 0x31, 9, 0x00, 0, 1125.0 / 10},
    {"filter setting 0 ignores the divider", 0x01, 1, 0x00, 0, 1125.0},
    {"filter setting 7 ignores the divider", 0x39, 1, 0x00, 0, 1125.0},
    {"filter bypassed", 0x08, 1, 0x00, 0, 9000.0},
    {"accelerometer alone, 12-bit divider", 0x09, 1, 0x07, 0x104, 1125.0 / (1 + 0x104)},
    {"gyroscope alone runs at its own rate", 0x09, 4, 0x38, 7, 1125.0 / 5},
};

TEST(ModelSampling, OutputRateFollowsTheConfiguration) {
    for (const auto& c : kRates) {
        Icm20649 chip;
        Wire w(chip);
        w.write(2, 0x01, c.gyro_config_1);
        w.write(2, 0x00, c.gyro_div);
        // The accelerometer divider spans two registers, high part first: 0x104 goes out as 0x01
        // and 0x04.
        w.write(2, 0x10, static_cast<uint8_t>(c.accel_div >> 8));
        w.write(2, 0x11, static_cast<uint8_t>(c.accel_div & 0xFF));
        w.write(0, 0x07, c.pwr_mgmt_2);
        // Waking comes last, so that the whole log is taken at one rate and its mean is
        // meaningful.
        w.write(0, 0x06, 0x01);
        // The slowest case runs at 1125 / 261 = 4.31 Hz, so 3 s yields about 12 samples, just over
        // the 10 required below.
        w.wait(3000 * kMs);
        ASSERT_GT(chip.sample_log().size(), 10u) << c.what;
        // Logged times are whole nanoseconds. The rounding at the two ends is shared out over all
        // periods, so 1 ns is ample.
        EXPECT_NEAR(mean_period_ns(chip), 1e9 / c.hz, 1.0) << c.what;
        EXPECT_DOUBLE_EQ(chip.output_rate_hz(), c.hz) << c.what;
    }
}

TEST(ModelSampling, SampleTimesDoNotDriftOverLongRuns) {
    Icm20649 chip;
    Wire w(chip);
    w.start_sampling();
    w.wait(20'000 * kMs);
    const auto& log = chip.sample_log();
    // 20 s at 562.5 Hz, less the start-up: every sample within 1 ns of its ideal time.
    const uint64_t first = log.front().t_ns;
    // The period is 1777777.78 ns. If each step were rounded to 1777778, the error would already
    // be about 221 ns at the second sample checked, i = 997.
    for (size_t i = 0; i < log.size(); i += 997) {
        const double ideal = static_cast<double>(first) + static_cast<double>(i) * 1e9 / 562.5;
        EXPECT_NEAR(static_cast<double>(log[i].t_ns), ideal, 1.0) << i;
    }
    // 20 s at 562.5 Hz is 11250 samples, and the start-up costs about 20 of them. The bound shows
    // that the loop above really covered a long run.
    EXPECT_GT(log.size(), 11000u);
}

TEST(ModelSampling, FirstSampleComesAfterTheStartUpOfTheSensorsThatAreOn) {
    // With the gyroscope on, alone or not, the start-up is 35 ms. Only the accelerometer by itself
    // (0x07) is ready after 20 ms.
    struct Case {
        uint8_t pwr_mgmt_2;
        uint64_t startup_ns;
    } cases[] = {{0x00, 35 * kMs}, {0x38, 35 * kMs}, {0x07, 20 * kMs}};
    for (const auto& c : cases) {
        Icm20649 chip;
        Wire w(chip);
        w.write(0, 0x07, c.pwr_mgmt_2);
        // Selecting the bank beforehand leaves the wake frame with just an address byte and a data
        // byte, so the moment of waking can be worked out.
        w.select_bank(0);
        const uint64_t t_wake = w.t + 50 + w.byte_ns();  // data byte of the next frame
        w.frame({0x06, 0x01});
        w.wait(200 * kMs);
        const double period = 1e9 / chip.output_rate_hz();
        ASSERT_FALSE(chip.sample_log().empty());
        const double first = static_cast<double>(chip.sample_log().front().t_ns - t_wake);
        // The first sample is due one full period after the start-up ends, not at its end.
        EXPECT_NEAR(first, static_cast<double>(c.startup_ns) + period, 1.0) << int(c.pwr_mgmt_2);
    }
}

TEST(ModelSampling, NoSamplesUnlessAwakeClockedAndEnabled) {
    // Each row breaks one condition and keeps the others: 0x41 is the usual 0x01 plus the sleep
    // bit, 0x07 changes the clock selection, and 0x3F turns off all six axes.
    struct Case {
        const char* what;
        uint8_t pwr_mgmt_1;
        uint8_t pwr_mgmt_2;
    } cases[] = {
        {"asleep", 0x41, 0x00},
        {"clock stopped", 0x07, 0x00},
        {"all sensors off", 0x01, 0x3F},
    };
    for (const auto& c : cases) {
        Icm20649 chip;
        Wire w(chip);
        w.write(0, 0x07, c.pwr_mgmt_2);
        w.write(0, 0x06, c.pwr_mgmt_1);
        w.wait(1000 * kMs);
        EXPECT_EQ(chip.counters().samples_produced, 0u) << c.what;
        EXPECT_EQ(chip.peek(0, 0x1A), 0x00) << c.what;
        // The same chip samples once it is woken with everything on.
        w.write(0, 0x07, 0x00);
        w.write(0, 0x06, 0x01);
        w.wait(100 * kMs);
        EXPECT_GT(chip.counters().samples_produced, 0u) << c.what;
    }
}

TEST(ModelSampling, GoingToSleepStopsSampling) {
    Icm20649 chip;
    Wire w(chip);
    w.start_sampling();
    w.wait(100 * kMs);
    w.write(0, 0x06, 0x41);
    // Read after the sleep write, so a sample that falls during the write itself still counts as
    // before the sleep.
    const auto n = chip.counters().samples_produced;
    // Without this, a chip that never sampled would pass the comparison below.
    ASSERT_GT(n, 0u);
    w.wait(1000 * kMs);
    EXPECT_EQ(chip.counters().samples_produced, n);
}

// ---- data registers and conversions ----------------------------------------

struct Counts {
    // Accelerometer X, Y, Z, then gyroscope X, Y, Z, then temperature: the same order as the
    // counts in the sample log.
    int16_t v[7];
};

Counts data_registers(Wire& w) {
    Counts c{};
    // Channel i has its high byte at 0x2D + 2i and its low byte at 0x2E + 2i, so temperature (i =
    // 6) is at 0x39 and 0x3A. The bytes are read one by one and a new sample may come in between,
    // so callers use a motion that stays constant.
    for (int i = 0; i < 7; ++i) c.v[i] = be16(w.read(0, static_cast<uint8_t>(0x2D + 2 * i)), w.read(0, static_cast<uint8_t>(0x2E + 2 * i)));
    return c;
}

TEST(ModelSampling, ConversionsFollowTheFullScale) {
    const Motion m{{0.5, -0.25, 1.0}, {100.0, -10.0, 1.0}, 30.0};
    // Sensitivities per full-scale setting: accelerometer counts per g,
    // gyroscope counts per degree per second.
    const double accel_per_g[4] = {8192, 4096, 2048, 1024};
    const double gyro_per_dps[4] = {65.5, 32.8, 16.4, 8.2};
    for (unsigned fs = 0; fs < 4; ++fs) {
        Icm20649 chip({}, fixed(m));
        Wire w(chip);
        w.start_sampling();
        // The full-scale setting goes in bits 1 and 2, and 0x09 keeps the filter as it was: fs = 3
        // writes 0x0F.
        w.write(2, 0x14, static_cast<uint8_t>(0x09 | fs << 1));
        w.write(2, 0x01, static_cast<uint8_t>(0x09 | fs << 1));
        w.wait(100 * kMs);
        const Counts c = data_registers(w);
        EXPECT_EQ(c.v[0], std::lround(0.5 * accel_per_g[fs])) << fs;
        EXPECT_EQ(c.v[1], std::lround(-0.25 * accel_per_g[fs])) << fs;
        EXPECT_EQ(c.v[2], std::lround(1.0 * accel_per_g[fs])) << fs;
        // 100 degrees per second gives 6550 counts at setting 0 and 820 at setting 3.
        EXPECT_EQ(c.v[3], std::lround(100.0 * gyro_per_dps[fs])) << fs;
        EXPECT_EQ(c.v[4], std::lround(-10.0 * gyro_per_dps[fs])) << fs;
        EXPECT_EQ(c.v[5], std::lround(1.0 * gyro_per_dps[fs])) << fs;
        EXPECT_EQ(c.v[6], 3005) << fs;  // (30 - 21) * 333.87 = 3004.83
        const auto& s = chip.sample_log().back();
        for (int i = 0; i < 7; ++i) EXPECT_EQ(s.counts[i], c.v[i]) << fs << " " << i;
        // The log keeps the motion as it was before scaling and rounding, so it must match exactly
        // at every full scale.
        EXPECT_EQ(s.truth, m);
    }
}

TEST(ModelSampling, ConversionsRoundToNearestAndSaturate) {
    // The first two rows lie on either side of a half count, and the third mirrors the second
    // below zero. The last two overflow 16 bits in each channel checked: 100 g would be 819200
    // counts, 1000 degrees per second 65500, and 200 degrees about 59763.
    struct Case {
        Motion m;
        int16_t accel_x, gyro_x, temp;
    } cases[] = {
        {{{1.00006, 0, 1}, {0.0076, 0, 0}, 21.0014}, 8192, 0, 0},        // 8192.49, 0.498, 0.467
        {{{1.00007, 0, 1}, {0.0077, 0, 0}, 21.0016}, 8193, 1, 1},        // 8192.57, 0.504, 0.534
        {{{-1.00007, 0, 1}, {-0.0077, 0, 0}, 20.9984}, -8193, -1, -1},
        {{{100.0, 0, 1}, {1000.0, 0, 0}, 200.0}, 32767, 32767, 32767},
        {{{-100.0, 0, 1}, {-1000.0, 0, 0}, -200.0}, -32768, -32768, -32768},
    };
    for (const auto& c : cases) {
        Icm20649 chip({}, fixed(c.m));
        Wire w(chip);
        w.start_sampling();
        w.wait(50 * kMs);
        const auto& s = chip.sample_log().back();
        EXPECT_EQ(s.counts[0], c.accel_x) << c.m.accel_g.x;
        EXPECT_EQ(s.counts[3], c.gyro_x) << c.m.gyro_dps.x;
        EXPECT_EQ(s.counts[6], c.temp) << c.m.temp_c;
    }
}

TEST(ModelSampling, DataRegistersAreBigEndian) {
    Icm20649 chip({}, fixed({{-1.0, 0, 0}, {}, 21.0}));
    Wire w(chip);
    w.start_sampling();
    w.wait(50 * kMs);
    EXPECT_EQ(w.read(0, 0x2D), 0xE0);  // -8192 = 0xE000
    EXPECT_EQ(w.read(0, 0x2E), 0x00);
}

TEST(ModelSampling, DisabledSensorsKeepTheirLastValue) {
    Icm20649 chip({}, fixed({{0.5, 0.5, 0.5}, {10, 10, 10}, 30.0}));
    Wire w(chip);
    w.write(0, 0x07, 0x24);  // accelerometer X and gyroscope X off
    w.write(0, 0x06, 0x09);  // awake, temperature off
    w.wait(100 * kMs);
    const Counts c = data_registers(w);
    // These channels were off before the chip woke, so the value they keep is the initial 0. Had X
    // been sampled, 0.5 g would read 4096.
    EXPECT_EQ(c.v[0], 0);
    EXPECT_NE(c.v[1], 0);
    EXPECT_NE(c.v[2], 0);
    EXPECT_EQ(c.v[3], 0);
    EXPECT_NE(c.v[4], 0);
    EXPECT_EQ(c.v[6], 0);
}

TEST(ModelSampling, EverySampleSetsStatusBitsThatClearWhenRead) {
    Icm20649 chip;
    Wire w(chip);
    w.start_sampling();
    w.wait(50 * kMs);  // interrupt enables all 0: the status still shows
    struct {
        uint8_t address, set;
    } status[] = {{0x1A, 0x01}, {0x74, 0x0F}};
    for (const auto& s : status) {
        EXPECT_EQ(w.read(0, s.address), s.set) << std::hex << int(s.address);
        // The second read must follow at once: another sample in between would set the bits again.
        EXPECT_EQ(w.read(0, s.address), 0x00) << std::hex << int(s.address);
    }
    // 2 ms is longer than the 1.78 ms period, so a sample is certain to fall within it.
    w.wait(2 * kMs);  // one more sample
    for (const auto& s : status) EXPECT_EQ(w.read(0, s.address), s.set) << std::hex << int(s.address);
}

TEST(ModelSampling, RateChangeWhileSamplingTakesEffect) {
    Icm20649 chip;
    Wire w(chip);
    w.start_sampling();
    w.wait(100 * kMs);
    w.write(2, 0x00, 4);  // 225 Hz
    const auto n = chip.counters().samples_produced;
    w.wait(1000 * kMs);
    // The phase of the window can add or drop one sample. At the old rate the count would be about
    // 562.
    EXPECT_NEAR(static_cast<double>(chip.counters().samples_produced - n), 225.0, 1.0);
}

}  // namespace
}  // namespace kx::sim::test
