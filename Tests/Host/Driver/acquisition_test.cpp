// Acquisition: register-path sampling, status readers, FIFO control, the
// partition of a batch, the FIFO poll and the dispatch of KX_ICM20649_Get_Data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "driver_test_support.h"

namespace kx::test {
namespace {

using Acquisition = ScriptedTest;

// Registers read, bank selections left out.
std::vector<uint8_t> read_addresses(const std::vector<kx::host::Frame>& frames) {
    std::vector<uint8_t> out;
    for (const auto& f : frames) {
        // A read has bit 7 of its first byte set, so 0xFF is a read of register 0x7F, the bank
        // select, and is dropped. A bank write starts with 0x7F and fails the bit test. The empty
        // check matters because a failed transfer leaves a frame with no bytes.
        if (!f.mosi.empty() && f.mosi[0] != 0xFF && (f.mosi[0] & 0x80))
            out.push_back(f.mosi[0] & 0x7F);
    }
    return out;
}

std::vector<std::string> writes_without_bank(const ScriptedChip& chip) {
    std::vector<std::string> out;
    for (const auto& w : chip.writes) {
        // Address and value run together as four hex digits, so a write of 0xFF to 0x68 becomes
        // "68ff". The expectations below use this form.
        if (w.address != 0x7F) out.push_back(hex({w.address, w.value}));
    }
    return out;
}

// Stores a value as the chip holds it, high byte at the lower address, in bank 0. For -2 the
// pattern is 0xFFFE, which puts 0xFF at high_address and 0xFE one above. The cast to unsigned
// comes before the shift, so no negative number is shifted.
void set_sample(ScriptedChip& chip, uint8_t high_address, int16_t value) {
    chip.reg(0, high_address) = static_cast<uint8_t>(static_cast<uint16_t>(value) >> 8);
    chip.reg(0, high_address + 1) = static_cast<uint8_t>(value & 0xFF);
}

TEST_F(Acquisition, RegisterSampleWithoutDataReadyReadsTheStatusOnly) {
    // Each bit except bit 0 is set, so a driver that tested the whole byte instead of bit 0 would
    // take this for ready.
    chip.reg(0, 0x1A) = 0xFE;
    // The pattern makes a field written with 0 differ from one left alone. DATA_STATUS therefore
    // shows up as changed although the stored answer is "not ready".
    fill(*record, 0xC3);
    const Korvex_ICM20649 was = *record;
    KX_ICM20649_Get_ACCEL_GYRO_TEMP_From_Registers(record.get());
    // One register access costs three frames, two for the bank selection and one for the register
    // itself. Three frames mean that no sample register was touched.
    EXPECT_EQ(frames().size(), 3u);
    EXPECT_EQ(changed_fields(was, *record), (std::vector<std::string>{"DATA_STATUS"}));
    EXPECT_EQ(record->DATA_STATUS, IS_NOT_Ready);
}

TEST_F(Acquisition, RegisterSampleReadsFifteenRegistersAndConvertsEachValueInTurn) {
    // The seven values differ in sign and size, so a swapped channel or a lost sign shows. 328 and
    // -328 with a factor of 32.8 give exactly 10 and -10.
    chip.reg(0, 0x1A) = 0x01;
    set_sample(chip, 0x39, -2);
    set_sample(chip, 0x2D, -32768);
    set_sample(chip, 0x2F, 8192);
    set_sample(chip, 0x31, -1234);
    set_sample(chip, 0x33, 328);
    set_sample(chip, 0x35, -328);
    set_sample(chip, 0x37, 32767);
    record->ACCEL_SCALE_FACTOR = SCALE_FACTOR_8192_LSB_g;
    record->PRECISE_GYRO_SF = 32.8f;
    // Starts on the other path so that the switch to FROM_REGISTER can be seen, both during the
    // reads and at the end.
    record->GET_DATA = FROM_FIFO;

    // What the record already holds when each data register is read.
    std::vector<std::string> seen;
    // The hook runs before the chip answers a byte, so it sees the record as it stood between two
    // reads. It proves that the path is set before the first sample read, that the temperature is
    // converted before acceleration is read, and that gyro X is converted before gyro Y is read.
    chip.on_read = [&](uint8_t, uint8_t address) {
        if (address == 0x39) seen.push_back(record->GET_DATA == FROM_REGISTER ? "path" : "-");
        if (address == 0x2D) seen.push_back(record->VALID_TEMP_DATA != 0 ? "temp" : "-");
        if (address == 0x35) seen.push_back(record->VALID_GYRO_DATA_X == 10.0f ? "gyro x" : "-");
    };
    KX_ICM20649_Get_ACCEL_GYRO_TEMP_From_Registers(record.get());

    EXPECT_EQ(read_addresses(frames()),
              (std::vector<uint8_t>{0x1A, 0x39, 0x3A, 0x2D, 0x2E, 0x2F, 0x30, 0x31, 0x32, 0x33,
                                    0x34, 0x35, 0x36, 0x37, 0x38}));
    // Fifteen single-register reads of three frames each; the bank is selected again for each
    // byte.
    EXPECT_EQ(frames().size(), 45u);
    EXPECT_EQ(seen, (std::vector<std::string>{"path", "temp", "gyro x"}));
    EXPECT_EQ(record->GET_DATA, FROM_REGISTER);
    EXPECT_EQ(record->DATA_STATUS, IS_Ready);

    EXPECT_EQ(record->REGISTER_RAW_TEMP, -2);
    EXPECT_EQ(record->REGISTER_RAW_ACCEL_X, -32768);
    EXPECT_EQ(record->REGISTER_RAW_GYRO_Z, 32767);
    // -32768 / 8192 is exactly -4, and 8192 / 8192 is exactly 1, so these compare without
    // tolerance. The values that do not divide evenly are taken from the reference arithmetic.
    EXPECT_EQ(record->VALID_ACCEL_DATA_X, -4.0f);
    EXPECT_EQ(record->VALID_ACCEL_DATA_Y, 1.0f);
    EXPECT_EQ(record->VALID_ACCEL_DATA_Z, ref_scaled(-1234, 8192.0f));
    EXPECT_EQ(record->VALID_GYRO_DATA_X, 10.0f);
    EXPECT_EQ(record->VALID_GYRO_DATA_Y, -10.0f);
    EXPECT_EQ(record->VALID_GYRO_DATA_Z, ref_scaled(32767, 32.8f));
    EXPECT_EQ(record->VALID_TEMP_DATA, ref_temp(-2, kRegisterPathOffset));
}

TEST_F(Acquisition, TemperatureOnTheRegisterPath) {
    // Zero counts give the bare offset, 21 - 3.5 = 17.5. The two ends of the range add 32767 /
    // 333.87 = 98.143 and -32768 / 333.87 = -98.146 to it.
    const std::pair<int16_t, float> cases[] = {
        {0, 17.5f}, {32767, 115.64299f}, {-32768, -80.645988f}};
    for (const auto& [raw, celsius] : cases) {
        record->REGISTER_RAW_TEMP = raw;
        KX_ICM20649_Get_Temp_Valid_Data(record.get());
        EXPECT_FLOAT_EQ(record->VALID_TEMP_DATA, celsius) << raw;
    }
    // The conversion works from REGISTER_RAW_TEMP alone and leaves the bus idle, so the raw value
    // must have been read beforehand.
    EXPECT_EQ(transfers(), 0u);
}

struct RawReader {
    const char* name;
    void (*run)(Korvex_ICM20649*);
    uint8_t high_address;
    const char* field;
};

// A byte whose read fails counts as 0x00; the other byte is kept.
TEST_F(Acquisition, RawReadersJoinHighThenLowAndTakeZeroForAFailedByte) {
    const RawReader readers[] = {
        {"temp", KX_ICM20649_Get_Temp_Register_Raw_Data, 0x39, "REGISTER_RAW_TEMP"},
        {"accel x", KX_ICM20649_Get_ACCEL_X_Register_Raw_DATA, 0x2D, "REGISTER_RAW_ACCEL_X"},
        {"accel y", KX_ICM20649_Get_ACCEL_Y_Register_Raw_DATA, 0x2F, "REGISTER_RAW_ACCEL_Y"},
        {"accel z", KX_ICM20649_Get_ACCEL_Z_Register_Raw_DATA, 0x31, "REGISTER_RAW_ACCEL_Z"},
        {"gyro x", KX_ICM20649_Get_GYRO_X_Register_Raw_DATA, 0x33, "REGISTER_RAW_GYRO_X"},
        {"gyro y", KX_ICM20649_Get_GYRO_Y_Register_Raw_DATA, 0x35, "REGISTER_RAW_GYRO_Y"},
        {"gyro z", KX_ICM20649_Get_GYRO_Z_Register_Raw_DATA, 0x37, "REGISTER_RAW_GYRO_Z"},
    };
    struct Failure {
        // Counted from zero after the mark: transfers 0 and 1 select the bank, 2 reads the high
        // byte, 3 and 4 select the bank again, 5 reads the low byte. Empty means that nothing
        // fails.
        std::optional<uint32_t> transfer;  // 2: the high byte's read, 5: the low byte's
        int64_t expected;
    };
    // The chip holds 0x81 and 0x34. Joined they are 0x8134, which is -0x7ECC as a signed 16-bit
    // value. Without the high byte 0x0034 is left; without the low byte it is 0x8100, or -0x7F00.
    const Failure failures[] = {{std::nullopt, -0x7ECC}, {2u, 0x0034}, {5u, -0x7F00}};
    for (const auto& r : readers) {
        for (const auto& f : failures) {
            SCOPED_TRACE(std::string(r.name) +
                         (f.transfer ? " failing " + std::to_string(*f.transfer) : ""));
            chip.reg(0, r.high_address) = 0x81;
            chip.reg(0, r.high_address + 1) = 0x34;
            // 0x5A5A is none of the expected results, so a reader that skipped the store after a
            // failure would be caught.
            set_value(*record, r.field, 0x5A5A);
            // Restarts the frame and transfer counts, so the indices 2 and 5 mean the same in each
            // round of the loops.
            mark();
            if (f.transfer) fail_transfer(*f.transfer);
            r.run(record.get());
            // The count stays at six when a byte fails, because the reader goes on to the second
            // byte after a failed first one.
            EXPECT_EQ(frames().size(), 6u);
            std::vector<uint8_t> reads{r.high_address, uint8_t(r.high_address + 1)};
            if (f.transfer)
                reads.erase(reads.begin() + (*f.transfer == 2 ? 0 : 1));  // moved nothing
            EXPECT_EQ(read_addresses(frames()), reads);
            EXPECT_EQ(value_of(*record, r.field), f.expected);
        }
    }
}

struct StatusCase {
    const char* name;
    // The three readers return different enumerations. The lambdas below turn each result into an
    // int so that one table can hold them.
    std::function<int(Korvex_ICM20649*)> run;
    uint8_t address;
    const char* field;
    uint8_t reg;
    bool fails;
    int expected;
};

TEST_F(Acquisition, StatusReadersStoreAndReturnTheFieldOrZeroOnFailure) {
    const auto ready = [](Korvex_ICM20649* r) {
        return int(KX_ICM20649_Check_Data_Preparation(r));
    };
    const auto overflow = [](Korvex_ICM20649* r) {
        return int(KX_ICM20649_Check_FIFO_Overflow(r));
    };
    const auto copied = [](Korvex_ICM20649* r) {
        return int(KX_ICM20649_Check_Data_Copy_TO_FIFO(r));
    };
    // The "all set" rows show the width of each field: 0xFF comes back as one bit for ready, as
    // 0x1F for overflow and as 0x0F for copy. In the failing rows the register holds a nonzero
    // status, so a result of zero can only come from the failure handling.
    const StatusCase cases[] = {
        {"ready, other bits set", ready, 0x1A, "DATA_STATUS", 0xFE, false, IS_NOT_Ready},
        {"ready", ready, 0x1A, "DATA_STATUS", 0x01, false, IS_Ready},
        {"ready, all set", ready, 0x1A, "DATA_STATUS", 0xFF, false, IS_Ready},
        {"ready, read failed", ready, 0x1A, "DATA_STATUS", 0x01, true, IS_NOT_Ready},
        {"overflow", overflow, 0x1B, "FIFO_OVERFLOW", 0x01, false, FIFO_OVERFLOW},
        {"overflow of two sources", overflow, 0x1B, "FIFO_OVERFLOW", 0x03, false, 3},
        {"overflow, all set", overflow, 0x1B, "FIFO_OVERFLOW", 0xFF, false, 0x1F},
        {"overflow, read failed", overflow, 0x1B, "FIFO_OVERFLOW", 0x01, true, NOT_FIFO_OVERFLOW},
        {"copy", copied, 0x74, "DATA_COPY_FIFO", 0x03, false, COPY_TO_FIFO},
        {"copy, all set", copied, 0x74, "DATA_COPY_FIFO", 0xFF, false, 0x0F},
        {"copy, read failed", copied, 0x74, "DATA_COPY_FIFO", 0x03, true, NOT_COPY_FIFO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        chip.reg(0, c.address) = c.reg;
        // 0xC3 is not an expected value in any row, so a match below proves that the reader stored
        // its result and did not merely return it.
        set_value(*record, c.field, 0xC3);
        mark();
        // Transfer 2 is the register read itself; the two transfers of the bank selection before
        // it still succeed.
        if (c.fails) fail_transfer(2);
        EXPECT_EQ(c.run(record.get()), c.expected);
        EXPECT_EQ(value_of(*record, c.field), c.expected);
        EXPECT_EQ(frames().size(), 3u);
        EXPECT_EQ(banks_selected(), (std::vector<uint8_t>{0}));
    }
}

TEST_F(Acquisition, FifoCountReadsHighFieldThenLowRegister) {
    struct Case {
        uint8_t high, low;
        std::optional<uint32_t> fail;
        int expected;
    };
    // The high register gives only its low five bits: 0xFF and 0xFF make 0x1FFF, or 8191. 0x0F and
    // 0xA0 make 0x0FA0, or 4000. In the last two rows the byte that fails counts as zero, which
    // leaves 0x20 or 0x1000.
    const Case cases[] = {{0xFF, 0xFF, {}, 8191},
                          {0x10, 0x00, {}, 4096},
                          {0x0F, 0xA0, {}, 4000},
                          {0x10, 0x20, 2u, 0x20},
                          {0x10, 0x20, 5u, 0x1000}};
    for (const auto& c : cases) {
        chip.reg(0, 0x70) = c.high;
        chip.reg(0, 0x71) = c.low;
        // 0xAAAA is larger than a 13-bit count can be, so a stale value cannot pass for a result.
        record->FIFO_COUNT = 0xAAAA;
        mark();
        if (c.fail) fail_transfer(*c.fail);
        KX_ICM20649_GET_FIFO_Count(record.get());
        EXPECT_EQ(record->FIFO_COUNT, c.expected) << hex({c.high, c.low});
        EXPECT_EQ(frames().size(), 6u);
        // The address list is compared only without a failure, since a failed read leaves an empty
        // frame that read_addresses skips.
        if (!c.fail) {
            EXPECT_EQ(read_addresses(frames()), (std::vector<uint8_t>{0x70, 0x71}));
        }
    }
}

TEST_F(Acquisition, FifoResetPulsesTheResetFieldAndLeavesTheRecordAlone) {
    // The upper three bits are set beforehand to show that the reset changes its own five-bit
    // field only: 0xE0 becomes 0xFF and then 0xE0 again.
    chip.reg(0, 0x68) = 0xE0;
    fill(*record, 0);
    const Korvex_ICM20649 was = *record;
    KX_ICM20649_FIFO_Reset();
    EXPECT_EQ(writes_without_bank(chip), (std::vector<std::string>{"68ff", "68e0"}));
    EXPECT_EQ(delays(), (std::vector<uint32_t>{5, 1}));
    EXPECT_TRUE(changed_fields(was, *record).empty());
    // The wait follows the write it belongs to.
    const auto& events = board().events();
    std::vector<std::string> order;
    for (const auto& e : events) {
        if (e.call == kx::host::Call::Delay) order.push_back("delay " + std::to_string(e.value));
        if (e.call == kx::host::Call::SpiTransmitReceive) order.push_back("transfer");
    }
    // Guards the index arithmetic below. Each half of the pulse takes four transfers (two for the
    // bank, a read and a write) and one delay, ten entries in all.
    ASSERT_GE(order.size(), 10u);
    // Counted from the end, four transfers of the second write lie between the two delays. The 5
    // ms wait therefore falls while the reset field is still set, and the 1 ms wait after it is
    // cleared.
    EXPECT_EQ(order[order.size() - 6], "delay 5");
    EXPECT_EQ(order.back(), "delay 1");
}

TEST_F(Acquisition, FifoEnableEmptiesTheFifoBeforeOpeningAndFeedingIt) {
    fill(*record, 0);
    KX_ICM20649_FIFO_Configuration(record.get(), FIFO_ENABLE);
    // The order is the point here. The reset pulse on 0x68 comes first, so bytes left from earlier
    // use are gone before 0x03 opens the FIFO. The sources in 0x67 are switched on last, one group
    // at a time: 0x0E, then 0x10 added, then 0x01, each write keeping the bits set before it.
    EXPECT_EQ(
        writes_without_bank(chip),
        (std::vector<std::string>{"681f", "6800", "0340", "691f", "670e", "671e", "671f", "7600"}));
    EXPECT_EQ(delays(), (std::vector<uint32_t>{5, 1}));
    EXPECT_EQ(record->FIFO, FIFO_ENABLE);
    // A packet is 14 bytes, seven 16-bit values. 4096 / 14 is 292 whole packets with 8 bytes over.
    EXPECT_EQ(record->FIFO_PACKET_QTY, 292);
    EXPECT_EQ(record->INTERFACE_ACCESS_FIFO, Enable);
    EXPECT_EQ(record->FIFO_MODE, STOP_ON_FULL_FIFO_SNAPSHOT);
    EXPECT_EQ(record->GYRO_TO_FIFO, Enable);
    EXPECT_EQ(record->ACCEL_TO_FIFO, Enable);
    EXPECT_EQ(record->TEMP_TO_FIFO, Enable);
    EXPECT_EQ(record->INTERRUPT, Disable);
}

TEST_F(Acquisition, FifoDisableStopsSamplesClosesThenEmpties) {
    chip.reg(0, 0x67) = 0x1F;
    chip.reg(0, 0x03) = 0x40;
    fill(*record, 0xC3);
    const Korvex_ICM20649 was = *record;
    KX_ICM20649_FIFO_Configuration(record.get(), FIFO_DISABLE);
    // Reverse order of enabling: the source bits go first, 0x1F to 0x11 to 0x01 to 0x00, then 0x03
    // closes the FIFO, and the reset comes last. With the sources off, no new sample can land in
    // the emptied FIFO.
    EXPECT_EQ(writes_without_bank(chip),
              (std::vector<std::string>{"6711", "6701", "6700", "0300", "681f", "6800"}));
    EXPECT_EQ(delays(), (std::vector<uint32_t>{5, 1}));
    // FIFO_MODE and INTERRUPT are absent from the list: disabling leaves them as they were, while
    // enabling sets both.
    EXPECT_EQ(changed_fields(was, *record),
              (std::vector<std::string>{"FIFO", "INTERFACE_ACCESS_FIFO", "TEMP_TO_FIFO",
                                        "GYRO_TO_FIFO", "ACCEL_TO_FIFO", "FIFO_PACKET_QTY"}));
    EXPECT_EQ(record->FIFO, FIFO_DISABLE);
}

TEST_F(Acquisition, FifoConfigurationWithAnotherValueOnlyCountsThePackets) {
    fill(*record, 0xC3);
    const Korvex_ICM20649 was = *record;
    // 2 is neither FIFO_ENABLE nor FIFO_DISABLE, so neither branch may run. The packet count does
    // not depend on the branch and is stored all the same.
    KX_ICM20649_FIFO_Configuration(record.get(), static_cast<ICM20649_FIFO_Ability>(2));
    EXPECT_EQ(transfers(), 0u);
    EXPECT_EQ(changed_fields(was, *record), (std::vector<std::string>{"FIFO_PACKET_QTY"}));
    EXPECT_EQ(record->FIFO_PACKET_QTY, 292);
}

TEST_F(Acquisition, ReadFifoBurstsIntoTheStartOfFifoData) {
    for (uint8_t i = 0; i < 10; ++i) chip.fifo.push_back(static_cast<uint8_t>(0xA0 + i));
    std::memset(record->FIFO_DATA, 0x5A, sizeof record->FIFO_DATA);
    KX_ICM20649_Read_FIFO(record.get(), 10);
    ASSERT_EQ(frames().size(), 3u);
    // One address byte and ten data bytes in a single frame. The address is 0x72 with the read bit
    // set, which gives 0xF2.
    EXPECT_EQ(frames()[2].mosi.size(), 11u);
    EXPECT_EQ(frames()[2].mosi[0], 0xF2);
    for (uint8_t i = 0; i < 10; ++i) EXPECT_EQ(record->FIFO_DATA[i], 0xA0 + i);
    // The first byte past the requested length keeps its pattern, so the burst wrote no more than
    // it was asked to.
    EXPECT_EQ(record->FIFO_DATA[10], 0x5A);
}

TEST_F(Acquisition, ReadFifoRefusesMoreThanFifoDataHolds) {
    // The chip holds more than the 4097 bytes requested, so the refusal comes from the length and
    // not from a lack of data.
    chip.fifo.assign(5000, 0x11);
    std::memset(record->FIFO_DATA, 0x5A, sizeof record->FIFO_DATA);
    const Korvex_ICM20649 was = *record;
    KX_ICM20649_Read_FIFO(record.get(), 4097);
    EXPECT_EQ(transfers(), 0u);
    EXPECT_TRUE(changed_fields(was, *record).empty());
}

TEST_F(Acquisition, FailedFifoReadLeavesFifoData) {
    chip.fifo.assign(16, 0x11);
    // 0x5A differs from the 0x11 in the chip's FIFO, so even a partly copied burst would show as a
    // change.
    std::memset(record->FIFO_DATA, 0x5A, sizeof record->FIFO_DATA);
    const Korvex_ICM20649 was = *record;
    fail_transfer(2);
    KX_ICM20649_Read_FIFO(record.get(), 16);
    EXPECT_TRUE(changed_fields(was, *record).empty());
}

// A batch converted by the reference arithmetic; kept apart so that a check
// compares each array entry with its own expectation.
struct Batch {
    float v[7][KX_ICM20649_FIFO_SAMPLES];
};

Batch reference(const uint8_t* bytes, float accel_sf, float gyro_sf) {
    Batch b{};
    for (size_t i = 0; i < KX_ICM20649_FIFO_SAMPLES; ++i) {
        for (size_t k = 0; k < 7; ++k) {
            const size_t at = 14 * i + 2 * k;
            // The last entry, 292, starts at byte 14 * 292 = 4088. Channel 3 lies at 4094 and 4095
            // and still fits; channel 4 would start at 4096, so channels 4 to 6 have no data there
            // and stay 0 in the batch.
            if (at + 1 >= KX_ICM20649_FIFO_BYTES) continue;
            const int16_t raw = big_endian(bytes + at);
            b.v[k][i] = k < 3   ? ref_scaled(raw, accel_sf)
                        : k < 6 ? ref_scaled(raw, gyro_sf)
                                : ref_temp(raw, kFifoPathOffset);
        }
    }
    return b;
}

// The index follows the order of the values in a packet, the same as the first index of Batch::v.
// The two must stay in step or the checks compare the wrong channels.
const float* channel(const Korvex_ICM20649& r, size_t k) {
    const float* channels[] = {r.VALID_FIFO_ACCEL_X, r.VALID_FIFO_ACCEL_Y, r.VALID_FIFO_ACCEL_Z,
                               r.VALID_FIFO_GYRO_X,  r.VALID_FIFO_GYRO_Y,  r.VALID_FIFO_GYRO_Z,
                               r.VALID_FIFO_TEMP};
    return channels[k];
}

// Entries 0..291 and the partial 292 of the first four channels match the
// reference; entry 292 of the last three keeps `untouched`.
void expect_converted(const Korvex_ICM20649& r, float untouched) {
    // The expectation is built from the record's own bytes and factors, so the caller must not
    // alter FIFO_DATA or the factors between the conversion and this check.
    const Batch b =
        reference(r.FIFO_DATA, static_cast<float>(r.ACCEL_SCALE_FACTOR), r.PRECISE_GYRO_SF);
    size_t mismatches = 0;
    for (size_t k = 0; k < 7; ++k) {
        for (size_t i = 0; i < KX_ICM20649_FIFO_SAMPLES; ++i) {
            const bool written = i < 292 || k < 4;
            const float expected = written ? b.v[k][i] : untouched;
            // The comparison is exact, with no tolerance. The counter sits behind the && so that
            // it rises only on a mismatch; the first five are printed and the rest only counted.
            if (channel(r, k)[i] != expected && mismatches++ < 5) {
                ADD_FAILURE() << "channel " << k << " entry " << i << ": " << channel(r, k)[i]
                              << " != " << expected;
            }
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

void fill_arrays(Korvex_ICM20649& r, float value) {
    for (size_t k = 0; k < 7; ++k) {
        float* c = const_cast<float*>(channel(r, k));
        std::fill(c, c + KX_ICM20649_FIFO_SAMPLES, value);
    }
}

// Meets the precondition of the partition, which needs all three sources routed, and sets both
// factors, since the conversion divides by them.
void route_all(Korvex_ICM20649& r) {
    r.TEMP_TO_FIFO = Enable;
    r.ACCEL_TO_FIFO = Enable;
    r.GYRO_TO_FIFO = Enable;
    r.ACCEL_SCALE_FACTOR = SCALE_FACTOR_8192_LSB_g;
    r.PRECISE_GYRO_SF = 32.8f;
}

TEST_F(Acquisition, PartitionConvertsEveryPacketAndThePartialOne) {
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(20649);
    for (auto& b : record->FIFO_DATA) b = static_cast<uint8_t>(random());
    route_all(*record);
    // These factors differ from those of route_all, so values built into the driver instead of
    // read from the record would not match.
    record->ACCEL_SCALE_FACTOR = SCALE_FACTOR_2048_LSB_g;
    record->PRECISE_GYRO_SF = 8.2f;
    fill_arrays(*record, -999.0f);
    KX_ICM20649_FIFO_Data_Partition_ACCEL_GYRO_XYZ_TEMP(record.get());
    expect_converted(*record, -999.0f);
    EXPECT_EQ(transfers(), 0u);
}

TEST_F(Acquisition, PartitionKnownValues) {
    route_all(*record);
    const uint8_t head[] = {0x12, 0x34};
    std::memcpy(record->FIFO_DATA, head, 2);
    record->FIFO_DATA[12] = 0xFF;
    record->FIFO_DATA[13] = 0xFF;
    record->FIFO_DATA[14 + 12] = 0x00;
    record->FIFO_DATA[14 + 13] = 0x00;
    record->FIFO_DATA[4094] = 0xFF;
    record->FIFO_DATA[4095] = 0x38;
    KX_ICM20649_FIFO_Data_Partition_ACCEL_GYRO_XYZ_TEMP(record.get());
    // 0x1234 is 4660, and 4660 / 8192 is exactly 0.56884765625.
    EXPECT_EQ(record->VALID_FIFO_ACCEL_X[0], 0.56884765625f);
    // 0xFFFF is -1 count: -1 / 333.87 + 25 - 3.5 = 21.497. The FIFO path adds 25 where the
    // register path adds 21, so zero counts give 21.5 here and not 17.5.
    EXPECT_FLOAT_EQ(record->VALID_FIFO_TEMP[0], 21.497005f);
    EXPECT_EQ(record->VALID_FIFO_TEMP[1], 21.5f);
    // The last two bytes of the buffer, 0xFF38, are -200 counts, and -200 / 32.8 = -6.0976. The
    // three channels after it have no bytes in the buffer and keep the zero of the fresh record.
    EXPECT_FLOAT_EQ(record->VALID_FIFO_GYRO_X[292], -6.097561f);
    EXPECT_EQ(record->VALID_FIFO_GYRO_Y[292], 0.0f);
    EXPECT_EQ(record->VALID_FIFO_GYRO_Z[292], 0.0f);
    EXPECT_EQ(record->VALID_FIFO_TEMP[292], 0.0f);
}

TEST_F(Acquisition, PartitionNeedsAllThreeSourcesRoutedToTheFifo) {
    for (const char* off : {"TEMP_TO_FIFO", "ACCEL_TO_FIFO", "GYRO_TO_FIFO"}) {
        route_all(*record);
        set_value(*record, off, Disable);
        // Bytes of 0x40 would convert to nonzero values, so an array entry written by mistake
        // would differ from the record's zeros.
        std::memset(record->FIFO_DATA, 0x40, sizeof record->FIFO_DATA);
        const Korvex_ICM20649 was = *record;
        KX_ICM20649_FIFO_Data_Partition_ACCEL_GYRO_XYZ_TEMP(record.get());
        EXPECT_TRUE(changed_fields(was, *record).empty()) << off;
    }
}

struct DispatchCase {
    uint8_t get_data;
    uint8_t fifo;
    // The first two are enough to tell the paths apart. Both begin with the ready status at 0x1A;
    // then the FIFO path reads 0x1B and the register path reads 0x39. Empty means that the bus
    // stays idle.
    std::vector<uint8_t> reads;  // registers read by the path taken
};

class Dispatch : public Acquisition, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(Dispatch, ChoosesThePathFromTheRequestAndTheFifoSetting) {
    const auto c = GetParam();
    chip.reg(0, 0x1A) = 0x01;  // data ready
    // With no overflow the FIFO path ends after its second read, which keeps that case short.
    chip.reg(0, 0x1B) = 0x00;  // FIFO not full
    record->FIFO = static_cast<ICM20649_FIFO_Ability>(c.fifo);
    const Korvex_ICM20649 was = *record;
    KX_ICM20649_Get_Data(record.get(), static_cast<ICM20649_Get_DATA>(c.get_data));
    const auto reads = read_addresses(frames());
    EXPECT_EQ(
        std::vector<uint8_t>(reads.begin(), reads.begin() + std::min<size_t>(2, reads.size())),
        c.reads);
    if (c.reads.empty()) {
        EXPECT_TRUE(changed_fields(was, *record).empty());
    }
}

// A path runs only when request and setting agree: FROM_FIFO with the FIFO enabled, FROM_REGISTER
// with it disabled. The value 2 stands for neither on either side and leads to no bus traffic and
// no change in the record.
INSTANTIATE_TEST_SUITE_P(Table, Dispatch,
                         ::testing::Values(DispatchCase{FROM_FIFO, FIFO_ENABLE, {0x1A, 0x1B}},
                                           DispatchCase{FROM_FIFO, FIFO_DISABLE, {}},
                                           DispatchCase{FROM_FIFO, 2, {}},
                                           DispatchCase{FROM_REGISTER, FIFO_DISABLE, {0x1A, 0x39}},
                                           DispatchCase{FROM_REGISTER, FIFO_ENABLE, {}},
                                           DispatchCase{FROM_REGISTER, 2, {}},
                                           DispatchCase{2, FIFO_ENABLE, {}},
                                           DispatchCase{2, FIFO_DISABLE, {}}));

class FifoPoll : public Acquisition {
protected:
    void SetUp() override {
        Acquisition::SetUp();
        route_all(*record);
        record->FIFO = FIFO_ENABLE;
        // Starts as the other path, so GET_DATA shows whether a poll got as far as announcing a
        // batch.
        record->GET_DATA = FROM_REGISTER;
        chip.reg(0, 0x70) = 0x10;
        chip.reg(0, 0x71) = 0x00;
        for (size_t i = 0; i < KX_ICM20649_FIFO_BYTES; ++i) {
            // i * 7 alone repeats after 256 bytes. Adding the page number i >> 8 makes each page
            // differ, so a batch shifted by whole pages is noticed too.
            chip.fifo.push_back(static_cast<uint8_t>(i * 7 + (i >> 8)));
        }
        mark();
    }
    void full() {
        chip.reg(0, 0x1A) = 0x01;
        // Exactly 1 is needed; the poll does not take other nonzero values for a full FIFO.
        chip.reg(0, 0x1B) = 0x01;
    }
};

TEST_F(FifoPoll, StopsAfterTheReadyReadWhenNoDataIsReady) {
    chip.reg(0, 0x1A) = 0x00;
    // Overflow is reported as well, so only the missing ready bit can be what stops the poll.
    chip.reg(0, 0x1B) = 0x01;
    record->DATA_STATUS = IS_Ready;
    const Korvex_ICM20649 was = *record;
    KX_ICM20649_Get_ACCEL_GYRO_TEMP_From_FIFO(record.get());
    EXPECT_EQ(read_addresses(frames()), (std::vector<uint8_t>{0x1A}));
    EXPECT_EQ(changed_fields(was, *record), (std::vector<std::string>{"DATA_STATUS"}));
}

TEST_F(FifoPoll, StopsAfterTheOverflowReadUnlessItIsExactlyOne) {
    // 0x03 has bit 0 set and still stops the poll, which shows that the whole five-bit field is
    // compared with 1 and not just that bit.
    for (uint8_t status : {uint8_t{0x00}, uint8_t{0x03}, uint8_t{0x1E}}) {
        chip.reg(0, 0x1A) = 0x01;
        chip.reg(0, 0x1B) = status;
        record->FIFO_OVERFLOW = static_cast<ICM20649_FIFO_Overflow>(0xC3);
        mark();
        KX_ICM20649_Get_ACCEL_GYRO_TEMP_From_FIFO(record.get());
        EXPECT_EQ(read_addresses(frames()), (std::vector<uint8_t>{0x1A, 0x1B}));
        EXPECT_EQ(record->FIFO_OVERFLOW, status);
        EXPECT_EQ(record->GET_DATA, FROM_REGISTER);
        EXPECT_TRUE(delays().empty());
    }
}

TEST_F(FifoPoll, FailedOverflowReadEndsThePoll) {
    full();
    // Transfer 5 is the overflow read, the third transfer of the second register access. The chip
    // reports 1, but a failed read counts as 0, and the poll ends there.
    fail_transfer(5);
    KX_ICM20649_Get_ACCEL_GYRO_TEMP_From_FIFO(record.get());
    EXPECT_EQ(record->FIFO_OVERFLOW, NOT_FIFO_OVERFLOW);
    EXPECT_EQ(frames().size(), 6u);
}

TEST_F(FifoPoll, FullFifoIsCountedBurstReadConvertedAndReset) {
    full();
    // Copied before the poll, because the burst pops the bytes from the chip's queue.
    const std::vector<uint8_t> expected_bytes(chip.fifo.begin(), chip.fifo.end());
    KX_ICM20649_Get_ACCEL_GYRO_TEMP_From_FIFO(record.get());

    const auto regs = register_frames();
    // Four status and count reads, one burst, and four frames for the reset, which reads and
    // writes 0x68 twice.
    ASSERT_EQ(regs.size(), 9u);
    EXPECT_EQ(read_addresses({regs.begin(), regs.begin() + 4}),
              (std::vector<uint8_t>{0x1A, 0x1B, 0x70, 0x71}));
    EXPECT_EQ(regs[4].mosi.size(), 4097u);
    EXPECT_EQ(regs[4].mosi[0], 0xF2);
    EXPECT_EQ(writes_without_bank(chip), (std::vector<std::string>{"681f", "6800"}));
    EXPECT_EQ(delays(), (std::vector<uint32_t>{5, 1}));
    EXPECT_EQ(record->FIFO_COUNT, 4096);
    EXPECT_EQ(std::vector<uint8_t>(record->FIFO_DATA, record->FIFO_DATA + 4096), expected_bytes);
    expect_converted(*record, 0.0f);
    EXPECT_EQ(record->GET_DATA, FROM_FIFO);
    EXPECT_EQ(board().heap_in_use(), 0u);
}

// A burst that failed converts and announces nothing and leaves the FIFO as
// it is, full: the next poll reads that same batch. None is lost to a reset,
// none handed on twice.
TEST_F(FifoPoll, FailedBurstConvertsNothingAndLeavesTheFifoForTheNextPoll) {
    full();
    // Old content that differs from the batch waiting in the chip, so bytes copied from the failed
    // burst would be seen as a change.
    for (size_t i = 0; i < KX_ICM20649_FIFO_BYTES; ++i)
        record->FIFO_DATA[i] = static_cast<uint8_t>(i);
    fill_arrays(*record, -1.0f);
    const std::vector<uint8_t> batch(chip.fifo.begin(), chip.fifo.end());
    const Korvex_ICM20649 was = *record;
    fail_transfer(14);  // the burst: after four reads and the burst's bank selection
    KX_ICM20649_Get_ACCEL_GYRO_TEMP_From_FIFO(record.get());
    // Only the results of the four reads before the burst are stored. FIFO_DATA, the converted
    // arrays and GET_DATA stay as they were.
    EXPECT_EQ(changed_fields(was, *record),
              (std::vector<std::string>{"DATA_STATUS", "FIFO_OVERFLOW", "FIFO_COUNT"}));
    EXPECT_TRUE(delays().empty()) << "the FIFO was reset";
    EXPECT_EQ(record->GET_DATA, FROM_REGISTER);
    EXPECT_EQ(board().heap_in_use(), 0u);

    // The delays are counted afresh, so the pair of reset waits expected below belongs to the
    // second poll alone.
    mark();
    KX_ICM20649_Get_ACCEL_GYRO_TEMP_From_FIFO(record.get());
    ASSERT_TRUE(std::equal(batch.begin(), batch.end(), record->FIFO_DATA)) << "the next poll read another batch";
    expect_converted(*record, -1.0f);
    EXPECT_EQ(delays(), (std::vector<uint32_t>{5, 1}));
    EXPECT_EQ(record->GET_DATA, FROM_FIFO);
}

TEST_F(FifoPoll, WithoutTemperatureInTheFifoTheBatchIsReadAndResetButNotConverted) {
    full();
    // One missing source is enough for the partition to return without writing, but the poll
    // itself carries on. The bytes are in FIFO_DATA, the FIFO is reset, and GET_DATA says
    // FROM_FIFO although the arrays still hold their old values.
    record->TEMP_TO_FIFO = Disable;
    fill_arrays(*record, -1.0f);
    KX_ICM20649_Get_ACCEL_GYRO_TEMP_From_FIFO(record.get());
    EXPECT_EQ(register_frames()[4].mosi.size(), 4097u);
    EXPECT_EQ(delays(), (std::vector<uint32_t>{5, 1}));
    EXPECT_EQ(record->GET_DATA, FROM_FIFO);
    for (size_t k = 0; k < 7; ++k) {
        for (size_t i = 0; i < KX_ICM20649_FIFO_SAMPLES; ++i)
            ASSERT_EQ(channel(*record, k)[i], -1.0f);
    }
}

// The driver converts temperatures without double-precision arithmetic; every
// raw value must still give the float of the double-precision formula, bit for
// bit, on both paths.
TEST_F(Acquisition, TemperatureMatchesTheDoublePrecisionFormulaForEveryRawValue) {
    route_all(*record);
    record->ACCEL_SCALE_FACTOR = SCALE_FACTOR_8192_LSB_g;
    record->PRECISE_GYRO_SF = 32.8f;
    int register_mismatches = 0;
    int fifo_mismatches = 0;
    // Whole packets only; the partial one at the end of the buffer has no temperature bytes.
    constexpr int kPackets = 292;
    // The loop variable is 32 bits wide so that it can pass INT16_MAX and end the loop. The 65536
    // values take 225 rounds.
    for (int32_t first = INT16_MIN; first <= INT16_MAX; first += kPackets) {
        for (int i = 0; i < kPackets; ++i) {
            // The last round has only 128 values left, so the minimum repeats 32767 in the
            // remaining packets instead of wrapping around to negative values.
            const auto raw = static_cast<int16_t>(std::min<int32_t>(first + i, INT16_MAX));
            record->FIFO_DATA[14 * i + 12] = static_cast<uint8_t>(static_cast<uint16_t>(raw) >> 8);
            record->FIFO_DATA[14 * i + 13] = static_cast<uint8_t>(raw);
        }
        KX_ICM20649_FIFO_Data_Partition_ACCEL_GYRO_XYZ_TEMP(record.get());
        for (int i = 0; i < kPackets; ++i) {
            const auto raw = static_cast<int16_t>(std::min<int32_t>(first + i, INT16_MAX));
            const float fifo_expected = ref_temp(raw, kFifoPathOffset);
            // Comparing bytes is stricter than ==, which treats 0.0 and -0.0 as equal.
            if (std::memcmp(&record->VALID_FIFO_TEMP[i], &fifo_expected, sizeof(float)) != 0) {
                ++fifo_mismatches;
            }
            // The raw value is placed in the record directly, so the register conversion is
            // checked without a bus transfer for each value.
            record->REGISTER_RAW_TEMP = raw;
            KX_ICM20649_Get_Temp_Valid_Data(record.get());
            const float register_expected = ref_temp(raw, kRegisterPathOffset);
            if (std::memcmp(&record->VALID_TEMP_DATA, &register_expected, sizeof(float)) != 0) {
                ++register_mismatches;
            }
        }
    }
    // Mismatches are counted and checked once at the end, so a wrong formula gives two numbers and
    // not thousands of failure messages.
    EXPECT_EQ(fifo_mismatches, 0);
    EXPECT_EQ(register_mismatches, 0);
}

}  // namespace
}  // namespace kx::test
