/*
 * Hands out a board in a known state for each fuzz input, building one only when needed. A
 * snapshot of the memories and option bytes is taken right after a build; later calls compare the
 * board with it, then either replace the board or quiet its debug logic, rewrite the memory that
 * differs and reset.
 */
#include "board_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Core/debug_unit.h"
#include "Stm32f303/flash_if.h"
#include "stm32f303xc.h"

namespace kx::fuzz {
namespace {

using board::Board;

std::string image_path() {
    const char* given = std::getenv("KX_FUZZ_IMAGE");
    return given && *given ? given : KX_FIRMWARE_ELF;
}

// Inputs a board serves before it is built anew.
constexpr uint64_t kInputsPerBoard = 2000;
constexpr uint32_t kDemcr = 0xE000EDFCu;

// Puts back what differs, in pieces of 2 KiB (a flash page).
void restore(Board& board, uint32_t base, const std::vector<uint8_t>& want) {
    constexpr size_t kPiece = 2048;
    std::vector<uint8_t> now(kPiece);
    for (size_t at = 0; at < want.size(); at += kPiece) {
        const size_t n = std::min(kPiece, want.size() - at);
        const uint32_t address = base + static_cast<uint32_t>(at);
        // A piece that cannot be read is written as well, not skipped.
        if (board.read_memory(address, now.data(), n) && std::memcmp(now.data(), want.data() + at, n) == 0) continue;
        (void)board.write_memory(address, want.data() + at, n);
    }
}

}  // namespace

BoardFixture::BoardFixture() : image_(board::ElfImage::load(image_path())) {}

// The returned reference holds only until the next call, which may destroy the board.
Board& BoardFixture::fresh() {
    // The count rises on calls that find a board, so the build's own input is included: call 2001
    // makes it 2000 and rebuilds.
    const bool worn = board_ && (++served_ >= kInputsPerBoard ||
                                 board_->flash().option_bytes() != pristine_->option_bytes ||
                                 board_->flash().loaded_options() != pristine_->loaded_options);
    if (!board_ || worn) {
        if (board_ && std::getenv("KX_FUZZ_LOG")) {
            std::fprintf(stderr, "board fixture: a new board after %llu inputs\n", static_cast<unsigned long long>(served_));
        }
        board_.reset();
        board_ = std::make_unique<Board>(image_, options_);
        pristine_ = board_->retained_memory();
        served_ = 0;
        return *board_;
    }
    board::DebugUnit& debug = board_->debug();
    debug.clear_all();
    debug.set_mask_interrupts(false);
    if (debug.halted()) debug.resume();
    debug.set_debug_enabled(false);
    (void)board_->debugger_write(kDemcr, 4, 0);
    restore(*board_, FLASH_BASE, pristine_->flash);
    restore(*board_, SRAM_BASE, pristine_->sram);
    restore(*board_, CCMSRAM_BASE, pristine_->ccm);
    // The reset comes last because the core takes its stack pointer and entry point from the
    // vector table, which must be restored by then.
    board_->reset_system();
    return *board_;
}

}  // namespace kx::fuzz
