// The flash option bytes of the STM32F303xC: 16 bytes at 0x1FFFF800 in the
// flash's information block, each byte followed by its complement, and what
// the option byte loader makes of them (FLASH_OBR, FLASH_WRPR). The bytes are
// non-volatile; the registers hold what was last loaded (at power-on and at
// CR.OBL_LAUNCH), not what the bytes hold now.
#pragma once

#include <array>
#include <cstdint>

namespace kx::board {

constexpr uint32_t kOptionBytesBase = 0x1FFFF800u;
constexpr uint32_t kOptionBytesSize = 16;

// Byte offsets: the data byte of each pair; its complement follows it.
//   0x0 RDP  0x2 USER  0x4 DATA0  0x6 DATA1  0x8 WRP0  0xA WRP1  0xC WRP2  0xE WRP3
constexpr uint32_t kOptRdp = 0x0, kOptUser = 0x2, kOptData0 = 0x4, kOptData1 = 0x6, kOptWrp0 = 0x8;

// RDP: 0xAA level 0 (no protection), 0xCC level 2 (the debug port off for
// good, the option bytes frozen), anything else level 1 (flash closed to the
// debugger).
constexpr uint8_t kRdpLevel0 = 0xAA, kRdpLevel2 = 0xCC;

struct OptionBytes {
    std::array<uint8_t, kOptionBytesSize> bytes{};

    // As a new part leaves the factory: level 0, user options, data and
    // write protection all ones, each with its complement.
    static OptionBytes new_part();
    // All 16 bytes erased (0xFF), as CR.OPTER leaves them.
    static OptionBytes erased();
    // A part with these values, each byte with its complement.
    static OptionBytes with(uint8_t rdp, uint8_t user, uint16_t data, uint32_t wrp);

    bool operator==(const OptionBytes&) const = default;
};

// What the loader put in FLASH_OBR and FLASH_WRPR.
struct LoadedOptions {
    // FLASH_OBR: bit 0 OPTERR (a byte and its complement did not match; that
    // byte loaded as 0xFF), bits 2:1 RDPRT (00 level 0, 01 level 1, 11 level
    // 2), bits 15:8 USER (8 WDG_SW, 9 nRST_STOP, 10 nRST_STDBY, 12 nBOOT1,
    // 13 VDDA_MONITOR, 14 SRAM_PE), 23:16 DATA0, 31:24 DATA1.
    uint32_t obr = 0;
    // FLASH_WRPR: WRP3..WRP0, WRP0 in bits 7:0; a 0 bit protects its block.
    uint32_t wrpr = 0xFFFFFFFFu;

    int read_protection_level() const;
    bool option_error() const { return (obr & 1u) != 0; }
    bool operator==(const LoadedOptions&) const = default;
};

// The option byte loader: each pair checked, the registers built.
LoadedOptions load_option_bytes(const OptionBytes& ob);

// The block of main flash a WRPR bit protects (offset from FLASH_BASE):
// two 2 KiB pages a bit, and bit 31 for everything from 0x1F000 to the end
// of the 256 KiB. This is the layout OpenOCD's `flash info` shows for the
// part (0x422); assumed to be the chip's, not checked against a chip.
constexpr uint32_t kWriteProtectionBlock = 4 * 1024;
constexpr unsigned write_protection_bit(uint32_t flash_offset) {
    const uint32_t bit = flash_offset / kWriteProtectionBlock;
    return bit > 31u ? 31u : static_cast<unsigned>(bit);
}

}  // namespace kx::board
