// The ICM-20649's register map as the chip model sees it: every register with
// a behaviour of its own, written once as data (bank, address, reset value,
// access flags). Registers not listed are plain storage that resets to 0x00.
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
inline constexpr uint8_t DMP_LP_0x54 = 0x54;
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

// Registers with a reset value, an access rule or a self-clearing bit.
inline constexpr std::array<RegisterInfo, 41> kRegisterMap{{
    {0, reg::WHO_AM_I, "WHO_AM_I", kWhoAmI, kReadOnly, 0},
    {0, reg::USER_CTRL, "USER_CTRL", 0x00, kPlain, 0x0C},  // DMP_RST, SRAM_RST
    {0, reg::LP_CONFIG, "LP_CONFIG", 0x40, kPlain, 0},
    {0, reg::PWR_MGMT_1, "PWR_MGMT_1", 0x41, kPlain, 0},  // DEVICE_RESET clears when the reset ends
    {0, reg::PWR_MGMT_2, "PWR_MGMT_2", 0x00, kPlain, 0},
    {0, reg::INT_PIN_CFG, "INT_PIN_CFG", 0x00, kPlain, 0},
    {0, reg::INT_ENABLE, "INT_ENABLE", 0x00, kPlain, 0},
    {0, reg::INT_ENABLE_1, "INT_ENABLE_1", 0x00, kPlain, 0},
    {0, reg::INT_STATUS_1, "INT_STATUS_1", 0x00, kReadOnly | kClearOnRead, 0},
    {0, reg::INT_STATUS_2, "INT_STATUS_2", 0x00, kReadOnly | kClearOnRead, 0},
    {0, 0x2D, "ACCEL_XOUT_H", 0x00, kReadOnly, 0},
    {0, 0x2E, "ACCEL_XOUT_L", 0x00, kReadOnly, 0},
    {0, 0x2F, "ACCEL_YOUT_H", 0x00, kReadOnly, 0},
    {0, 0x30, "ACCEL_YOUT_L", 0x00, kReadOnly, 0},
    {0, 0x31, "ACCEL_ZOUT_H", 0x00, kReadOnly, 0},
    {0, 0x32, "ACCEL_ZOUT_L", 0x00, kReadOnly, 0},
    {0, 0x33, "GYRO_XOUT_H", 0x00, kReadOnly, 0},
    {0, 0x34, "GYRO_XOUT_L", 0x00, kReadOnly, 0},
    {0, 0x35, "GYRO_YOUT_H", 0x00, kReadOnly, 0},
    {0, 0x36, "GYRO_YOUT_L", 0x00, kReadOnly, 0},
    {0, 0x37, "GYRO_ZOUT_H", 0x00, kReadOnly, 0},
    {0, 0x38, "GYRO_ZOUT_L", 0x00, kReadOnly, 0},
    {0, 0x39, "TEMP_OUT_H", 0x00, kReadOnly, 0},
    {0, 0x3A, "TEMP_OUT_L", 0x00, kReadOnly, 0},
    {0, reg::DMP_LP_0x54, "0x54", 0x00, kPlain, 0},
    {0, reg::FIFO_EN_2, "FIFO_EN_2", 0x00, kPlain, 0},
    {0, reg::FIFO_RST, "FIFO_RST", 0x00, kPlain, 0},
    {0, reg::FIFO_MODE, "FIFO_MODE", 0x00, kPlain, 0},
    {0, reg::FIFO_COUNTH, "FIFO_COUNTH", 0x00, kReadOnly, 0},  // reads the live count
    {0, reg::FIFO_COUNTL, "FIFO_COUNTL", 0x00, kReadOnly, 0},
    {0, reg::FIFO_R_W, "FIFO_R_W", 0x00, kReadOnly | kNoIncrement, 0},  // reads pop the FIFO
    {0, reg::DATA_RDY_STATUS, "DATA_RDY_STATUS", 0x00, kReadOnly | kClearOnRead, 0},
    {0, reg::FIFO_CFG, "FIFO_CFG", 0x00, kPlain, 0},
    {2, reg::B2_GYRO_SMPLRT_DIV, "GYRO_SMPLRT_DIV", 0x00, kPlain, 0},
    {2, reg::B2_GYRO_CONFIG_1, "GYRO_CONFIG_1", 0x01, kPlain, 0},
    {2, reg::B2_GYRO_CONFIG_2, "GYRO_CONFIG_2", 0x00, kPlain, 0},
    {2, reg::B2_ACCEL_SMPLRT_DIV_1, "ACCEL_SMPLRT_DIV_1", 0x00, kPlain, 0},
    {2, reg::B2_ACCEL_SMPLRT_DIV_2, "ACCEL_SMPLRT_DIV_2", 0x00, kPlain, 0},
    {2, reg::B2_ACCEL_CONFIG, "ACCEL_CONFIG", 0x01, kPlain, 0},
    {2, reg::B2_ACCEL_CONFIG_2, "ACCEL_CONFIG_2", 0x00, kPlain, 0},
    {2, reg::B2_TEMP_CONFIG, "TEMP_CONFIG", 0x00, kPlain, 0},
}};
// REG_BANK_SEL is not in the table: it is one register shared by all banks,
// stores all eight bits and resets to 0x00.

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
