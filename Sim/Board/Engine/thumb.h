// Facts about Thumb instruction encodings that the board reads from the code
// it runs (block lengths, loops).
#pragma once

#include <cstdint>

namespace kx::board {

// The first halfword of a 32-bit Thumb-2 instruction.
inline bool is_32bit_thumb(uint16_t hw) { return (hw >> 11) >= 0x1D; }

// A 16-bit instruction that writes no memory and no system state: a load, a
// register operation, IT, NOP or a branch. False for stores, PUSH and STM,
// CPS, SVC, BKPT, the hints that wait or signal, UDF, unallocated encodings
// and the first halfword of any 32-bit instruction.
bool thumb16_only_reads(uint16_t hw);

}  // namespace kx::board
