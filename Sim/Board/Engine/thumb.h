// Facts about Thumb instruction encodings that the board reads from the code
// it runs (block lengths, loops).
#pragma once

#include <cstdint>

namespace kx::board {

// The hints that wait or signal.
inline constexpr uint16_t kWfi = 0xBF30, kWfe = 0xBF20, kYield = 0xBF10, kSev = 0xBF40;

// The first halfword of a 32-bit Thumb-2 instruction.
inline bool is_32bit_thumb(uint16_t hw) { return (hw >> 11) >= 0x1D; }

// Instructions in `size` bytes of code.
uint32_t thumb_instruction_count(const uint16_t* code, uint32_t size);

// The block of `size` bytes at `address` ends in an unconditional branch
// (B or B.W) to its own start.
bool thumb_branches_to_itself(const uint16_t* code, uint32_t address, uint32_t size);

// A 16-bit instruction that writes no memory and no system state: a load, a
// register operation, IT, NOP or a branch. False for stores, PUSH and STM,
// CPS, SVC, BKPT, the hints that wait or signal, UDF, unallocated encodings
// and the first halfword of any 32-bit instruction.
bool thumb16_only_reads(uint16_t hw);

}  // namespace kx::board
