// The MCU debug component (DBGMCU, 0xE0042000) and the device's factory
// identification in system memory (unique ID at 0x1FFFF7AC, flash size at
// 0x1FFFF7CC): what a debugger reads to name the part and size its flash.
#pragma once

#include <cstdint>

#include "peripheral.h"

namespace kx::board {

// DEV_ID 0x422 is the STM32F303xB/C. REV_ID 0x1003 (revision Y) is taken
// as this board's silicon; not checked against a particular chip.
constexpr uint32_t kDbgmcuBase = 0xE0042000u;
constexpr uint32_t kDbgmcuIdcode = (0x1003u << 16) | 0x422u;

class DbgmcuModel : public Peripheral {
public:
    explicit DbgmcuModel(BoardServices& board);
    uint32_t cr() const { return reg(0x04); }
};

// The factory words at 0x1FFFF7AC: the 96-bit unique ID and, 0x20 later,
// the flash size in KiB (16 bits). Read-only, as on the chip.
constexpr uint32_t kDeviceIdBase = 0x1FFFF7ACu;
constexpr uint32_t kFlashSizeKib = 256;

class DeviceIdModel : public Peripheral {
public:
    explicit DeviceIdModel(BoardServices& board);
};

}  // namespace kx::board
