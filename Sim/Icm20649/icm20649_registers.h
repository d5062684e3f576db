// The ICM-20649's register map as the chip model sees it: every register the
// map defines, written once as data (bank, address, reset value, access flags,
// defined bits).
//
// This is the chip's side of the bus. The firmware driver keeps its own map of
// the registers it uses; the two are deliberately independent so that a
// mistake in one shows up as a test failure against the other.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace kx::sim::icm20649 {

inline constexpr unsigned kBanks = 4;
inline constexpr unsigned kAddressesPerBank = 128;

// Access flags of a register.
enum RegFlag : uint8_t {
    kPlain = 0,
    kReadOnly = 1u << 0,     // writes are ignored (and counted)
    kClearOnRead = 1u << 1,  // reading returns the value, then clears it
    kNoIncrement = 1u << 2,  // burst reads stay on this address (FIFO_R_W)
};

struct RegisterInfo {
    uint8_t bank;
    uint8_t address;
    const char* name;
    uint8_t reset;
    uint8_t flags;
    uint8_t self_clearing;  // bits that read back 0 right after they are written as 1
    uint8_t defined;        // bits the register map defines; the others are reserved
};

// Addresses (bank 0 unless the name says otherwise).
namespace reg {
inline constexpr uint8_t WHO_AM_I = 0x00;
inline constexpr uint8_t USER_CTRL = 0x03;
inline constexpr uint8_t LP_CONFIG = 0x05;
inline constexpr uint8_t PWR_MGMT_1 = 0x06;
inline constexpr uint8_t PWR_MGMT_2 = 0x07;
inline constexpr uint8_t INT_PIN_CFG = 0x0F;
inline constexpr uint8_t INT_ENABLE = 0x10;
inline constexpr uint8_t INT_ENABLE_1 = 0x11;
inline constexpr uint8_t INT_STATUS_1 = 0x1A;
inline constexpr uint8_t INT_STATUS_2 = 0x1B;
inline constexpr uint8_t ACCEL_XOUT_H = 0x2D;  // first of 14 data registers, up to TEMP_OUT_L
inline constexpr uint8_t TEMP_OUT_L = 0x3A;
inline constexpr uint8_t FIFO_EN_2 = 0x67;
inline constexpr uint8_t FIFO_RST = 0x68;
inline constexpr uint8_t FIFO_MODE = 0x69;
inline constexpr uint8_t FIFO_COUNTH = 0x70;
inline constexpr uint8_t FIFO_COUNTL = 0x71;
inline constexpr uint8_t FIFO_R_W = 0x72;
inline constexpr uint8_t DATA_RDY_STATUS = 0x74;
inline constexpr uint8_t FIFO_CFG = 0x76;
inline constexpr uint8_t REG_BANK_SEL = 0x7F;  // one register, answers in every bank

inline constexpr uint8_t B2_GYRO_SMPLRT_DIV = 0x00;
inline constexpr uint8_t B2_GYRO_CONFIG_1 = 0x01;
inline constexpr uint8_t B2_GYRO_CONFIG_2 = 0x02;
inline constexpr uint8_t B2_ACCEL_SMPLRT_DIV_1 = 0x10;  // bits 11..8 of the divider
inline constexpr uint8_t B2_ACCEL_SMPLRT_DIV_2 = 0x11;  // bits 7..0
inline constexpr uint8_t B2_ACCEL_CONFIG = 0x14;
inline constexpr uint8_t B2_ACCEL_CONFIG_2 = 0x15;
inline constexpr uint8_t B2_TEMP_CONFIG = 0x53;
inline constexpr uint8_t B2_MOD_CTRL_USR = 0x54;
}  // namespace reg

// Bits the chip itself acts on.
namespace bit {
inline constexpr uint8_t USER_CTRL_FIFO_EN = 1u << 6;
inline constexpr uint8_t PWR_MGMT_1_DEVICE_RESET = 1u << 7;
inline constexpr uint8_t PWR_MGMT_1_SLEEP = 1u << 6;
inline constexpr uint8_t PWR_MGMT_1_TEMP_DIS = 1u << 3;
inline constexpr uint8_t PWR_MGMT_1_CLKSEL = 0x07;
inline constexpr uint8_t CLKSEL_STOP = 7;               // stops the clock
inline constexpr uint8_t PWR_MGMT_2_ACCEL_X_OFF = 1u << 5;  // Y bit 4, Z bit 3
inline constexpr uint8_t PWR_MGMT_2_GYRO_X_OFF = 1u << 2;   // Y bit 1, Z bit 0
inline constexpr uint8_t INT_STATUS_1_RAW_DATA_RDY = 1u << 0;
inline constexpr uint8_t INT_STATUS_2_FIFO_OVERFLOW = 0x1F;  // bit 0 alone unless FIFO_CFG bit 0
inline constexpr uint8_t DATA_RDY_STATUS_RAW = 0x0F;
inline constexpr uint8_t FIFO_EN_2_ACCEL = 1u << 4;
inline constexpr uint8_t FIFO_EN_2_GYRO_Z = 1u << 3;
inline constexpr uint8_t FIFO_EN_2_GYRO_Y = 1u << 2;
inline constexpr uint8_t FIFO_EN_2_GYRO_X = 1u << 1;
inline constexpr uint8_t FIFO_EN_2_TEMP = 1u << 0;
inline constexpr uint8_t FIFO_RST_MASK = 0x1F;
inline constexpr uint8_t FIFO_MODE_SNAPSHOT = 0x1F;   // any of these bits set: snapshot
inline constexpr uint8_t FIFO_CFG_PER_SENSOR = 1u << 0;
inline constexpr uint8_t REG_BANK_SEL_BANK = 0x30;
inline constexpr unsigned REG_BANK_SEL_SHIFT = 4;
inline constexpr uint8_t CONFIG_FCHOICE = 1u << 0;    // GYRO_CONFIG_1 / ACCEL_CONFIG: filter enabled
inline constexpr uint8_t CONFIG_FS_SEL = 0x06;        // full scale, bits 2..1
inline constexpr unsigned CONFIG_FS_SHIFT = 1;
inline constexpr uint8_t CONFIG_DLPFCFG = 0x38;       // filter setting, bits 5..3
inline constexpr unsigned CONFIG_DLPFCFG_SHIFT = 3;
}  // namespace bit

inline constexpr uint8_t kWhoAmI = 0xE1;

// Every register the chip's map defines, bank by bank: reset value, access
// rule, self-clearing bits and the bits the map defines (the rest of the byte
// is reserved). An address a bank does not list is not a register of the
// chip: it stores what is written (reads give it back) and resets to 0x00, and
// a write to it, like a write that sets a reserved bit, is counted. Which of
// these entries the datasheet pages confirm and which follow the register-
// compatible sibling's map is listed in README.md ("Register map").
inline constexpr std::array<RegisterInfo, 99> kRegisterMap{{
    // ---- bank 0 ----
    {0, reg::WHO_AM_I, "WHO_AM_I", kWhoAmI, kReadOnly, 0, 0xFF},
    {0, reg::USER_CTRL, "USER_CTRL", 0x00, kPlain, 0x0C, 0xFE},  // DMP_RST, SRAM_RST self-clear
    {0, reg::LP_CONFIG, "LP_CONFIG", 0x40, kPlain, 0, 0x70},
    {0, reg::PWR_MGMT_1, "PWR_MGMT_1", 0x41, kPlain, 0, 0xEF},  // DEVICE_RESET clears when the reset ends
    {0, reg::PWR_MGMT_2, "PWR_MGMT_2", 0x00, kPlain, 0, 0x3F},
    {0, reg::INT_PIN_CFG, "INT_PIN_CFG", 0x00, kPlain, 0, 0xFE},
    {0, reg::INT_ENABLE, "INT_ENABLE", 0x00, kPlain, 0, 0x8F},
    {0, reg::INT_ENABLE_1, "INT_ENABLE_1", 0x00, kPlain, 0, 0x01},
    {0, 0x12, "INT_ENABLE_2", 0x00, kPlain, 0, 0x1F},
    {0, 0x13, "INT_ENABLE_3", 0x00, kPlain, 0, 0x1F},
    {0, 0x17, "I2C_MST_STATUS", 0x00, kReadOnly | kClearOnRead, 0, 0xFF},
    {0, 0x19, "INT_STATUS", 0x00, kReadOnly | kClearOnRead, 0, 0xFF},
    {0, reg::INT_STATUS_1, "INT_STATUS_1", 0x00, kReadOnly | kClearOnRead, 0, 0x01},
    {0, reg::INT_STATUS_2, "INT_STATUS_2", 0x00, kReadOnly | kClearOnRead, 0, 0x1F},
    {0, 0x1C, "INT_STATUS_3", 0x00, kReadOnly | kClearOnRead, 0, 0x1F},
    {0, 0x28, "DELAY_TIMEH", 0x00, kReadOnly, 0, 0xFF},
    {0, 0x29, "DELAY_TIMEL", 0x00, kReadOnly, 0, 0xFF},
    {0, 0x2D, "ACCEL_XOUT_H", 0x00, kReadOnly, 0, 0xFF},
    {0, 0x2E, "ACCEL_XOUT_L", 0x00, kReadOnly, 0, 0xFF},
    {0, 0x2F, "ACCEL_YOUT_H", 0x00, kReadOnly, 0, 0xFF},
    {0, 0x30, "ACCEL_YOUT_L", 0x00, kReadOnly, 0, 0xFF},
    {0, 0x31, "ACCEL_ZOUT_H", 0x00, kReadOnly, 0, 0xFF},
    {0, 0x32, "ACCEL_ZOUT_L", 0x00, kReadOnly, 0, 0xFF},
    {0, 0x33, "GYRO_XOUT_H", 0x00, kReadOnly, 0, 0xFF},
    {0, 0x34, "GYRO_XOUT_L", 0x00, kReadOnly, 0, 0xFF},
    {0, 0x35, "GYRO_YOUT_H", 0x00, kReadOnly, 0, 0xFF},
    {0, 0x36, "GYRO_YOUT_L", 0x00, kReadOnly, 0, 0xFF},
    {0, 0x37, "GYRO_ZOUT_H", 0x00, kReadOnly, 0, 0xFF},
    {0, 0x38, "GYRO_ZOUT_L", 0x00, kReadOnly, 0, 0xFF},
    {0, 0x39, "TEMP_OUT_H", 0x00, kReadOnly, 0, 0xFF},
    {0, 0x3A, "TEMP_OUT_L", 0x00, kReadOnly, 0, 0xFF},
    {0, 0x3B, "EXT_SLV_SENS_DATA_00", 0x00, kReadOnly, 0, 0xFF},  // ... to _23 at 0x52
    {0, 0x3C, "EXT_SLV_SENS_DATA_01", 0x00, kReadOnly, 0, 0xFF},
    {0, 0x3D, "EXT_SLV_SENS_DATA_02", 0x00, kReadOnly, 0, 0xFF},
    {0, 0x3E, "EXT_SLV_SENS_DATA_03", 0x00, kReadOnly, 0, 0xFF},
    {0, 0x3F, "EXT_SLV_SENS_DATA_04", 0x00, kReadOnly, 0, 0xFF},
    {0, 0x40, "EXT_SLV_SENS_DATA_05", 0x00, kReadOnly, 0, 0xFF},
    {0, 0x41, "EXT_SLV_SENS_DATA_06", 0x00, kReadOnly, 0, 0xFF},
    {0, 0x42, "EXT_SLV_SENS_DATA_07", 0x00, kReadOnly, 0, 0xFF},
    {0, 0x43, "EXT_SLV_SENS_DATA_08", 0x00, kReadOnly, 0, 0xFF},
    {0, 0x44, "EXT_SLV_SENS_DATA_09", 0x00, kReadOnly, 0, 0xFF},
    {0, 0x45, "EXT_SLV_SENS_DATA_10", 0x00, kReadOnly, 0, 0xFF},
    {0, 0x46, "EXT_SLV_SENS_DATA_11", 0x00, kReadOnly, 0, 0xFF},
    {0, 0x47, "EXT_SLV_SENS_DATA_12", 0x00, kReadOnly, 0, 0xFF},
    {0, 0x48, "EXT_SLV_SENS_DATA_13", 0x00, kReadOnly, 0, 0xFF},
    {0, 0x49, "EXT_SLV_SENS_DATA_14", 0x00, kReadOnly, 0, 0xFF},
    {0, 0x4A, "EXT_SLV_SENS_DATA_15", 0x00, kReadOnly, 0, 0xFF},
    {0, 0x4B, "EXT_SLV_SENS_DATA_16", 0x00, kReadOnly, 0, 0xFF},
    {0, 0x4C, "EXT_SLV_SENS_DATA_17", 0x00, kReadOnly, 0, 0xFF},
    {0, 0x4D, "EXT_SLV_SENS_DATA_18", 0x00, kReadOnly, 0, 0xFF},
    {0, 0x4E, "EXT_SLV_SENS_DATA_19", 0x00, kReadOnly, 0, 0xFF},
    {0, 0x4F, "EXT_SLV_SENS_DATA_20", 0x00, kReadOnly, 0, 0xFF},
    {0, 0x50, "EXT_SLV_SENS_DATA_21", 0x00, kReadOnly, 0, 0xFF},
    {0, 0x51, "EXT_SLV_SENS_DATA_22", 0x00, kReadOnly, 0, 0xFF},
    {0, 0x52, "EXT_SLV_SENS_DATA_23", 0x00, kReadOnly, 0, 0xFF},
    {0, 0x66, "FIFO_EN_1", 0x00, kPlain, 0, 0x0F},
    {0, reg::FIFO_EN_2, "FIFO_EN_2", 0x00, kPlain, 0, 0x1F},
    {0, reg::FIFO_RST, "FIFO_RST", 0x00, kPlain, 0, 0x1F},
    {0, reg::FIFO_MODE, "FIFO_MODE", 0x00, kPlain, 0, 0x1F},
    {0, reg::FIFO_COUNTH, "FIFO_COUNTH", 0x00, kReadOnly, 0, 0x1F},  // reads the live count
    {0, reg::FIFO_COUNTL, "FIFO_COUNTL", 0x00, kReadOnly, 0, 0xFF},
    {0, reg::FIFO_R_W, "FIFO_R_W", 0x00, kReadOnly | kNoIncrement, 0, 0xFF},  // reads pop the FIFO
    {0, reg::DATA_RDY_STATUS, "DATA_RDY_STATUS", 0x00, kReadOnly | kClearOnRead, 0, 0x8F},
    {0, reg::FIFO_CFG, "FIFO_CFG", 0x00, kPlain, 0, 0x01},
    {0, 0x7C, "MEM_START_ADDR", 0x00, kPlain, 0, 0xFF},
    {0, 0x7D, "MEM_R_W", 0x00, kPlain, 0, 0xFF},
    {0, 0x7E, "MEM_BANK_SEL", 0x00, kPlain, 0, 0xFF},
    // ---- bank 1 ----
    {1, 0x02, "SELF_TEST_X_GYRO", 0x00, kPlain, 0, 0xFF},
    {1, 0x03, "SELF_TEST_Y_GYRO", 0x00, kPlain, 0, 0xFF},
    {1, 0x04, "SELF_TEST_Z_GYRO", 0x00, kPlain, 0, 0xFF},
    {1, 0x0E, "SELF_TEST_X_ACCEL", 0x00, kPlain, 0, 0xFF},
    {1, 0x0F, "SELF_TEST_Y_ACCEL", 0x00, kPlain, 0, 0xFF},
    {1, 0x10, "SELF_TEST_Z_ACCEL", 0x00, kPlain, 0, 0xFF},
    {1, 0x14, "XA_OFFS_H", 0x00, kPlain, 0, 0xFF},
    {1, 0x15, "XA_OFFS_L", 0x00, kPlain, 0, 0xFE},
    {1, 0x17, "YA_OFFS_H", 0x00, kPlain, 0, 0xFF},
    {1, 0x18, "YA_OFFS_L", 0x00, kPlain, 0, 0xFE},
    {1, 0x1A, "ZA_OFFS_H", 0x00, kPlain, 0, 0xFF},
    {1, 0x1B, "ZA_OFFS_L", 0x00, kPlain, 0, 0xFE},
    {1, 0x28, "TIMEBASE_CORRECTION_PLL", 0x00, kPlain, 0, 0xFF},
    // ---- bank 2 ----
    {2, reg::B2_GYRO_SMPLRT_DIV, "GYRO_SMPLRT_DIV", 0x00, kPlain, 0, 0xFF},
    {2, reg::B2_GYRO_CONFIG_1, "GYRO_CONFIG_1", 0x01, kPlain, 0, 0x3F},
    {2, reg::B2_GYRO_CONFIG_2, "GYRO_CONFIG_2", 0x00, kPlain, 0, 0x3F},
    {2, 0x03, "XG_OFFS_USRH", 0x00, kPlain, 0, 0xFF},
    {2, 0x04, "XG_OFFS_USRL", 0x00, kPlain, 0, 0xFF},
    {2, 0x05, "YG_OFFS_USRH", 0x00, kPlain, 0, 0xFF},
    {2, 0x06, "YG_OFFS_USRL", 0x00, kPlain, 0, 0xFF},
    {2, 0x07, "ZG_OFFS_USRH", 0x00, kPlain, 0, 0xFF},
    {2, 0x08, "ZG_OFFS_USRL", 0x00, kPlain, 0, 0xFF},
    {2, 0x09, "ODR_ALIGN_EN", 0x00, kPlain, 0, 0x01},
    {2, reg::B2_ACCEL_SMPLRT_DIV_1, "ACCEL_SMPLRT_DIV_1", 0x00, kPlain, 0, 0x0F},
    {2, reg::B2_ACCEL_SMPLRT_DIV_2, "ACCEL_SMPLRT_DIV_2", 0x00, kPlain, 0, 0xFF},
    {2, 0x12, "ACCEL_INTEL_CTRL", 0x00, kPlain, 0, 0x03},
    {2, 0x13, "ACCEL_WOM_THR", 0x00, kPlain, 0, 0xFF},
    {2, reg::B2_ACCEL_CONFIG, "ACCEL_CONFIG", 0x01, kPlain, 0, 0x3F},
    {2, reg::B2_ACCEL_CONFIG_2, "ACCEL_CONFIG_2", 0x00, kPlain, 0, 0x1F},
    {2, 0x52, "FSYNC_CONFIG", 0x00, kPlain, 0, 0xDF},
    {2, reg::B2_TEMP_CONFIG, "TEMP_CONFIG", 0x00, kPlain, 0, 0x07},
    {2, reg::B2_MOD_CTRL_USR, "MOD_CTRL_USR", 0x00, kPlain, 0, 0x01},
}};
// REG_BANK_SEL is not in the table: it is one register shared by all banks,
// stores all eight bits (bits 5..4 are defined, the rest reserved) and resets
// to 0x00. Bank 3 (the auxiliary I2C master's registers on the sibling chip)
// lists nothing: this chip has no auxiliary I2C bus.
inline constexpr uint8_t kRegBankSelDefined = 0x30;

// Each (bank, address) once, inside the bank, REG_BANK_SEL not among them.
constexpr bool register_map_well_formed() {
    for (size_t i = 0; i < kRegisterMap.size(); ++i) {
        const RegisterInfo& r = kRegisterMap[i];
        if (r.name == nullptr || r.bank >= kBanks || r.address >= reg::REG_BANK_SEL) return false;
        for (size_t j = i + 1; j < kRegisterMap.size(); ++j) {
            if (kRegisterMap[j].bank == r.bank && kRegisterMap[j].address == r.address) return false;
        }
    }
    return true;
}
static_assert(register_map_well_formed());

// The entry for (bank, address), if it has one.
constexpr std::optional<RegisterInfo> find_register(uint8_t bank, uint8_t address) {
    for (const RegisterInfo& r : kRegisterMap) {
        if (r.bank == bank && r.address == address) return r;
    }
    return std::nullopt;
}

// Sensitivities by full-scale setting (bits 2..1 of ACCEL_CONFIG / GYRO_CONFIG_1).
inline constexpr std::array<double, 4> kAccelCountsPerG{8192.0, 4096.0, 2048.0, 1024.0};
inline constexpr std::array<double, 4> kGyroCountsPerDps{65.5, 32.8, 16.4, 8.2};
inline constexpr double kTempOffsetC = 21.0;        // temperature that reads 0 counts
inline constexpr double kTempCountsPerC = 333.87;

inline constexpr uint32_t kBaseRateHz = 1125;       // divider base, filter on
inline constexpr uint32_t kBypassRateHz = 9000;     // gyroscope filter bypassed
inline constexpr unsigned kFifoSize = 4096;

}  // namespace kx::sim::icm20649
