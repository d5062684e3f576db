// The firmware image on the virtual board, against a broken sensor and over a
// long run: short versions of the reliability figures that `make bench`
// prints at full length.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "Korvex_ICM20649.h"
#include "firmware_run.h"
#include "icm20649_registers.h"
#include "reliability.h"
#include "timing_corners.h"

namespace kx::bench {
namespace {

constexpr uint64_t kSecond = 1'000'000'000;

const kx::board::ElfImage& firmware() {
    static const kx::board::ElfImage image = kx::board::ElfImage::load(KX_FIRMWARE_ELF);
    return image;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += "\n  " + l;
    return out;
}

// The identity a working chip answers with, from the sensor model's own map.
uint8_t chip_identity() { return kx::sim::Icm20649{}.peek(0, kx::sim::icm20649::reg::WHO_AM_I); }

struct FaultCase {
    const char* name;
    bool identity_answered;  // the chip answers WHO_AM_I (else MISO's stuck level shows)
    uint8_t stuck_level;
    ICM20649_Reset_Status reset;  // what the reset bit read back
    uint64_t resets_taken;        // what the sensor itself went through
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class SensorFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SensorFaultTest, BootsToPollingAndTheRecordShowsWhatHappened) {
    const FaultCase& c = GetParam();
    const auto faults = sensor_faults();
    const auto it = std::find_if(faults.begin(), faults.end(), [&](const SensorFault& f) { return f.name == c.name; });
    ASSERT_NE(it, faults.end());

    // Past the bounded boot, long enough to see the loop keep polling.
    const SensorFaultResult res = run_sensor_fault(firmware(), *it, kBootToPollingBoundNs + kSecond / 2);
    EXPECT_TRUE(res.survived) << c.name << ":" << joined(res.problems);
    EXPECT_LE(res.first_poll_ns, kBootToPollingBoundNs);
    EXPECT_EQ(res.who_am_i, c.identity_answered ? chip_identity() : c.stuck_level);
    EXPECT_EQ(res.reset, static_cast<unsigned>(c.reset));
    EXPECT_EQ(res.resets_taken, c.resets_taken);
}

// The record's RESET can only say what the reset bit read back: MISO high
// reads it set for ever (FAILED); MISO low reads it clear at once, and a chip
// that drops writes never starts the reset and reads it clear, so both read
// DONE though no sensor reset; a reset that never finishes keeps the bit set.
INSTANTIATE_TEST_SUITE_P(Board, SensorFaultTest,
                         ::testing::Values(FaultCase{"absent-miso-high", false, 0xFF, FAILED, 0},
                                           FaultCase{"absent-miso-low", false, 0x00, DONE, 0},
                                           FaultCase{"reset-never-finishes", true, 0, FAILED, 1},
                                           FaultCase{"ignore-writes", true, 0, DONE, 0}),
                         [](const ::testing::TestParamInfo<FaultCase>& p) {
                             std::string n = p.param.name;
                             for (char& ch : n) ch = ch == '-' ? '_' : ch;
                             return n;
                         });

// Every timing corner of the start-up, judged as the bench judges it.
}  // namespace
// Beside the type, where gtest looks for it.
void PrintTo(const TimingCorner& c, std::ostream* os) { *os << c.parameter << " " << c.value_ms << " ms"; }
namespace {

class TimingCornerTest : public ::testing::TestWithParam<TimingCorner> {};

TEST_P(TimingCornerTest, EndsAsExpected) {
    const TimingCorner& c = GetParam();
    const CornerResult res = run_timing_corner(firmware(), c, kCornerRunNs);
    EXPECT_TRUE(res.passed) << c.parameter << " " << c.value_ms << " ms, expected " << outcome_name(c.expected) << ":"
                            << joined(res.problems);
}

INSTANTIATE_TEST_SUITE_P(Board, TimingCornerTest, ::testing::ValuesIn(timing_corners()),
                         [](const ::testing::TestParamInfo<TimingCorner>& p) {
                             char ms[32];
                             (void)std::snprintf(ms, sizeof ms, "%g", p.param.value_ms);
                             std::string n = std::string(p.param.parameter + 2) + "_" + ms + "ms";
                             for (char& ch : n) ch = (ch == '-' || ch == '.') ? '_' : ch;
                             return n;
                         });

// A virtual minute; `make bench` runs ten.
TEST(LongRun, EveryBatchMatchesTheBytesSentAndTheReservationsHold) {
    const LongRunResult res = run_long(firmware(), "vibration", 1, 60 * kSecond);
    EXPECT_TRUE(res.passed()) << joined(res.problems);
    // About one batch every 0.54 s once the sensor runs.
    EXPECT_GE(res.batches_checked, 100u);
    EXPECT_EQ(res.mismatches, 0u);
    // Each batch converts 292 packets of 7 values and 4 values of the partial one.
    EXPECT_EQ(res.values_checked, uint64_t{res.batches_checked} * (292 * 7 + 4));
    // The burst borrows two 4097-byte blocks at once; the painting sees them.
    EXPECT_GE(res.heap_peak, 2u * 4097u);
    EXPECT_LT(res.heap_peak, res.heap_size);
    EXPECT_GT(res.stack_peak, 0u);
    EXPECT_LT(res.stack_peak, res.stack_size);
}

// The batch check catches a single wrong value: flip one byte of FIFO_DATA
// after the burst, before the firmware converts it.
TEST(LongRun, BatchCheckCatchesOneWrongValue) {
    FirmwareRun run(firmware(), RunOptions{});
    const auto partition = firmware().find("KX_ICM20649_FIFO_Data_Partition_ACCEL_GYRO_XYZ_TEMP");
    const auto record = firmware().find("ICM20649_Module");
    ASSERT_TRUE(partition && record);
    const uint32_t byte = record->address + offsetof(Korvex_ICM20649, FIFO_DATA) + 14 * 5 + 7;  // gyro X of packet 5
    run.board().add_code_probe(partition->address, [&](uint32_t) {
        uint8_t v = 0;
        ASSERT_TRUE(run.board().read_memory(byte, &v, 1));
        v ^= 0x40;
        ASSERT_TRUE(run.board().write_memory(byte, &v, 1));
    });
    run.run_until_ns(2 * kSecond);
    ASSERT_GE(run.batches().size(), 2u);
    for (const BatchTrace& b : run.batches()) {
        EXPECT_TRUE(b.checked);
        EXPECT_EQ(b.mismatches, 1u) << "batch " << b.number;
        EXPECT_EQ(b.whole_packets, 291u) << "batch " << b.number;
    }
}

}  // namespace
}  // namespace kx::bench
