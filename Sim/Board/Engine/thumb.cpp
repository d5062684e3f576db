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

}  // namespace kx::board
