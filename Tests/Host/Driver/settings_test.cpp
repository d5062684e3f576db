// Configuration operations: each single-field setter, the composite power
// management, interrupt pins, DMP controls, full scales and output rates.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "driver_test_support.h"

namespace kx::test {
namespace {

using Settings = ScriptedTest;

// One row drives one setter. The tests work out the expected register byte from mask and bits, so
// bits must lie inside mask. The stored column is a plain integer, which lets a row expect a value
// given by a cast, such as 2 or 0x0B.
struct SetterCase {
    const char* name;
    // The record is handed in at call time. The DMP_Interrupt rows ignore it, because that
    // function takes no record.
    std::function<void(Korvex_ICM20649*)> run;
    uint8_t bank;
    uint8_t address;
    uint8_t mask;       // the field in its register
    uint8_t bits;       // what the field receives, in place
    const char* field;  // record field mirroring it, or nullptr
    int64_t stored;
};

// One row per setter: the register field it owns and the record field that
// mirrors it. Values chosen so that the field bits differ from the stored
// value where the two are not the same (inverted, multiplied, cut to width).
const std::vector<SetterCase>& setter_cases() {
    // Built once on first use and returned by reference, so both setter tests walk the same rows.
    // The temperature rows show an inverted bit: Enable and the value 2 both clear bit 3, Disable
    // sets it, and the record keeps the argument as it was passed.
    static const std::vector<SetterCase> cases = {
        {"Sleep_Awake", [](auto* r) { KX_ICM20649_Sleep_Awake(r, ICM20649_SLEEP); }, 0, 0x06, 0x40,
         0x40, "IS_ICM20649_SLEEP", ICM20649_SLEEP},
        {"ACCEL_Power_Mode", [](auto* r) { KX_ICM20649_ACCEL_Power_Mode(r, ICM20649_SLEEP_OFF); },
         0, 0x05, 0x20, 0x00, "ACCEL_POWER_MODE", ICM20649_SLEEP_OFF},
        {"ACCEL_Power_Mode low power",
         [](auto* r) { KX_ICM20649_ACCEL_Power_Mode(r, ICM20649_LOW_POWER); }, 0, 0x05, 0x20, 0x20,
         "ACCEL_POWER_MODE", ICM20649_LOW_POWER},
        {"GYRO_Power_Mode", [](auto* r) { KX_ICM20649_GYRO_Power_Mode(r, ICM20649_LOW_POWER); }, 0,
         0x05, 0x10, 0x10, "GYRO_POWER_MODE", ICM20649_LOW_POWER},
        {"Set_Clock_Source", [](auto* r) { KX_ICM20649_Set_Clock_Source(r, CLOCK_STOP); }, 0, 0x06,
         0x07, 0x07, "CLOCK_SOURCE", CLOCK_STOP},
        {"Set_Clock_Source auto", [](auto* r) { KX_ICM20649_Set_Clock_Source(r, AUTO_SELECT); }, 0,
         0x06, 0x07, 0x01, "CLOCK_SOURCE", AUTO_SELECT},
        {"Temperature enable", [](auto* r) { KX_ICM20649_Temperature(r, Enable); }, 0, 0x06, 0x08,
         0x00, "TEMPERATURE", Enable},
        {"Temperature disable", [](auto* r) { KX_ICM20649_Temperature(r, Disable); }, 0, 0x06, 0x08,
         0x08, "TEMPERATURE", Disable},
        {"Temperature other non-zero",
         [](auto* r) { KX_ICM20649_Temperature(r, static_cast<ICM20649_Ability>(2)); }, 0, 0x06,
         0x08, 0x00, "TEMPERATURE", 2},
        {"Accelerometer", [](auto* r) { KX_ICM20649_Accelerometer(r, SENSOR_DISABLE); }, 0, 0x07,
         0x38, 0x38, "ACCEL", SENSOR_DISABLE},
        {"Gyroscope", [](auto* r) { KX_ICM20649_Gyroscope(r, SENSOR_DISABLE); }, 0, 0x07, 0x07,
         0x07, "GYRO", SENSOR_DISABLE},
        {"Select_SPI4_Interface", [](auto* r) { KX_ICM20649_Select_SPI4_Interface(r, IS_SPI); }, 0,
         0x03, 0x10, 0x10, "INTERFACE", IS_SPI},
        {"GYRO_Low_Pass_Filter",
         [](auto* r) { KX_ICM20649_GYRO_Low_Pass_Filter(r, ENABLE_DLPF_FCHOICEB_1); }, 2, 0x01,
         0x01, 0x01, "GYRO_FCHOICEB", ENABLE_DLPF_FCHOICEB_1},
        {"GYRO_Low_Pass_Filter_Value",
         [](auto* r) { KX_ICM20649_GYRO_Low_Pass_Filter_Value(r, ICM20649_GYRO_DLPF_361); }, 2,
         0x01, 0x38, 0x38, "GYRO_DLPF", ICM20649_GYRO_DLPF_361},
        {"GYRO_LP_Averaging_Filter",
         [](auto* r) { KX_ICM20649_GYRO_LP_Averaging_Filter(r, GYRO_AVERAGE_16_SAMPLES_FILTER); },
         2, 0x02, 0x07, 0x04, "GYRO_AVERAGING_FILTER", GYRO_AVERAGE_16_SAMPLES_FILTER},
        {"ACCEL_Low_Pass_Filter",
         [](auto* r) { KX_ICM20649_ACCEL_Low_Pass_Filter(r, ENABLE_DLPF_FCHOICEB_1); }, 2, 0x14,
         0x01, 0x01, "ACCEL_FCHOICEB", ENABLE_DLPF_FCHOICEB_1},
        {"ACCEL_Low_Pass_Filter_Value",
         [](auto* r) { KX_ICM20649_ACCEL_Low_Pass_Filter_Value(r, ICM20649_ACCEL_DLPF_50); }, 2,
         0x14, 0x38, 0x18, "ACCEL_DLPF", ICM20649_ACCEL_DLPF_50},
        {"ACCEL_LP_Averaging_Filter",
         [](auto* r) { KX_ICM20649_ACCEL_LP_Averaging_Filter(r, ACCEL_AVERAGE_16_SAMPLES_FILTER); },
         2, 0x15, 0x03, 0x02, "ACCEL_AVERAGING_FILTER", ACCEL_AVERAGE_16_SAMPLES_FILTER},
        {"TEMP_Low_Pass_Filter_Value",
         [](auto* r) { KX_ICM20649_TEMP_Low_Pass_Filter_Value(r, ICM20649_TEMP_DLPF_9); }, 2, 0x53,
         0x07, 0x06, "TEMP_DLPF", ICM20649_TEMP_DLPF_9},
        {"TEMP_Low_Pass_Filter_Value out of range",
         [](auto* r) {
             // 0x0B is 0b1011. The three-bit field receives 0b011, which is 0x03, while the record
             // keeps the uncut 0x0B.
             KX_ICM20649_TEMP_Low_Pass_Filter_Value(r, static_cast<ICM20649_TEMP_DLPF>(0x0B));
         },
         2, 0x53, 0x07, 0x03, "TEMP_DLPF", 0x0B},
        {"Interrupt_Status_Enable", [](auto* r) { Interrupt_Status_Enable(r, Enable); }, 0, 0x76,
         0x01, 0x01, "INTERRUPT", Enable},
        {"Access_Serial_Interface_To_FIFO",
         [](auto* r) { KX_ICM20649_Access_Serial_Interface_To_FIFO(r, Enable); }, 0, 0x03, 0x40,
         0x40, "INTERFACE_ACCESS_FIFO", Enable},
        {"Write_ACCEL_FIFO", [](auto* r) { KX_ICM20649_Write_ACCEL_FIFO(r, Enable); }, 0, 0x67,
         0x10, 0x10, "ACCEL_TO_FIFO", Enable},
        {"Write_GYRO_FIFO", [](auto* r) { KX_ICM20649_Write_GYRO_FIFO(r, Enable); }, 0, 0x67, 0x0E,
         0x0E, "GYRO_TO_FIFO", Enable},
        {"Write_TEMP_FIFO", [](auto* r) { KX_ICM20649_Write_TEMP_FIFO(r, Enable); }, 0, 0x67, 0x01,
         0x01, "TEMP_TO_FIFO", Enable},
        {"FIFO_Mode", [](auto* r) { KX_ICM20649_FIFO_Mode(r, STOP_ON_FULL_FIFO_SNAPSHOT); }, 0,
         0x69, 0x1F, 0x1F, "FIFO_MODE", STOP_ON_FULL_FIFO_SNAPSHOT},
        {"DMP_Reset", [](auto* r) { KX_ICM20649_DMP_Reset(r, Enable); }, 0, 0x03, 0x08, 0x08,
         nullptr, 0},
        {"DMP_Interrupt pin 1",
         [](auto*) { KX_ICM20649_DMP_Interrupt(INTERRUPT_ON_PIN_1, Enable); }, 0, 0x10, 0x02, 0x02,
         nullptr, 0},
        {"DMP_Interrupt pin 2",
         [](auto*) { KX_ICM20649_DMP_Interrupt(INTERRUPT_ON_PIN_2, Enable); }, 0, 0x10, 0x10, 0x10,
         nullptr, 0},
    };
    return cases;
}

// One field write (4 frames, right bank, other bits of the register as they
// were), then exactly one record field, whatever the register held before.
TEST_F(Settings, EachSingleFieldSetterWritesItsFieldAndMirrorsIt) {
    for (const auto& c : setter_cases()) {
        // Starting from 0x00 shows bits being set, 0xFF shows bits being cleared, and 0xA5 mixes
        // both, so a setter that overwrites its neighbours fails on at least one of them.
        for (uint8_t before : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0xA5}}) {
            SCOPED_TRACE(std::string(c.name) + " on " + hex({before}));
            chip.reg(c.bank, c.address) = before;
            chip.writes.clear();
            // The fill value must differ from what the rows store. If a field already held the
            // expected value, changed_fields could not tell a mirrored value from an untouched
            // one.
            fill(*record, 0xC3);
            const Korvex_ICM20649 was = *record;
            // Restarts the frame count for this pass, which is why the count below is 4 each time.
            // The chip's write log is separate and is cleared by hand above.
            mark();
            c.run(record.get());

            EXPECT_EQ(frames().size(), 4u);
            EXPECT_EQ(banks_selected(), (std::vector<uint8_t>{c.bank}));
            // For example, clearing mask 0x20 with bits 0x00 turns 0xA5 into 0x85 and 0xFF into
            // 0xDF. The cast is needed because the operators promote to int.
            const uint8_t expected = static_cast<uint8_t>((before & ~c.mask) | c.bits);
            EXPECT_EQ(hex({chip.reg(c.bank, c.address)}), hex({expected}));
            // Of the four frames two are writes; the others change nothing on the chip. This is an
            // ASSERT because the next line indexes the second entry.
            ASSERT_EQ(chip.writes.size(), 2u);  // REG_BANK_SEL, then the register
            EXPECT_EQ(chip.writes[1].address, c.address);

            const auto changed = changed_fields(was, *record);
            // The DMP reset and DMP interrupt rows have no mirror, so for them the whole record
            // must stay as it was.
            if (c.field == nullptr) {
                EXPECT_TRUE(changed.empty());
            } else {
                // Comparing the whole list, not just looking for the name, also catches a setter
                // that disturbs a second field.
                EXPECT_EQ(changed, (std::vector<std::string>{c.field}));
                EXPECT_EQ(value_of(*record, c.field), c.stored);
            }
        }
    }
}

// A failed transfer does not stop the mirror.
TEST_F(Settings, SettersMirrorTheValueEvenWhenTheChipNeverTookIt) {
    for (const auto& c : setter_cases()) {
        if (c.field == nullptr) continue;
        SCOPED_TRACE(c.name);
        chip.reg(c.bank, c.address) = 0x00;
        chip.writes.clear();
        fill(*record, 0xC3);
        mark();
        fail_transfer(2);  // the field write's read: the register is not written
        c.run(record.get());
        EXPECT_EQ(chip.writes.size(), 1u);  // REG_BANK_SEL only
        // The record holds the last requested value, not a confirmed one: after a failed transfer
        // it can differ from the chip.
        EXPECT_EQ(value_of(*record, c.field), c.stored);
    }
}

TEST_F(Settings, DmpInterruptForAnotherPinDoesNothing) {
    KX_ICM20649_DMP_Interrupt(static_cast<ICM20649_Interrupt_Pin>(2), Enable);
    // Zero transfers means that not even the bank select goes out for a pin value that matches
    // neither supported pin.
    EXPECT_EQ(transfers(), 0u);
}

TEST_F(Settings, DmpWritesEnableThenLowPowerAndRecordsTheEnable) {
    // Bit 7 starts set and the low-power bit starts clear, so both writes have a visible effect:
    // 0x80 becomes 0x00 and 0x00 becomes 0x01.
    chip.reg(0, 0x03) = 0x80;
    chip.reg(0, 0x54) = 0x00;
    KX_ICM20649_DMP(record.get(), Disable, DMP_LOW_POWER);
    // Two field writes, each made of a bank select followed by the register, which puts the
    // register writes at indexes 1 and 3.
    ASSERT_EQ(chip.writes.size(), 4u);
    EXPECT_EQ(chip.writes[1].address, 0x03);
    EXPECT_EQ(chip.writes[3].address, 0x54);
    EXPECT_EQ(chip.reg(0, 0x03), 0x00);
    EXPECT_EQ(chip.reg(0, 0x54), 0x01);
    EXPECT_EQ(record->DMP, Disable);
}

TEST_F(Settings, DmpWithAnotherLowPowerValueWritesNothingButRecordsTheEnable) {
    KX_ICM20649_DMP(record.get(), Enable, static_cast<ICM20649_DMP_LP>(2));
    // The unknown low-power value suppresses the enable write to 0x03 too, not just the write to
    // 0x54.
    EXPECT_EQ(transfers(), 0u);
    EXPECT_EQ(record->DMP, Enable);
}

// The function pointer fixes one signature, so the same loop body can run both setters. The last
// three members name the record fields each setter must change.
struct PinCase {
    const char* name;
    void (*run)(Korvex_ICM20649*, ICM20649_INT_Level, ICM20649_INT_Type, ICM20649_Latch_Type);
    uint8_t target;  // the register the setter writes
    uint8_t other;
    const char* level;
    const char* type;
    const char* latch;
};

// The INT1 pin's level, type and latch are bits 7..5 of INT_PIN_CFG (bank 0,
// 0x0F). The INT2 setter writes the same three bits to bank 0, 0x11, which is
// INT_ENABLE_1 (the sensor model's register map): reserved bits, not INT2 pin
// settings. Checked here is what each setter writes, and that it leaves the
// other register alone.
TEST_F(Settings, InterruptPinSettersWriteBits7To5InOrder) {
    const PinCase cases[] = {
        {"INT1 into INT_PIN_CFG", KX_ICM20649_Set_INT1_Pin, 0x0F, 0x11, "INT1_PIN_LEVEL",
         "INT1_PIN_TYPE", "INT1_PIN_LATCH"},
        {"INT2 into INT_ENABLE_1's reserved bits", KX_ICM20649_Set_INT2_Pin, 0x11, 0x0F,
         "INT2_PIN_LEVEL", "INT2_PIN_TYPE", "INT2_PIN_LATCH"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 0x0A has bits 3 and 1 set, both outside bits 7 to 5, so it reveals a setter that writes
        // the whole byte instead of its field.
        chip.reg(0, c.target) = 0x0A;
        chip.reg(0, c.other) = 0x0A;
        chip.writes.clear();
        // Zero works as the fill here because the three arguments of the first call are non-zero;
        // a zero argument would be missing from changed_fields.
        fill(*record, 0);
        const Korvex_ICM20649 was = *record;
        c.run(record.get(), ACTIVE_LOW, OPEN_DRAIN, HELD_STATUS_CLEAR);
        std::vector<std::string> values;
        for (const auto& w : chip.writes) {
            // Address 0x7F is the bank select. Dropping it leaves the register writes as address
            // and value pairs, such as 0f8a.
            if (w.address != 0x7F) values.push_back(hex({w.address, w.value}));
        }
        const std::string target = hex({c.target});
        // Three separate field writes build on each other: 0x0A with bit 7 gives 0x8A, then bit 6
        // gives 0xCA, then bit 5 gives 0xEA. Merging them into one write or changing their order
        // breaks this.
        EXPECT_EQ(values, (std::vector<std::string>{target + "8a", target + "ca", target + "ea"}));
        EXPECT_EQ(chip.reg(0, c.other), 0x0A);
        EXPECT_EQ(changed_fields(was, *record),
                  (std::vector<std::string>{c.level, c.type, c.latch}));
        EXPECT_EQ(value_of(*record, c.level), ACTIVE_LOW);
        EXPECT_EQ(value_of(*record, c.type), OPEN_DRAIN);
        EXPECT_EQ(value_of(*record, c.latch), HELD_STATUS_CLEAR);

        // The opposite settings must clear the same three bits again, from 0xEA back to 0x0A.
        c.run(record.get(), ACTIVE_HIGH, PUSH_PULL, _50_US);
        EXPECT_EQ(chip.reg(0, c.target), 0x0A);
    }
}

// A row describes the end state, not the steps. A register's mask covers bits that must end at a
// known value; bits outside it must keep what they held before the call.
struct PowerCase {
    ICM20649_Power_Mode pmode;
    // Bits each register has touched, and which of them end set.
    uint8_t pwr1_mask, pwr1_set, pwr2_mask, pwr2_set, lp_mask, lp_set;
    // Counts field writes, including those later undone. In sleep-off, four of the eight go to
    // register 0x07 alone: both sensors are enabled and then disabled.
    size_t field_writes;
    ICM20649_Ability temperature;
    ICM20649_Sensor sensors;
    ICM20649_Sleep sleep;  // 0xC3 when the record field is left alone
    // Plain integers, so that a row can expect the raw fill value 0xC3 without a cast.
    int64_t accel_mode, gyro_mode;
};

// Adds the parameter to the Settings fixture, so each power mode runs as a test of its own.
class PowerManagement : public Settings, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(PowerManagement, EndsInTheRequestedPowerState) {
    const auto c = GetParam();
    for (uint8_t before : {uint8_t{0x00}, uint8_t{0xFF}}) {
        SCOPED_TRACE(hex({before}));
        chip.reg(0, 0x06) = before;
        chip.reg(0, 0x07) = before;
        chip.reg(0, 0x05) = before;
        chip.writes.clear();
        fill(*record, 0xC3);
        const Korvex_ICM20649 was = *record;
        mark();
        KX_ICM20649_Set_Power_Management(record.get(), c.pmode);

        // For sleep-off the mask is 0x68 and the set bits are 0x48: a start of 0x00 ends at 0x48,
        // and 0xFF ends at 0xDF, with the bits outside the mask intact.
        EXPECT_EQ(hex({chip.reg(0, 0x06)}), hex({uint8_t((before & ~c.pwr1_mask) | c.pwr1_set)}));
        EXPECT_EQ(hex({chip.reg(0, 0x07)}), hex({uint8_t((before & ~c.pwr2_mask) | c.pwr2_set)}));
        EXPECT_EQ(hex({chip.reg(0, 0x05)}), hex({uint8_t((before & ~c.lp_mask) | c.lp_set)}));
        // Each field write is a read followed by a write of its register, so seven field writes
        // make 14 register frames. Bank selects are not in this count.
        EXPECT_EQ(register_frames().size(), 2 * c.field_writes);
        EXPECT_EQ(delays(), (std::vector<uint32_t>{1}));

        EXPECT_EQ(record->TEMPERATURE, c.temperature);
        EXPECT_EQ(record->ACCEL, c.sensors);
        EXPECT_EQ(record->GYRO, c.sensors);
        EXPECT_EQ(value_of(*record, "IS_ICM20649_SLEEP"), c.sleep);
        EXPECT_EQ(value_of(*record, "ACCEL_POWER_MODE"), c.accel_mode);
        EXPECT_EQ(value_of(*record, "GYRO_POWER_MODE"), c.gyro_mode);
        // The clock source shares register 0x06 with the sleep and temperature bits, so a power
        // mode change has to leave both its bits and its record field alone.
        EXPECT_EQ(record->CLOCK_SOURCE, was.CLOCK_SOURCE);
    }
}

constexpr auto kUntouched = static_cast<ICM20649_Sleep>(0xC3);

// Low power differs from low noise in bit 5 of 0x06 and bits 5:4 of 0x05. Sleep-off leaves 0x05 as
// it was, although the accelerometer mode in the record changes. The cast value 3 still enables
// the sensors and temperature, but leaves the sleep bit and both power modes alone.
INSTANTIATE_TEST_SUITE_P(
    Modes, PowerManagement,
    ::testing::Values(PowerCase{ICM20649_LOW_NOISE, 0x68, 0x00, 0x3F, 0x00, 0x30, 0x00, 7, Enable,
                                SENSOR_ENABLE, ICM20649_AWAKE, ICM20649_LOW_NOISE,
                                ICM20649_LOW_NOISE},
                      PowerCase{ICM20649_LOW_POWER, 0x68, 0x20, 0x3F, 0x00, 0x30, 0x30, 7, Enable,
                                SENSOR_ENABLE, ICM20649_AWAKE, ICM20649_LOW_POWER,
                                ICM20649_LOW_POWER},
                      PowerCase{ICM20649_SLEEP_OFF, 0x68, 0x48, 0x3F, 0x3F, 0x00, 0x00, 8, Disable,
                                SENSOR_DISABLE, ICM20649_SLEEP, ICM20649_SLEEP_OFF, 0xC3},
                      PowerCase{static_cast<ICM20649_Power_Mode>(3), 0x28, 0x20, 0x3F, 0x00, 0x00,
                                0x00, 4, Enable, SENSOR_ENABLE, kUntouched, 0xC3, 0xC3}));

TEST_F(Settings, SleepOffWritesTheEnablesFirstAndThenUndoesThem) {
    chip.reg(0, 0x07) = 0x00;
    KX_ICM20649_Set_Power_Management(record.get(), ICM20649_SLEEP_OFF);
    std::vector<uint8_t> pwr2;
    for (const auto& w : chip.writes) {
        if (w.address == 0x07) pwr2.push_back(w.value);
    }
    // Accelerometer and gyroscope are enabled first, which writes 0x00 twice, then disabled in the
    // same order: 0x38, then 0x38 with 0x07 gives 0x3F. The end state alone would not show these
    // steps.
    EXPECT_EQ(pwr2, (std::vector<uint8_t>{0x00, 0x00, 0x38, 0x3F}));
}

struct ScaleCase {
    uint8_t fs;
    uint8_t bits;  // bits 2:1 of the config register, in place
    // Listed by hand, since no single rounding rule gives the column: 65.5 is stored as 65 but
    // 32.8 as 33.
    int64_t integer_factor;
    float precise;  // gyroscope only
};

TEST_F(Settings, GyroFullScaleSetsRangeAndBothSensitivities) {
    const ScaleCase cases[] = {{FS_500_DPS, 0x00, 65, 65.5f},  {FS_1000_DPS, 0x02, 33, 32.8f},
                               {FS_2000_DPS, 0x04, 16, 16.4f}, {FS_4000_DPS, 0x06, 8, 8.2f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.fs));
        chip.reg(2, 0x01) = 0xF9;  // everything but the range bits set
        KX_ICM20649_GYRO_Full_Scale(record.get(), static_cast<ICM20649_Gyro_Fs_Sel>(c.fs));
        EXPECT_EQ(chip.reg(2, 0x01), 0xF9 | c.bits);
        EXPECT_EQ(record->GYRO_FULL_SCALE, c.fs);
        EXPECT_EQ(record->GYRO_SCALE_FACTOR, c.integer_factor);
        // The comparison is exact, so the driver has to store the rounded figure itself. A
        // computed 32768 / 4000 = 8.192 would not equal 8.2.
        EXPECT_EQ(record->PRECISE_GYRO_SF, c.precise);
    }
}

TEST_F(Settings, AccelFullScaleSetsRangeAndSensitivity) {
    // The factors are 32768 counts divided by the range, except that the 30 g setting uses 1024,
    // which is 32768 / 32. The last column is unused here.
    const ScaleCase cases[] = {{FULL_SCALE_4g, 0x00, 8192, 0},
                               {FULL_SCALE_8g, 0x02, 4096, 0},
                               {FULL_SCALE_16g, 0x04, 2048, 0},
                               {FULL_SCALE_30g, 0x06, 1024, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.fs));
        chip.reg(2, 0x14) = 0x00;
        KX_ICM20649_ACCEL_Full_Scale(record.get(), static_cast<ICM20649_Accel_Fs_Sel>(c.fs));
        EXPECT_EQ(chip.reg(2, 0x14), c.bits);
        EXPECT_EQ(record->ACCEL_FULL_SCALE, c.fs);
        EXPECT_EQ(record->ACCEL_SCALE_FACTOR, c.integer_factor);
    }
}

// A range outside the enumeration would reach the chip cut to its 2-bit
// field while the record's scale factor fell back to another range: it is
// refused instead, with no transfer, and chip and record keep the range they
// agree on.
TEST_F(Settings, FullScalesOutsideTheirEnumerationAreRefused) {
    // Cut to two bits, 4, 5 and 0xFF would become 0, 1 and 3, each of which looks like a valid
    // range on the chip.
    for (const uint8_t fs : {4, 5, 0xFF}) {
        SCOPED_TRACE(int(fs));
        // Both starting ranges have field value 2, which none of the cut values equals, so a
        // refused value that leaked through would change the register.
        KX_ICM20649_GYRO_Full_Scale(record.get(), FS_2000_DPS);
        KX_ICM20649_ACCEL_Full_Scale(record.get(), FULL_SCALE_16g);
        const uint8_t gyro_config = chip.reg(2, 0x01), accel_config = chip.reg(2, 0x14);
        // Placed after the valid settings, so that transfers() counts the refused calls alone.
        mark();
        KX_ICM20649_GYRO_Full_Scale(record.get(), static_cast<ICM20649_Gyro_Fs_Sel>(fs));
        KX_ICM20649_ACCEL_Full_Scale(record.get(), static_cast<ICM20649_Accel_Fs_Sel>(fs));
        EXPECT_EQ(transfers(), 0u);
        EXPECT_EQ(chip.reg(2, 0x01), gyro_config);
        EXPECT_EQ(chip.reg(2, 0x14), accel_config);
        EXPECT_EQ(record->GYRO_FULL_SCALE, FS_2000_DPS);
        EXPECT_EQ(record->GYRO_SCALE_FACTOR, SCALE_FACTOR_16p4_LSB_DPS);
        EXPECT_EQ(record->PRECISE_GYRO_SF, 16.4f);
        EXPECT_EQ(record->ACCEL_FULL_SCALE, FULL_SCALE_16g);
        EXPECT_EQ(record->ACCEL_SCALE_FACTOR, SCALE_FACTOR_2048_LSB_g);
    }
}

struct RateCase {
    uint16_t rate_hz;
    uint8_t config;  // filter register: bits 5:3 setting, bit 0 filter in use
    bool read_fails;
    // Bytes are in the order sent. The accelerometer's divider goes high byte first, so 1124 is
    // {0x04, 0x64}.
    std::vector<uint8_t> written;  // divider bytes written, empty when the request is dropped
};

struct RateOperation {
    const char* name;
    void (*run)(Korvex_ICM20649*, uint16_t);
    uint8_t config_register;
    // In write order, matched one for one with the bytes in RateCase::written.
    std::vector<uint8_t> divider_registers;
    const char* rate_field;
    const char* divider_field;
};

class OutputRate : public Settings,
                   public ::testing::WithParamInterface<std::tuple<RateOperation, RateCase>> {};

TEST_P(OutputRate, WritesTheDividerOnlyWithTheFilterInUse) {
    const auto& [op, c] = GetParam();
    chip.reg(2, op.config_register) = c.config;
    // 777 and 99 are neither a requested rate nor a resulting divider in the cases, so finding
    // them afterwards proves the fields were not written.
    set_value(*record, op.rate_field, 777);
    set_value(*record, op.divider_field, 99);
    if (c.read_fails) fail_transfer(2);
    op.run(record.get(), c.rate_hz);

    // Two filter reads plus one frame per divider byte: three frames for a gyroscope write, four
    // for the accelerometer. The divider is written directly, without reading it first.
    EXPECT_EQ(register_frames().size(), 2 + c.written.size());
    std::vector<uint8_t> read_addresses, written, written_to;
    for (const auto& f : register_frames()) {
        if (f.mosi.empty()) continue;  // the failed transfer moved nothing
        // Bit 7 of the first byte marks a read and the low seven bits are the address. In a write
        // the second byte is the data.
        if (f.mosi[0] & 0x80) {
            read_addresses.push_back(f.mosi[0] & 0x7F);
        } else {
            written_to.push_back(f.mosi[0]);
            written.push_back(f.mosi[1]);
        }
    }
    // Filter enable, then setting: two reads of the filter register.
    EXPECT_EQ(read_addresses.size(), c.read_fails ? 1u : 2u);
    for (uint8_t a : read_addresses) EXPECT_EQ(a, op.config_register);
    EXPECT_EQ(written, c.written);
    if (c.written.empty()) {
        // A dropped request must leave the divider registers and the record alone, so the record
        // goes on describing the earlier rate.
        EXPECT_TRUE(written_to.empty());
        EXPECT_EQ(value_of(*record, op.rate_field), 777);
        EXPECT_EQ(value_of(*record, op.divider_field), 99);
    } else {
        EXPECT_EQ(written_to, op.divider_registers);
        // The record keeps the requested rate, not the achieved one. A request for 300 Hz gives
        // divider 2, hence 1125 / 3 = 375 Hz, yet 300 is stored.
        EXPECT_EQ(value_of(*record, op.rate_field), c.rate_hz);
        int64_t divider = 0;
        // Rebuilds the number from high byte to low: {0x01, 0x18} gives 1 * 256 + 24 = 280.
        for (uint8_t b : c.written) divider = divider * 256 + b;
        EXPECT_EQ(value_of(*record, op.divider_field), divider);
    }
    for (uint8_t bank : banks_selected()) EXPECT_EQ(bank, 2);
}

const RateOperation kGyroRate{"gyro",
                              KX_ICM20649_GYRO_Output_Sample_Rate,
                              0x01,
                              {0x00},
                              "GYRO_SAMPLE_RATE",
                              "GYRO_SAMPLE_DEVIDE"};
// Two divider bytes, with the high one at 0x10, let the accelerometer reach 1 Hz without
// saturating.
const RateOperation kAccelRate{"accel",
                               KX_ICM20649_ACCEL_Output_Sample_Rate,
                               0x14,
                               {0x10, 0x11},
                               "ACCEL_SAMPLE_RATE",
                               "ACCEL_SAMPLE_DEVIDE"};

// Filter in use at setting 1: 0b001'00'1.
constexpr uint8_t kFilterOn = 0x09;

// The divider is 1125 / rate in whole numbers, minus 1. 500 gives 2 - 1 = 1, 300 gives 3 - 1 = 2
// because 3.75 is cut and not rounded, and 5 gives 225 - 1 = 224. A rate of 4 would need 280, so
// it is held at 255; above 1125 the quotient is 0 and the divider is held at 0.
INSTANTIATE_TEST_SUITE_P(
    Gyro, OutputRate,
    ::testing::Combine(
        ::testing::Values(kGyroRate),
        ::testing::Values(RateCase{500, kFilterOn, false, {0x01}},
                          RateCase{300, kFilterOn, false, {0x02}},
                          RateCase{1125, kFilterOn, false, {0x00}},
                          RateCase{5, kFilterOn, false, {224}},
                          RateCase{500, 0x31, false, {0x01}},    // setting 6, range bits set
                          RateCase{4, kFilterOn, false, {255}},  // saturates, no wrap to 24
                          RateCase{1, kFilterOn, false, {255}},
                          RateCase{2000, kFilterOn, false, {0x00}},  // saturates, no wrap to 255
                          RateCase{65535, kFilterOn, false, {0x00}},
                          RateCase{0, kFilterOn, false, {}},      // no defined divider
                          RateCase{500, 0x08, false, {}},         // filter bypassed
                          RateCase{500, 0x01, false, {}},         // setting 0
                          RateCase{500, 0x39, false, {}},         // setting 7
                          RateCase{500, kFilterOn, true, {}})));  // read failed

// The same formula with a wider divider: 4 Hz gives 280 = 0x0118 and 1 Hz gives 1124 = 0x0464,
// where the gyroscope stops at 255. The conditions that drop a request are the same as for the
// gyroscope: rate 0, filter bypassed, setting 0 or 7, or a failed read.
INSTANTIATE_TEST_SUITE_P(
    Accel, OutputRate,
    ::testing::Combine(::testing::Values(kAccelRate),
                       ::testing::Values(RateCase{500, kFilterOn, false, {0x00, 0x01}},
                                         RateCase{1, kFilterOn, false, {0x04, 0x64}},
                                         RateCase{1125, kFilterOn, false, {0x00, 0x00}},
                                         RateCase{300, kFilterOn, false, {0x00, 0x02}},
                                         RateCase{4, kFilterOn, false, {0x01, 0x18}},
                                         RateCase{2000, kFilterOn, false, {0x00, 0x00}},
                                         RateCase{0, kFilterOn, false, {}},
                                         RateCase{500, 0x08, false, {}},
                                         RateCase{500, 0x01, false, {}},
                                         RateCase{500, 0x39, false, {}},
                                         RateCase{500, kFilterOn, true, {}})));

}  // namespace
}  // namespace kx::test
