#include "Engine/thumb.h"

namespace kx::board {

bool thumb16_only_reads(uint16_t hw) {
    if (is_32bit_thumb(hw)) return false;
    switch (hw >> 12) {
        case 0x0: case 0x1: case 0x2: case 0x3:  // shift, add, subtract, move, compare
        case 0x4:                                // data processing, hi registers, BX/BLX, LDR literal
        case 0xA:                                // ADR, ADD rd, SP, #imm
        case 0xE:                                // B
            return true;
        case 0x5:  // register offset: STR/STRH/STRB below 0x5600, loads from there
            return hw >= 0x5600u;
        case 0x6: case 0x7: case 0x8: case 0x9:  // immediate and SP offset: bit 11 set is a load
        case 0xC:                                // LDM (STM has bit 11 clear)
            return (hw & 0x0800u) != 0;
        case 0xB:
            switch ((hw >> 8) & 0xFu) {
                case 0x0:                      // ADD/SUB SP, #imm
                case 0x1: case 0x3:            // CBZ
                case 0x9: case 0xB:            // CBNZ
                case 0x2:                      // SXTH, SXTB, UXTH, UXTB
                case 0xC: case 0xD:            // POP
                    return true;
                case 0xA:                      // REV, REV16, REVSH; 0xBA80 is unallocated
                    return ((hw >> 6) & 3u) != 2u;
                case 0xF:                      // IT (mask set), NOP; not YIELD, WFE, WFI, SEV
                    return (hw & 0x000Fu) != 0 || hw == 0xBF00u;
                default:                       // PUSH, CPS, SETEND, BKPT, unallocated
                    return false;
            }
        case 0xD:  // B<cond>; not UDF (0xDE) or SVC (0xDF)
            return (hw & 0x0E00u) != 0x0E00u;
        default:
            return false;
    }
}

uint32_t thumb_instruction_count(const uint16_t* code, uint32_t size) {
    uint32_t count = 0;
    for (uint32_t i = 0; i < size / 2;) {
        i += is_32bit_thumb(code[i]) ? 2 : 1;
        ++count;
    }
    return count;
}

bool thumb_branches_to_itself(const uint16_t* code, uint32_t address, uint32_t size) {
    if (!code || size < 2) return false;
    uint32_t i = 0, last = 0;
    while (i < size / 2) {
        last = i;
        i += is_32bit_thumb(code[i]) ? 2 : 1;
    }
    const uint32_t insn = address + 2 * last;
    const uint16_t hw = code[last];
    if ((hw & 0xF800u) == 0xE000u) {  // B (T2), unconditional
        int32_t off = static_cast<int32_t>((hw & 0x7FFu) << 1);
        if (off & 0x800) off -= 0x1000;
        return insn + 4 + static_cast<uint32_t>(off) == address;
    }
    if (last + 1 < size / 2 && (hw & 0xF800u) == 0xF000u && (code[last + 1] & 0xD000u) == 0x9000u) {
        const uint16_t hw2 = code[last + 1];  // B.W (T4), unconditional
        const uint32_t s = (hw >> 10) & 1u, j1 = (hw2 >> 13) & 1u, j2 = (hw2 >> 11) & 1u;
        const uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
        uint32_t imm = (s << 24) | (i1 << 23) | (i2 << 22) | ((hw & 0x3FFu) << 12) | ((hw2 & 0x7FFu) << 1);
        int32_t off = static_cast<int32_t>(imm << 7) >> 7;
        return insn + 4 + static_cast<uint32_t>(off) == address;
    }
    return false;
}

}  // namespace kx::board
