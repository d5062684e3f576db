// Whether guest stores to RAM skip Unicorn's self-modifying-code check in this
// process (see fast_ram.cpp). Linking the board brings the replacement in.
#pragma once

#include <cstdint>

namespace kx::board {

bool fast_ram_stores();
// Declares [base, base + size) as data RAM: writable and never executed, so
// its stores may skip the check. Every board declares its SRAM and CCM SRAM.
void fast_ram_data_region(uint32_t base, uint32_t size);

}  // namespace kx::board
