// Skipping delay loops.
//
// A busy wait on the tick, such as HAL_Delay's
//     loop: ldr r3, [r2]; subs r3, r3, r1; cmp r3, r0; bcc loop
// is one translated block that branches to itself, reads memory and
// registers and writes only registers. It runs thousands of times between
// two ticks, each time exactly as the time before: nothing it reads can
// change until an exception does, and the board takes exceptions only at its
// next event.
//
// When such a block (every instruction a 16-bit load, register operation or
// branch; no store, no system instruction) has repeated with no peripheral
// access, the board reads the registers at one entry and again at the very
// next entry of the same block. Equal registers mean the iteration in
// between changed nothing, so every further iteration repeats it, up to the
// next event. Those iterations are counted as run (instructions, blocks,
// cycles), the last one that starts before the event is executed for real,
// and the event comes at the block it would have come at.
#include <unicorn/unicorn.h>

#include "board.h"
#include "Engine/fast_forward.h"
#include "Engine/thumb.h"

namespace kx::board {

namespace {

bool block_reads_only(const uint16_t* p, uint32_t size) {
    if (!p || size < 2) return false;
    for (uint32_t i = 0; i < size / 2; ++i) {
        if (!thumb16_only_reads(p[i])) return false;
    }
    return true;
}

}  // namespace

bool Board::skip_idle_loop(uint32_t address, uint32_t size) {
    if (!block_reads_only(host_code(address, size), size)) return false;
    if (!idle_) idle_ = std::make_unique<IdleLoop>();
    IdleLoop& l = *idle_;
    CoreRegisters now;
    now.read(uc_);
    const bool next_entry = l.armed && l.pc == address && l.blocks + 1 == stats_.blocks &&
                            l.exceptions == stats_.exceptions_taken && l.accesses == stats_.mmio_accesses;
    const uint64_t n = block_instructions(address, size);
    const uint64_t dq = n * cpi_q_;
    const uint64_t q = clock_.q();
    if (next_entry && now == l.regs && next_event_q_ != 0 && next_event_q_ != VirtualClock::kNever &&
        next_event_q_ > q && dq != 0) {
        // The iterations from this one on that start before the next event;
        // the last of them runs for real from here.
        l.armed = false;
        const uint64_t skipped = (next_event_q_ - q - 1) / dq;
        stats_.instructions += skipped * n;
        stats_.instructions_not_run += skipped * n;
        stats_.blocks += skipped;
        stats_.loop_iterations_skipped += skipped;
        clock_.advance(skipped * dq);
        return true;
    }
    // Look again at the very next entry.
    l.armed = true;
    l.pc = address;
    l.blocks = stats_.blocks;
    l.exceptions = stats_.exceptions_taken;
    l.accesses = stats_.mmio_accesses;
    l.regs = now;
    loop_count_ = options_.endless_loop_repeats - 1;
    return true;
}

}  // namespace kx::board
