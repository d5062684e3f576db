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

namespace kx::board {

// What an instruction can trap on before it runs (ARMv7-M, UsageFault).
enum class ThumbTrap : uint8_t {
    None,
    // LDRD/STRD, LDM/STM, LDREX/STREX (halfword and word), VLDR/VSTR,
    // VLDM/VSTM: an address that is not a multiple of `align` is always an
    // UNALIGNED fault.
    Aligned,
    // LDR/STR, LDRH/STRH/LDRSH and their T forms: UNALIGNED only with
    // CCR.UNALIGN_TRP.
    AlignedIfTrapped,
    // SDIV/UDIV: DIVBYZERO only with CCR.DIV_0_TRP.
    DivideIfTrapped,
};

// One instruction's memory access (`bytes` from its start address, 0 for
// none) and its trap rule. The start address comes from the registers:
// `base` (15 for PC-relative, the word-aligned PC + 4), plus or minus
// `offset` (or register `index` shifted left by `shift`) when `indexed`,
// less `bytes` when `descending` (STMDB, PUSH), else the base alone. A
// divide's divisor is register `base`.
struct ThumbAccess {
    ThumbTrap trap = ThumbTrap::None;
    uint8_t base = 0;
    uint8_t index = 0xFF;  // no register offset
    uint8_t shift = 0;
    uint8_t align = 1;
    bool indexed = false;
    bool add = true;
    bool descending = false;
    bool fp = false;  // a CP10/CP11 instruction: NOCP while CPACR denies them
    uint16_t bytes = 0;
    uint32_t offset = 0;

    // The start address from a register reader `reg(n)`, the instruction at `pc`.
    template <typename Reg>
    uint32_t address(uint32_t pc, Reg&& reg) const {
        uint32_t b = base == 15 ? ((pc + 4) & ~3u) : reg(base);
        if (descending) b -= bytes;
        if (!indexed) return b;
        const uint32_t o = index != 0xFF ? reg(index) << shift : offset;
        return add ? b + o : b - o;
    }
};

// The memory access of the instruction starting at `code` (both halfwords
// of a 32-bit one readable), with its trap rule. PUSH/POP and other
// accesses based on SP never trap on alignment: SP is always word-aligned
// (its bits [1:0] read as zero). Byte accesses never do. Every FP
// instruction (CP10/CP11: loads and stores, data processing, VMOV, VMRS,
// VMSR) has `fp` set.
ThumbAccess thumb_access(const uint16_t* code);

}  // namespace kx::board
