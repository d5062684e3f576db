// The FIFO: what goes in, in which order, how it fills, overflows, resets and
// drains through FIFO_R_W.
#include <gtest/gtest.h>

#include <cmath>

#include "wire.h"

namespace kx::sim::test {
namespace {

// A motion that differs from sample to sample, so a packet names its sample.
std::shared_ptr<const Scenario> varying() {
    return std::shared_ptr<const Scenario>(make_scenario("rotate-x", 7));
}

// The bytes the log says these FIFO entries hold, with all seven values routed.
std::vector<uint8_t> logged_bytes(const Icm20649& chip, const std::vector<FifoEntry>& entries) {
    // Rebuilds the expected FIFO bytes from the sample log. An entry is a slice of a 14-byte
    // packet, given by first_byte and bytes, because the first or last sample held may be cut. It
    // suits only tests that route all seven values, since the offsets assume the full packet.
    std::vector<uint8_t> out;
    for (const FifoEntry& e : entries) {
        const SampleRecord* rec = nullptr;
        for (const auto& s : chip.sample_log()) {
            if (s.index == e.sample_index) rec = &s;
        }
        if (!rec) {
            // ASSERT macros need a function returning void, so the helper records a failure and
            // returns the bytes gathered so far.
            ADD_FAILURE() << "sample " << e.sample_index << " not in the log";
            return out;
        }
        uint8_t packet[14];
        for (int i = 0; i < 7; ++i) {
            // Values go out high byte first. The cast to uint16_t keeps the bit pattern of a
            // negative count: -2 becomes 0xFFFE and is stored as 0xFF, 0xFE.
            packet[2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(rec->counts[i]) >> 8);
            packet[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(rec->counts[i]) & 0xFF);
        }
        out.insert(out.end(), packet + e.first_byte, packet + e.first_byte + e.bytes);
    }
    return out;
}

// Combines the high and low count registers, read in two separate accesses. A reading of 0x01 and
// 0x23 gives 0x123, or 291 bytes. The result is exact only if no sample changes the FIFO between
// the two reads.
uint16_t count_registers(Wire& w) {
    const uint8_t h = w.read(0, 0x70);
    return static_cast<uint16_t>(h << 8 | w.read(0, 0x71));
}

// In snapshot mode a full FIFO refuses new data. With 14 bytes per sample, 292 samples take 4088
// of the 4096 bytes. The parameter decides whether the next sample fills the last 8 bytes or is
// dropped whole.
TEST(ModelFifo, SnapshotFillsToTheBrimThenReportsOverflowOnEverySample) {
    struct Case {
        bool partial;
        size_t count;
        uint64_t whole, cut;
    } cases[] = {{true, 4096, 292, 1}, {false, 4088, 292, 0}};
    for (const auto& c : cases) {
        Icm20649Params p;
        p.fifo_partial_last_sample = c.partial;
        Icm20649 chip(p, varying());
        Wire w(chip);
        w.start_sampling();
        w.start_fifo(true);
        w.wait(1000 * kMs);
        EXPECT_EQ(chip.fifo_count(), c.count);
        EXPECT_EQ(count_registers(w), c.count);
        EXPECT_EQ(chip.counters().fifo_whole, c.whole);
        EXPECT_EQ(chip.counters().fifo_partial, c.cut);
        // A sample ends up stored whole, cut or dropped, so the three counters must add up to the
        // number produced.
        EXPECT_EQ(chip.counters().fifo_dropped, chip.counters().samples_produced - c.whole - c.cut);

        // Reading this status register clears it, so the second read gives 0 until another sample
        // meets the full FIFO.
        EXPECT_EQ(w.read(0, 0x1B), 0x01);
        EXPECT_EQ(w.read(0, 0x1B), 0x00);
        w.wait(2 * kMs);  // a later sample finds the FIFO full again
        EXPECT_EQ(w.read(0, 0x1B), 0x01);
    }
}

TEST(ModelFifo, DrainedSnapshotHoldsTheFirstSamplesInOrder) {
    Icm20649 chip({}, varying());
    Wire w(chip);
    w.start_sampling();
    w.start_fifo(true);
    w.wait(1000 * kMs);
    w.write(0, 0x06, 0x41);  // stop sampling so the drain sees a still FIFO

    const auto held = chip.fifo_contents();
    // 292 whole samples and the cut one, whose first 8 bytes are the three accelerometer values
    // and the first gyro value.
    ASSERT_EQ(held.size(), 293u);
    const auto& first = chip.sample_log().front();
    // The log and the FIFO begin with the same sample because the FIFO is switched on before the
    // chip has finished starting up. Consecutive indices show that no sample was skipped.
    for (size_t k = 0; k < held.size(); ++k) EXPECT_EQ(held[k].sample_index, first.index + k) << k;
    EXPECT_EQ(held.back().bytes, 8);

    const auto bytes = w.burst(0, 0x72, 4096);
    EXPECT_EQ(bytes, logged_bytes(chip, held));
    EXPECT_EQ(chip.fifo_count(), 0u);

    // The read log has one record for each FIFO entry, not for each byte. fifo_byte is the
    // position at which the entry began in the drained stream, so the last record has 14 * 292 =
    // 4088. Taking the log also empties it.
    const auto reads = chip.take_fifo_reads();
    ASSERT_EQ(reads.size(), 293u);
    for (size_t k = 0; k < reads.size(); ++k) {
        EXPECT_EQ(reads[k].entry.sample_index, held[k].sample_index);
        EXPECT_EQ(reads[k].fifo_byte, 14 * k);
    }
    EXPECT_TRUE(chip.take_fifo_reads().empty());
}

// In stream mode new data pushes out the oldest bytes, so the newest sample is whole and the cut
// one is at the front. Of the 4096 bytes, 292 packets fill 4088, which leaves the last 8 bytes of
// an older packet.
TEST(ModelFifo, StreamKeepsTheNewestBytes) {
    Icm20649 chip({}, varying());
    Wire w(chip);
    w.start_sampling();
    w.start_fifo(false);
    w.wait(1000 * kMs);
    w.write(0, 0x06, 0x41);

    EXPECT_EQ(chip.fifo_count(), 4096u);
    EXPECT_GT(chip.counters().fifo_bytes_overwritten, 0u);
    EXPECT_EQ(w.read(0, 0x1B), 0x01);
    const auto held = chip.fifo_contents();
    EXPECT_EQ(held.back().sample_index, chip.sample_log().back().index);
    EXPECT_EQ(held.back().bytes, 14);
    EXPECT_EQ(w.burst(0, 0x72, 4096), logged_bytes(chip, held));
}

TEST(ModelFifo, ContentFollowsTheRouting) {
    const Motion m{{0.125, 0.25, 0.375}, {1.0, 2.0, 3.0}, 22.0};
    const int16_t ax = 1024, ay = 2048, az = 3072;  // counts at 8192 per g
    const auto gx = static_cast<int16_t>(std::lround(1.0 * 65.5));
    const auto gy = static_cast<int16_t>(std::lround(2.0 * 65.5));
    const auto gz = static_cast<int16_t>(std::lround(3.0 * 65.5));
    const auto tc = static_cast<int16_t>(std::lround(1.0 * 333.87));
    // Bit 4 routes all three accelerometer axes, bits 1 to 3 route one gyro axis each, and bit 0
    // routes the temperature. The packet order is fixed: temperature comes last even though it has
    // the lowest bit.
    struct Case {
        uint8_t fifo_en_2;
        std::vector<int16_t> values;
    } cases[] = {
        {0x10, {ax, ay, az}},
        {0x0E, {gx, gy, gz}},
        {0x02, {gx}},
        {0x04, {gy}},
        {0x08, {gz}},
        {0x01, {tc}},
        {0x11, {ax, ay, az, tc}},
        {0x1F, {ax, ay, az, gx, gy, gz, tc}},
    };
    for (const auto& c : cases) {
        Icm20649 chip({}, fixed(m));
        Wire w(chip);
        // Routing and FIFO enable are written while the chip is still asleep, which the default
        // parameters allow. Both must be in place before the first sample, since just one is
        // awaited.
        w.write(0, 0x67, c.fifo_en_2);
        w.write(0, 0x03, 0x40);
        w.start_sampling();
        w.wait(37 * kMs);  // start-up and exactly one sample
        w.write(0, 0x06, 0x41);
        ASSERT_EQ(chip.counters().samples_produced, 1u);
        std::vector<uint8_t> expected;
        for (int16_t v : c.values) {
            expected.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
            expected.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) & 0xFF));
        }
        EXPECT_EQ(chip.fifo_count(), expected.size()) << std::hex << int(c.fifo_en_2);
        EXPECT_EQ(w.burst(0, 0x72, expected.size()), expected) << std::hex << int(c.fifo_en_2);
    }
}

TEST(ModelFifo, ResetHoldsItEmptyUntilReleased) {
    Icm20649 chip;
    Wire w(chip);
    w.start_sampling();
    w.start_fifo(true);
    w.wait(100 * kMs);
    ASSERT_GT(chip.fifo_count(), 0u);
    // The reset is a level, not a pulse: the FIFO stays empty until 0x00 is written to the same
    // register.
    w.write(0, 0x68, 0x1F);
    EXPECT_EQ(chip.fifo_count(), 0u);
    const auto produced = chip.counters().samples_produced;
    w.wait(100 * kMs);
    EXPECT_EQ(chip.fifo_count(), 0u);
    EXPECT_EQ(count_registers(w), 0u);
    // Samples that arrive during the hold count as dropped. The equality also relies on there
    // being no earlier drops, which holds because the first 100 ms do not fill the FIFO.
    EXPECT_EQ(chip.counters().fifo_dropped, chip.counters().samples_produced - produced);
    w.write(0, 0x68, 0x00);
    const uint64_t released = w.t;
    w.wait(10 * kMs);
    ASSERT_GT(chip.fifo_count(), 0u);
    EXPECT_GT(chip.fifo_contents().front().t_ns, released);
}

TEST(ModelFifo, NotFedWhileUserCtrlFifoBitIsClear) {
    Icm20649 chip;
    Wire w(chip);
    w.start_sampling();
    w.write(0, 0x67, 0x1F);
    w.wait(100 * kMs);
    EXPECT_GT(chip.counters().samples_produced, 0u);
    EXPECT_EQ(chip.fifo_count(), 0u);
    // With the enable bit clear, samples are not offered to the FIFO at all, so unlike samples
    // during a FIFO reset they do not count as dropped.
    EXPECT_EQ(chip.counters().fifo_dropped, 0u);
}

TEST(ModelFifo, BurstReadsPopAndAnEmptyFifoReadsTheEmptyValue) {
    for (uint8_t empty : {0xFF, 0x00}) {
        Icm20649Params p;
        p.empty_fifo_read = empty;
        Icm20649 chip(p);
        Wire w(chip);
        std::vector<uint8_t> loaded;
        for (uint8_t i = 0; i < 20; ++i) loaded.push_back(static_cast<uint8_t>(0x30 + i));
        ASSERT_EQ(chip.poke_fifo(loaded), 20u);
        EXPECT_EQ(count_registers(w), 20u);
        EXPECT_EQ(w.burst(0, 0x72, 6), std::vector<uint8_t>(loaded.begin(), loaded.begin() + 6));
        EXPECT_EQ(count_registers(w), 14u);
        // Only 14 bytes are left for a burst of 19, so the last 5 are empty reads. The resize
        // below pads the expected bytes in the same way.
        auto rest = w.burst(0, 0x72, 19);
        std::vector<uint8_t> expected(loaded.begin() + 6, loaded.end());
        expected.resize(19, empty);
        EXPECT_EQ(rest, expected);
        EXPECT_EQ(chip.counters().fifo_empty_reads, 5u);
    }
}

TEST(ModelFifo, CountRegistersHoldThirteenBits) {
    Icm20649 chip;
    Wire w(chip);
    std::vector<uint8_t> bytes(0x123, 0xAA);
    chip.poke_fifo(bytes);
    EXPECT_EQ(w.read(0, 0x70), 0x01);
    EXPECT_EQ(w.read(0, 0x71), 0x23);
    // With 291 bytes already held, 3805 of the 8000 fit. The full count of 4096 is 0x1000, which
    // needs bit 12 and so reads as 0x10 in the high register.
    chip.poke_fifo(std::vector<uint8_t>(8000, 0x55));  // takes what fits
    EXPECT_EQ(w.read(0, 0x70), 0x10);
    EXPECT_EQ(w.read(0, 0x71), 0x00);
}

// Separate overflow bits appear only when FIFO_CFG bit 0 is set and the parameter allows them. The
// status then repeats the routed bits, such as 0x11 for accelerometer and temperature; otherwise
// bit 0 alone is set.
TEST(ModelFifo, OverflowBitsDependOnFifoCfg) {
    struct Case {
        uint8_t fifo_cfg;
        bool per_sensor;
        uint8_t fifo_en_2;
        uint8_t overflow;
    } cases[] = {
        {0x00, true, 0x1F, 0x01},
        {0x01, true, 0x1F, 0x1F},
        {0x01, true, 0x11, 0x11},
        {0x01, false, 0x1F, 0x01},
    };
    for (const auto& c : cases) {
        Icm20649Params p;
        p.fifo_cfg_per_sensor_overflow = c.per_sensor;
        Icm20649 chip(p);
        Wire w(chip);
        w.write(0, 0x76, c.fifo_cfg);
        w.start_sampling();
        w.start_fifo(true);
        // Replaces the routing that start_fifo set up, so it has to come after that call. With
        // 0x11 a packet is 8 bytes, and the FIFO takes 512 samples to fill instead of 293.
        w.write(0, 0x67, c.fifo_en_2);
        w.wait(2000 * kMs);
        EXPECT_EQ(w.read(0, 0x1B), c.overflow) << int(c.fifo_cfg) << " " << int(c.fifo_en_2);
    }
}

TEST(ModelFifo, WhetherAFifoResetClearsTheOverflowBitIsAParameter) {
    for (bool clears : {false, true}) {
        Icm20649Params p;
        p.fifo_reset_clears_overflow = clears;
        Icm20649 chip(p);
        Wire w(chip);
        w.start_sampling();
        w.start_fifo(true);
        w.wait(1000 * kMs);
        // The overflow status has not been read before this point, because a read would clear it
        // and hide the effect of the reset.
        w.write(0, 0x68, 0x1F);
        EXPECT_EQ(w.read(0, 0x1B), clears ? 0x00 : 0x01) << clears;
    }
}

}  // namespace
}  // namespace kx::sim::test
