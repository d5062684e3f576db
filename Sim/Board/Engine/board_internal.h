// What the files that implement Board share (board.cpp, Engine/guest_memory.cpp,
// Engine/mmio.cpp, Engine/fast_forward.cpp, Engine/idle_loop.cpp,
// Engine/debug_hooks.cpp, Core/exception_entry.cpp): Unicorn error checks, the core's register bits
// the board itself sets, and the peripheral page table. Internal to the board
// and its gdb server (which shares its address text).
#pragma once

#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "board.h"

namespace kx::board::detail {

constexpr uint32_t kPageSize = 0x1000;
// The peripheral bus is mapped in 1 KiB blocks (the emulator's page, and the
// size of each of the chip's register blocks): a block holding no register
// of any model is left unmapped, so that an access there faults at its
// instruction (the system control space aside, mapped whole).
constexpr uint32_t kMmioBlock = 0x400;
constexpr uint32_t kXpsrT = 1u << 24;
constexpr uint32_t kXpsrAlignPad = 1u << 9;
constexpr uint32_t kControlSpsel = 1u << 1;
constexpr uint32_t kControlFpca = 1u << 2;

// Unicorn's names of r0..r15, by number.
inline constexpr int kCoreRegs[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                      UC_ARM_REG_R4,  UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                      UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
                                      UC_ARM_REG_R12, UC_ARM_REG_SP,  UC_ARM_REG_LR,  UC_ARM_REG_PC};

inline std::string hex(uint32_t v) {
    char b[16];
    (void)std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

inline void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) {
        throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
    }
}

}  // namespace kx::board::detail

namespace kx::board {

// One 1 KiB block of the peripheral space as Unicorn maps it: the model
// behind each word. The MMIO hooks get the block as their user data.
struct Board::MmioPage {
    Board* board = nullptr;
    uint32_t base = 0;
    std::array<Peripheral*, detail::kMmioBlock / 4> slot{};
};


}  // namespace kx::board
