// Whether guest stores to RAM skip Unicorn's self-modifying-code check in this
// process (see fast_ram.cpp). Linking the board brings the replacement in.
#pragma once

#include <cstdint>

namespace kx::board {

bool fast_ram_stores();
// Declares [base, base + size) as data RAM: writable and never executed, so
// its stores may skip the check and go straight from the translated code.
// A board declares the SRAM that its image lays out.
void fast_ram_data_region(uint32_t base, uint32_t size);
// [base, base + size) holds code the core runs (called by the board whose
// core just fetched from it): no longer data RAM, and from now on every
// store off the fast path, in this process, gets the library's code check.
void fast_ram_code_page(uint32_t base, uint32_t size);
// The end of the span of [base, base + size) that declared regions (of any
// board in the process) reach: base when none does.
uint32_t fast_ram_covered_end(uint32_t base, uint32_t size);
// Stores to RAM outside the declared regions since the process started, all
// counted while fast_ram_stores() (each one reaches the emptied check). While
// it stands still, such RAM changes only by the board's own writes.
uint64_t fast_ram_slow_stores();

}  // namespace kx::board
