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

namespace kx::board {

namespace {

constexpr unsigned kSp = 13;

ThumbAccess access(ThumbTrap trap, unsigned base, unsigned align, unsigned bytes, bool indexed, bool add,
                   uint32_t offset) {
    ThumbAccess s;
    s.trap = base == kSp || align == 1 ? ThumbTrap::None : trap;
    s.base = static_cast<uint8_t>(base);
    s.align = static_cast<uint8_t>(align);
    s.bytes = static_cast<uint16_t>(bytes);
    s.indexed = indexed;
    s.add = add;
    s.offset = offset;
    return s;
}

ThumbAccess multiple(unsigned base, unsigned registers, bool descending) {
    ThumbAccess s = access(ThumbTrap::Aligned, base, 4, 4 * registers, false, true, 0);
    s.descending = descending;
    return s;
}

ThumbAccess register_offset(unsigned base, unsigned index, unsigned shift, unsigned align) {
    ThumbAccess s = access(ThumbTrap::AlignedIfTrapped, base, align, align, true, true, 0);
    s.index = static_cast<uint8_t>(index);
    s.shift = static_cast<uint8_t>(shift);
    return s;
}

unsigned popcount(unsigned v) { return static_cast<unsigned>(__builtin_popcount(v)); }

ThumbAccess thumb16_access(uint16_t hw) {
    const unsigned rn = (hw >> 3) & 7u;
    const unsigned imm5 = (hw >> 6) & 0x1Fu;
    switch (hw >> 11) {
        case 0x09:  // LDR Rt, [PC, #imm8*4]
            return access(ThumbTrap::AlignedIfTrapped, 15, 4, 4, true, true, (hw & 0xFFu) * 4u);
        case 0x0C: case 0x0D:  // STR/LDR Rt, [Rn, #imm5*4]
            return access(ThumbTrap::AlignedIfTrapped, rn, 4, 4, true, true, imm5 * 4);
        case 0x0E: case 0x0F:  // STRB/LDRB
            return access(ThumbTrap::None, rn, 1, 1, true, true, imm5);
        case 0x10: case 0x11:  // STRH/LDRH Rt, [Rn, #imm5*2]
            return access(ThumbTrap::AlignedIfTrapped, rn, 2, 2, true, true, imm5 * 2);
        case 0x12: case 0x13:  // STR/LDR Rt, [SP, #imm8*4]
            return access(ThumbTrap::AlignedIfTrapped, kSp, 4, 4, true, true, (hw & 0xFFu) * 4u);
        case 0x18: case 0x19:  // STM/LDM Rn!, {list}
            return multiple((hw >> 8) & 7u, popcount(hw & 0xFFu), false);
        default:
            break;
    }
    if ((hw & 0xFE00u) == 0xB400u) return multiple(kSp, popcount(hw & 0x1FFu), true);   // PUSH
    if ((hw & 0xFE00u) == 0xBC00u) return multiple(kSp, popcount(hw & 0x1FFu), false);  // POP
    if ((hw >> 12) == 0x5) {  // register offset: STR STRH STRB LDRSB LDR LDRH LDRB LDRSH
        static constexpr uint8_t kAlign[8] = {4, 2, 1, 1, 4, 2, 1, 2};
        return register_offset(rn, (hw >> 6) & 7u, 0, kAlign[(hw >> 9) & 7u]);
    }
    return {};
}

}  // namespace

ThumbAccess thumb_access(const uint16_t* code) {
    const uint16_t hw1 = code[0];
    if (!is_32bit_thumb(hw1)) return thumb16_access(hw1);
    const uint16_t hw2 = code[1];
    const unsigned rn = hw1 & 0xFu;
    // LDM/STM (IA, DB) and load/store dual or exclusive.
    if ((hw1 & 0xFE00u) == 0xE800u) {
        if (!(hw1 & 0x0040u)) {
            const unsigned op = (hw1 >> 7) & 3u;
            if (op == 1 || op == 2) return multiple(rn, popcount(hw2), op == 2);
            return {};
        }
        const bool p = hw1 & 0x0100u, w = hw1 & 0x0020u, u = hw1 & 0x0080u;
        if (!p && !w) {
            if (!u) return access(ThumbTrap::Aligned, rn, 4, 4, true, true, (hw2 & 0xFFu) * 4u);  // LDREX/STREX
            const unsigned op2 = (hw2 >> 4) & 0xFu;
            if (op2 == 4) return access(ThumbTrap::None, rn, 1, 1, false, true, 0);     // LDREXB/STREXB
            if (op2 == 5) return access(ThumbTrap::Aligned, rn, 2, 2, false, true, 0);  // LDREXH/STREXH
            return {};  // TBB/TBH
        }
        // LDRD/STRD: offset and pre-index apply the offset, post-index does not.
        return access(ThumbTrap::Aligned, rn, 4, 8, p, u, (hw2 & 0xFFu) * 4u);
    }
    // Load/store single: size hw1[6:5], hw1[7] the 12-bit immediate form.
    if ((hw1 & 0xFE00u) == 0xF800u) {
        const unsigned size = (hw1 >> 5) & 3u;
        if (size == 3) return {};
        const bool load = hw1 & 0x0010u;
        const unsigned rt = (hw2 >> 12) & 0xFu;
        if (load && size != 2 && rt == 15) return {};  // memory hints
        const unsigned align = 1u << size;
        if (rn == 15) {
            if (!load) return {};
            return access(ThumbTrap::AlignedIfTrapped, rn, align, align, true, (hw1 & 0x0080u) != 0, hw2 & 0xFFFu);
        }
        if (hw1 & 0x0080u) return access(ThumbTrap::AlignedIfTrapped, rn, align, align, true, true, hw2 & 0xFFFu);
        if (hw2 & 0x0800u) {  // imm8: P U W (T forms: 1110)
            const bool p = hw2 & 0x0400u, u = hw2 & 0x0200u;
            return access(ThumbTrap::AlignedIfTrapped, rn, align, align, p, u, hw2 & 0xFFu);
        }
        if ((hw2 & 0x0FC0u) == 0) return register_offset(rn, hw2 & 0xFu, (hw2 >> 4) & 3u, align);
        return {};
    }
    // SDIV, UDIV: the divisor is Rm.
    if (((hw1 & 0xFFF0u) == 0xFB90u || (hw1 & 0xFFF0u) == 0xFBB0u) && (hw2 & 0xF0F0u) == 0xF0F0u) {
        ThumbAccess s;
        s.trap = ThumbTrap::DivideIfTrapped;
        s.base = static_cast<uint8_t>(hw2 & 0xFu);
        return s;
    }
    // CP10/CP11: the FP unit's instructions.
    if ((hw1 & 0xFC00u) == 0xEC00u && (hw1 & 0xFF00u) != 0xEF00u && ((hw2 >> 9) & 7u) == 5u) {
        ThumbAccess s;
        // VLDR/VSTR, VLDM/VSTM, VPUSH/VPOP: P U D W L in hw1[8:4].
        const bool p = hw1 & 0x0100u, u = hw1 & 0x0080u, w = hw1 & 0x0020u;
        const bool doubles = hw2 & 0x0100u;
        if ((hw1 & 0xFE00u) != 0xEC00u || (!p && !u) || (p && u && w)) {
            // data processing, register transfers, 64-bit transfers
        } else if (p && !w) {  // VLDR/VSTR [Rn, #+/-imm8*4]
            s = access(ThumbTrap::Aligned, rn, 4, doubles ? 8 : 4, true, u, (hw2 & 0xFFu) * 4u);
        } else {
            s = access(ThumbTrap::Aligned, rn, 4, (hw2 & 0xFFu) * 4u, false, true, 0);
            s.descending = p;
        }
        s.fp = true;
        return s;
    }
    return {};
}

}  // namespace kx::board
