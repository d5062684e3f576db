// The driver against the sensor model: the soft reset's wait, the start-up
// and configuration sequences, and FIFO batches taken in virtual time and
// checked against the samples the model produced.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver_test_support.h"
#include "icm20649_model.h"
#include "scenario.h"

namespace kx::test {
namespace {

using kx::sim::Icm20649;
using kx::sim::Icm20649Faults;
using kx::sim::Icm20649Params;

class WithModel : public BoardTest {
protected:
    // The sensor has been powered since long before the first transfer (these
    // tests are about the driver's sequences; a cold start has a test of its
    // own): its start-up time is taken as over.
    void start(Icm20649Params params = {}, Icm20649Faults faults = {},
               std::shared_ptr<const kx::sim::Scenario> scenario = nullptr) {
        params.register_startup_ns = 0;
        model = std::make_unique<Icm20649>(params, std::move(scenario), faults);
        attach(model.get());
        mark();
    }
    void TearDown() override {
        BoardTest::TearDown();
        model.reset();
    }
    size_t passes() const {
        size_t n = 0;
        for (uint32_t d : delays()) n += d == 50;
        return n;
    }
    size_t reset_writes() const {
        size_t n = 0;
        for (const auto& f : register_frames()) {
            n += f.mosi.size() == 2 && f.mosi[0] == 0x06 && (f.mosi[1] & 0x80);
        }
        return n;
    }
    std::unique_ptr<Icm20649> model;
};

struct ResetCase {
    const char* name;
    uint64_t reset_ns;
    Icm20649Faults faults;
    std::optional<uint32_t> failed_transfer;
    size_t passes;
    ICM20649_Reset_Status result;
};

TEST_F(WithModel, SoftResetIssuesTheResetEachPassUntilItReadsDoneOrGivesUp) {
    Icm20649Faults never;
    never.reset_never_finishes = true;
    Icm20649Faults absent_high;
    absent_high.absent_miso = 0xFF;
    Icm20649Faults absent_low;
    absent_low.absent_miso = 0x00;
    const ResetCase cases[] = {
        {"done at the first read", 10'000'000, {}, std::nullopt, 1, DONE},
        {"done at the second read", 70'000'000, {}, std::nullopt, 2, DONE},
        {"never finishes", 10'000'000, never, std::nullopt, KX_ICM20649_SOFT_RESET_PASSES, FAILED},
        {"absent, data line high", 10'000'000, absent_high, std::nullopt,
         KX_ICM20649_SOFT_RESET_PASSES, FAILED},
        {"absent, data line low", 10'000'000, absent_low, std::nullopt, 1, DONE},
        // The read-back of the first pass fails: that pass is not taken for a
        // finished reset, and the second pass resets again and reads it done.
        {"read fails", 10'000'000, {}, 6u, 2, DONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        board().reset();
        board().bring_up_spi();
        Icm20649Params params;
        params.soft_reset_ns = c.reset_ns;
        start(params, c.faults);
        if (c.failed_transfer) fail_transfer(*c.failed_transfer);
        record->RESET = static_cast<ICM20649_Reset_Status>(0xC3);
        KX_ICM20649_Soft_Reset(record.get());
        EXPECT_EQ(passes(), c.passes);
        EXPECT_EQ(delays().size(), c.passes);
        EXPECT_EQ(record->RESET, c.result);
        if (!c.faults.absent_miso) {
            EXPECT_EQ(reset_writes(), c.passes);
        }
    }
}

// The record of the start-up state, written out from the state table.
Korvex_ICM20649 after_initialize() {
    Korvex_ICM20649 r{};
    r.WHO_AM_I = 0xE1;
    r.RESET = DONE;
    r.INTERFACE = IS_SPI;
    r.IS_ICM20649_SLEEP = ICM20649_AWAKE;
    r.CLOCK_SOURCE = AUTO_SELECT;
    r.DMP = Disable;
    r.TEMPERATURE = Enable;
    r.TEMP_DLPF = ICM20649_TEMP_DLPF_218;
    r.GYRO = SENSOR_ENABLE;
    r.ACCEL = SENSOR_ENABLE;
    r.GYRO_POWER_MODE = ICM20649_LOW_NOISE;
    r.ACCEL_POWER_MODE = ICM20649_LOW_NOISE;
    r.GYRO_FCHOICEB = ENABLE_DLPF_FCHOICEB_1;
    r.ACCEL_FCHOICEB = ENABLE_DLPF_FCHOICEB_1;
    r.GYRO_DLPF = ICM20649_GYRO_DLPF_152;
    r.ACCEL_DLPF = ICM20649_ACCEL_DLPF_246;
    r.INT1_PIN_LEVEL = ACTIVE_LOW;
    r.INT2_PIN_LEVEL = ACTIVE_LOW;
    r.INT1_PIN_TYPE = OPEN_DRAIN;
    r.INT2_PIN_TYPE = OPEN_DRAIN;
    r.INT1_PIN_LATCH = HELD_STATUS_CLEAR;
    r.INT2_PIN_LATCH = HELD_STATUS_CLEAR;
    r.FIFO = FIFO_DISABLE;
    r.FIFO_PACKET_QTY = 292;
    r.INTERFACE_ACCESS_FIFO = Disable;
    r.TEMP_TO_FIFO = Disable;
    r.GYRO_TO_FIFO = Disable;
    r.ACCEL_TO_FIFO = Disable;
    return r;
}

Korvex_ICM20649 after_configuration() {
    Korvex_ICM20649 r = after_initialize();
    r.GYRO_FULL_SCALE = FS_1000_DPS;
    r.GYRO_SCALE_FACTOR = SCALE_FACTOR_32p8_LSB_DPS;
    r.PRECISE_GYRO_SF = 32.8f;
    r.ACCEL_FULL_SCALE = FULL_SCALE_4g;
    r.ACCEL_SCALE_FACTOR = SCALE_FACTOR_8192_LSB_g;
    r.GYRO_SAMPLE_RATE = 500;
    r.ACCEL_SAMPLE_RATE = 500;
    r.GYRO_SAMPLE_DEVIDE = 1;
    r.ACCEL_SAMPLE_DEVIDE = 1;
    r.FIFO = FIFO_ENABLE;
    r.INTERFACE_ACCESS_FIFO = Enable;
    r.TEMP_TO_FIFO = Enable;
    r.GYRO_TO_FIFO = Enable;
    r.ACCEL_TO_FIFO = Enable;
    r.FIFO_MODE = STOP_ON_FULL_FIFO_SNAPSHOT;
    r.INTERRUPT = Disable;
    return r;
}

struct RegisterState {
    uint8_t bank, address, mask, value;
};

void expect_registers(const Icm20649& model, const std::vector<RegisterState>& expected) {
    for (const auto& e : expected) {
        EXPECT_EQ(hex({uint8_t(model.peek(e.bank, e.address) & e.mask)}), hex({e.value}))
            << "bank " << int(e.bank) << " register " << hex({e.address});
    }
}

// Status fields the sequences read on the way (DATA_STATUS and the like) are
// not part of the settings; the sequences must not touch them either.
TEST_F(WithModel, InitializeLeavesTheStartUpRecordAndChip) {
    start();
    KX_ICM20649_initialize(record.get());
    EXPECT_EQ(changed_fields(after_initialize(), *record), std::vector<std::string>{});
    EXPECT_EQ(delays(), (std::vector<uint32_t>{3, 50, 1, 5, 1}));
    for (uint8_t bank : banks_selected()) EXPECT_TRUE(bank == 0 || bank == 2) << int(bank);
    expect_registers(*model, {
                                 {0, 0x03, 0xD0, 0x10},  // DMP off, FIFO off, SPI only
                                 {0, 0x05, 0x30, 0x00},  // both low-noise
                                 {0, 0x06, 0xEF, 0x01},  // awake, temperature on, auto clock
                                 {0, 0x07, 0x3F, 0x00},  // all axes on
                                 {0, 0x0F, 0xE0, 0xE0},
                                 {0, 0x11, 0xE0, 0xE0},
                                 {0, 0x54, 0x01, 0x01},
                                 {0, 0x67, 0x1F, 0x00},
                                 {0, 0x68, 0x1F, 0x00},
                                 {2, 0x01, 0x39, 0x09},  // filter 1 in use
                                 {2, 0x14, 0x39, 0x09},
                                 {2, 0x53, 0x07, 0x01},
                             });
}

// Powered up together with the microcontroller, the sensor answers only after
// its register start-up time (11 ms assumed), while the start-up sequence
// reads it 3 ms in: the identity reads what the undriven line floats to, and
// the first reset is lost on a chip that is not listening, yet reads back as
// done once the chip answers. The rest of the set-up lands.
// From power-on the start-up reads the identity until the sensor answers
// (its register start-up time, at most 100 ms), so that the soft reset
// reaches a sensor that listens. A sensor slower than that bound is read as
// the floating line and its first reset is lost; the sequence still goes on.
TEST_F(WithModel, InitializeOnAColdSensorWaitsForItToAnswerWithinTheBound) {
    constexpr uint64_t kMs = 1'000'000;
    struct ColdCase {
        uint64_t startup_ms;
        uint8_t who_am_i;
        uint64_t resets_taken;
        uint64_t last_identity_read_ms;  // when the last WHO_AM_I read began, to the millisecond
    };
    const ColdCase cases[] = {
        {0, 0xE1, 1, 3},      // at once, after the 3 ms wait
        {11, 0xE1, 1, 11},    // read every millisecond until it answers
        {100, 0xE1, 1, 100},  // it answers at the bound itself
        {200, 0xFF, 0, 100},  // beyond the bound: the floating line, the reset written too early
    };
    for (const ColdCase& c : cases) {
        SCOPED_TRACE(c.startup_ms);
        board().reset();
        board().bring_up_spi();
        Icm20649Params params;
        params.register_startup_ns = c.startup_ms * kMs;
        model = std::make_unique<Icm20649>(params);
        attach(model.get());
        mark();
        KX_ICM20649_initialize(record.get());
        std::vector<uint64_t> identity_reads;
        for (const auto& f : register_frames())
            if (f.mosi.size() == 2 && f.mosi[0] == 0x80) identity_reads.push_back(f.start_ns);
        ASSERT_FALSE(identity_reads.empty());
        for (size_t i = 1; i < identity_reads.size(); ++i) {
            ASSERT_GE(identity_reads[i] - identity_reads[i - 1], kMs) << "reads closer than a millisecond";
            ASSERT_LT(identity_reads[i] - identity_reads[i - 1], 2 * kMs) << "reads further apart than needed";
        }
        EXPECT_EQ(identity_reads.back() / kMs, c.last_identity_read_ms);
        EXPECT_EQ(record->WHO_AM_I, c.who_am_i);
        EXPECT_EQ(record->RESET, DONE);
        EXPECT_EQ(model->counters().resets_started, c.resets_taken);
        if (c.who_am_i == 0xE1) {
            EXPECT_EQ(changed_fields(after_initialize(), *record), std::vector<std::string>{});
            EXPECT_EQ(model->counters().resets_completed, 1u);
        }
        expect_registers(*model, {
                                     {0, 0x06, 0xEF, 0x01},  // awake, temperature on, auto clock
                                     {2, 0x01, 0x39, 0x09},
                                 });
    }
}

TEST_F(WithModel, ConfigurationWithFifoLeavesTheRunningRecordAndChip) {
    start();
    KX_ICM20649_initialize(record.get());
    mark();
    KX_ICM20649_Configuration(record.get(), FIFO_ENABLE);
    EXPECT_EQ(changed_fields(after_configuration(), *record), std::vector<std::string>{});
    EXPECT_EQ(delays(), (std::vector<uint32_t>{5, 1, 20}));
    expect_registers(*model, {
                                 {2, 0x00, 0xFF, 0x01},
                                 {2, 0x10, 0xFF, 0x00},
                                 {2, 0x11, 0xFF, 0x01},
                                 {2, 0x01, 0x3F, 0x0B},  // filter 1 in use, ±1000 °/s
                                 {2, 0x14, 0x3F, 0x09},  // filter 1 in use, ±4 g
                                 {0, 0x03, 0x40, 0x40},
                                 {0, 0x69, 0x1F, 0x1F},
                                 {0, 0x67, 0x1F, 0x1F},
                                 {0, 0x76, 0x01, 0x00},
                                 {0, 0x68, 0x1F, 0x00},
                             });
    EXPECT_DOUBLE_EQ(model->output_rate_hz(), 562.5);
}

TEST_F(WithModel, InitializeCarriesOnWhenTheResetNeverFinishes) {
    Icm20649Faults never;
    never.reset_never_finishes = true;
    start({}, never);
    KX_ICM20649_initialize(record.get());
    Korvex_ICM20649 expected = after_initialize();
    expected.RESET = FAILED;
    EXPECT_EQ(changed_fields(expected, *record), std::vector<std::string>{});
    EXPECT_EQ(passes(), KX_ICM20649_SOFT_RESET_PASSES);
}

// Every sample of a batch, as the model produced it.
struct BatchTruth {
    std::vector<kx::sim::SampleRecord> samples;  // in FIFO order, 293 of them
    std::vector<uint16_t> bytes;                 // bytes of each in the batch
    uint64_t read_t_ns = 0;
};

BatchTruth take_batch(Icm20649& model) {
    BatchTruth b;
    const auto& log = model.sample_log();
    for (const auto& read : model.take_fifo_reads()) {
        const uint64_t index = read.entry.sample_index;
        const auto& s = log.at(static_cast<size_t>(index - log.front().index));
        EXPECT_EQ(s.index, index);
        b.samples.push_back(s);
        b.bytes.push_back(read.entry.bytes);
        b.read_t_ns = read.read_t_ns;
    }
    return b;
}

void expect_batch(const Korvex_ICM20649& r, const BatchTruth& b) {
    ASSERT_EQ(b.samples.size(), KX_ICM20649_FIFO_SAMPLES);
    for (size_t i = 0; i < b.samples.size(); ++i) {
        ASSERT_EQ(b.bytes[i], i < KX_ICM20649_FIFO_PACKETS ? 14 : 8) << i;
    }
    // 562.5 samples per second, one after the other.
    for (size_t i = 1; i < b.samples.size(); ++i) {
        EXPECT_EQ(b.samples[i].index, b.samples[i - 1].index + 1);
        const double dt = double(b.samples[i].t_ns - b.samples[i - 1].t_ns);
        EXPECT_NEAR(dt, 1e9 / 562.5, 1.0) << i;
    }
    const float* channels[] = {r.VALID_FIFO_ACCEL_X, r.VALID_FIFO_ACCEL_Y, r.VALID_FIFO_ACCEL_Z,
                               r.VALID_FIFO_GYRO_X,  r.VALID_FIFO_GYRO_Y,  r.VALID_FIFO_GYRO_Z,
                               r.VALID_FIFO_TEMP};
    size_t failures = 0;
    for (size_t i = 0; i < b.samples.size(); ++i) {
        const auto& s = b.samples[i];
        const double measured[7] = {s.measured.accel_g.x,  s.measured.accel_g.y,
                                    s.measured.accel_g.z,  s.measured.gyro_dps.x,
                                    s.measured.gyro_dps.y, s.measured.gyro_dps.z,
                                    s.measured.temp_c};
        // Counts are rounded to the nearest; the FIFO path reads the model's
        // temperature 0.5 °C high (its offsets are 25 − 3.5, the model's 21).
        const double quantum[7] = {1 / 8192.0, 1 / 8192.0, 1 / 8192.0, 1 / 32.8,
                                   1 / 32.8,   1 / 32.8,   1 / 333.87};
        const double bias[7] = {0, 0, 0, 0, 0, 0, 0.5};
        const size_t values = i < KX_ICM20649_FIFO_PACKETS ? 7 : 4;
        for (size_t k = 0; k < values; ++k) {
            const float expected = k < 3   ? ref_scaled(s.counts[k], 8192.0f)
                                   : k < 6 ? ref_scaled(s.counts[k], 32.8f)
                                           : ref_temp(s.counts[k], kFifoPathOffset);
            const float got = channels[k][i];
            const bool exact = got == expected;
            const bool near = std::abs(got - (measured[k] + bias[k])) <= quantum[k];
            if ((!exact || !near) && failures++ < 5) {
                ADD_FAILURE() << "sample " << i << " channel " << k << ": " << got << " expected "
                              << expected << ", measured " << measured[k];
            }
        }
    }
    EXPECT_EQ(failures, 0u);
    for (const float* c : {r.VALID_FIFO_GYRO_Y, r.VALID_FIFO_GYRO_Z, r.VALID_FIFO_TEMP}) {
        EXPECT_EQ(c[KX_ICM20649_FIFO_PACKETS], 0.0f);
    }
}

TEST_F(WithModel, FifoBatchesInVirtualTime) {
    auto scenario = std::shared_ptr<const kx::sim::Scenario>(kx::sim::make_scenario("rotate-z", 7));
    start({}, {}, scenario);
    board().set_log_capacity(20'000, 20'000);  // the polls would fill memory
    KX_ICM20649_initialize(record.get());
    KX_ICM20649_Configuration(record.get(), FIFO_ENABLE);
    (void)model->take_fifo_reads();
    board().stop_at(board().now_ns() + 3'000'000'000ull);  // two batches take about 1.1 s

    std::vector<BatchTruth> batches;
    std::vector<uint64_t> batch_end_ns;
    uint64_t popped = model->counters().fifo_bytes_popped;
    uint64_t polls = 0;
    while (batches.size() < 2) {
        KX_ICM20649_Get_Data(record.get(), FROM_FIFO);
        ++polls;
        if (model->counters().fifo_bytes_popped == popped) {
            ASSERT_EQ(record->GET_DATA, batches.empty() ? FROM_REGISTER : FROM_FIFO);
            continue;
        }
        // The poll found the FIFO full and took all of it in one burst.
        EXPECT_EQ(model->counters().fifo_bytes_popped - popped, KX_ICM20649_FIFO_BYTES);
        popped = model->counters().fifo_bytes_popped;
        EXPECT_EQ(record->FIFO_OVERFLOW, FIFO_OVERFLOW);
        EXPECT_EQ(record->FIFO_COUNT, KX_ICM20649_FIFO_BYTES);
        EXPECT_EQ(record->GET_DATA, FROM_FIFO);
        batches.push_back(take_batch(*model));
        batch_end_ns.push_back(board().now_ns());
        expect_batch(*record, batches.back());
        // The FIFO was emptied and held in reset; the next batch starts afresh.
        EXPECT_LE(model->fifo_count(), 14u);
        EXPECT_EQ(board().heap_in_use(), 0u);
    }
    EXPECT_GT(polls, 1000u);  // many polls found it not yet full
    // The second batch begins with samples taken after the reset was released.
    const auto& second = batches[1].samples.front();
    EXPECT_GT(second.index, batches[0].samples.back().index + 1);
    EXPECT_GE(second.t_ns + 1'000'000 + 100'000, batch_end_ns[0]);
    EXPECT_GT(second.t_ns, batches[0].read_t_ns);

    for (const char* unused : {"Register_Cache1", "Register_Cache2", "Bank_Sel", "FIFO_RESET"}) {
        EXPECT_EQ(value_of(*record, unused), 0) << unused;
    }
}

TEST_F(WithModel, RegisterPathSampleOfAStillBoard) {
    start({}, {}, std::shared_ptr<const kx::sim::Scenario>(kx::sim::make_scenario("still")));
    KX_ICM20649_initialize(record.get());
    KX_ICM20649_Configuration(record.get(), FIFO_DISABLE);
    board().stop_at(board().now_ns() + 1'000'000'000ull);
    while (record->GET_DATA != FROM_REGISTER || record->VALID_ACCEL_DATA_Z == 0.0f) {
        KX_ICM20649_Get_Data(record.get(), FROM_REGISTER);
    }
    const auto truth = model->sample_log().back().measured;
    EXPECT_NEAR(record->VALID_ACCEL_DATA_X, truth.accel_g.x, 1 / 8192.0);
    EXPECT_NEAR(record->VALID_ACCEL_DATA_Z, truth.accel_g.z, 1 / 8192.0);
    EXPECT_NEAR(record->VALID_GYRO_DATA_Z, truth.gyro_dps.z, 1 / 32.8);
    // The register path reads 3.5 °C below the model's temperature.
    EXPECT_NEAR(record->VALID_TEMP_DATA, truth.temp_c - 3.5, 1 / 333.87);
    for (const char* unused : {"Register_Cache1", "Register_Cache2", "Bank_Sel", "FIFO_RESET"}) {
        EXPECT_EQ(value_of(*record, unused), 0) << unused;
    }
}

}  // namespace
}  // namespace kx::test
