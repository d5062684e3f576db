// What lies at an address of the STM32F303xC's memory map, for the accesses
// that reach none of the board's memories or models: a reserved address (the
// chip answers with a bus error) or a block the chip has and the board does
// not model (the run stops and says so).
#pragma once

#include <cstdint>
#include <string>

#include "stm32f303xc.h"

namespace kx::board {

// Main flash at its own address or at its boot alias from 0: the offset into
// the flash is then `address & (FLASH_SIZE - 1)`.
constexpr bool in_main_flash(uint32_t address) {
    return address < FLASH_SIZE || address - FLASH_BASE < FLASH_SIZE;
}

struct MemoryRegion {
    enum class Kind : uint8_t {
        Flash,            // main flash or its boot alias
        Ram,              // SRAM or CCM SRAM
        Block,            // a peripheral, core block or system memory the board does not model
        PrivateReserved,  // a reserved offset inside the system control space
        Reserved,         // nothing there: bus error
    };
    Kind kind = Kind::Reserved;
    std::string name;
};

MemoryRegion classify_address(uint32_t address);

}  // namespace kx::board
