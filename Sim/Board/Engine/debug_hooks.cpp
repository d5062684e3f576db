// The board's side of the debug unit: where the core is stopped, how much of
// a block ran, and the debugger's view of memory.
//
// Unicorn gives three places to stop the core. A code hook on one address
// runs before that instruction and can stop the emulator there, before it
// executes; one hook per breakpoint address costs nothing elsewhere. While a
// step is under way or a watchpoint is armed, one code hook on every
// instruction does the same for the next instruction (after a watched
// access: the halt comes right after the instruction that made it, where
// the chip's DWT halts a few instructions later). Memory hooks on the
// watched ranges see the accesses; they work with the fast store path
// (fast_ram.cpp), as a test shows. Hooks are woven into translated blocks
// when those are translated, so every change of the hook set drops the
// translation cache, and changes asked for while the core runs take effect
// at the next block boundary.
//
// The block hook counts a block's instructions before they run. A halt
// inside a block leaves the rest counted and not run: that credit is
// settled when the core resumes at the same place (the block hook there
// counts only what goes beyond it, and takes no event there, as the block
// the halt split would not have), so a run that was halted keeps the
// instruction count and the exception points of one that was not. Virtual
// time while halted is the time at the end of the halted block.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "board.h"
#include "Core/debug_unit.h"
#include "Core/exceptions.h"
#include "Core/scb.h"
#include "Engine/fast_forward.h"
#include "Engine/thumb.h"
#include "Stm32f303/flash_if.h"
#include "Stm32f303/gpio.h"
#include "Stm32f303/rcc.h"
#include "Stm32f303/spi.h"
#include "spi_device.h"
#include "stm32f303xc.h"

namespace kx::board {
namespace {
constexpr uint32_t kWidestAccess = 8;  // LDRD, STRD, VLDR and VSTR of a double
}  // namespace


void Board::debug_hooks_changed() {
    debug_resync_ = true;
    if (in_emulation_) next_event_q_ = 0;
}

bool Board::debug_wants_slow_path() const {
    return debug_ && (debug_->halt_requested() || debug_join_pc_ != kNoJoin || debug_resync_ ||
                      position_stop_ != kNoPosition);
}

// A stop at a retired-instruction count. Blocks take the slow path while it
// is set, and no fast path runs (they would count past it). The block that
// holds it runs with the hook on every instruction, which halts before the
// instruction at the count, through the same split of a block a breakpoint
// makes: the run is the one without the stop.
void Board::halt_at_position(std::optional<uint64_t> position) {
    position_stop_ = position ? *position : kNoPosition;
    position_stop_hit_ = false;
    position_every_ = false;
    debug_hooks_changed();
}

bool Board::position_stop_at(uint32_t pc) {
    if (!position_every_ || debug_->halted()) return false;
    const uint32_t end = block_pc_ + block_size_;
    const uint64_t here = pc >= block_pc_ && pc < end ? stats_.instructions - instructions_between(pc, end)
                                                      : stats_.instructions;
    if (here != position_stop_) return false;
    position_stop_ = kNoPosition;
    position_every_ = false;
    position_stop_hit_ = true;
    // No DFSR bit: what the firmware can see stays that of the run without
    // the stop.
    debug_->enter_halt(HaltCause{});
    debug_hooks_changed();
    debug_stop_inside_block(pc);
    return true;
}

void Board::mute_outputs(bool muted) {
    muted_ = muted;
    if (sensor_) sensor_->keep_logs(!muted);
}

void Board::debug_request_halt() {
    if (in_emulation_) {
        next_event_q_ = 0;
        return;
    }
    debug_->take_requested_halt();
}

bool Board::debug_monitor_pending() const { return exceptions_->pending(kExcDebugMon); }
void Board::set_debug_monitor_pending(bool pending) { exceptions_->set_pending(kExcDebugMon, pending); }
void Board::record_debug_event(uint32_t dfsr) { scb_->record_debug_event(dfsr); }

void Board::leave_lockup() {
    if (!stopped_ || stop_.reason != StopInfo::Reason::Lockup) return;
    stopped_ = false;
    stop_ = StopInfo{};
    check_once_ = true;
}

void Board::debug_prepare_run() {
    if (debug_resync_) debug_sync_hooks();
    // A halt split a block; the rest of it runs only if the core resumes there.
    if (debug_join_pc_ != kNoJoin && reg_read(UC_ARM_REG_PC) != debug_join_pc_) {
        debug_join_pc_ = kNoJoin;
        debug_credit_ = 0;
    }
}

void Board::debug_sync_hooks() {
    debug_resync_ = false;
    DebugHooks& h = debug_hooks_;
    const bool every = debug_->every_instruction() || position_every_;
    const std::vector<uint32_t> code = every ? std::vector<uint32_t>{} : debug_->code_addresses();
    if (every != h.every || code != h.code) {
        for (uc_hook hook : h.code_hooks) uc_hook_del(uc_, hook);
        h.code_hooks.clear();
        if (h.every) uc_hook_del(uc_, h.every_hook);
        // Translated blocks carry the hooks they were translated with: drop
        // all of them when the hook on every instruction comes or goes, else
        // the blocks holding an address that gained or lost its hook.
        if (every != h.every) {
            // All of them are in the memories code runs from: dropped there,
            // range by range, which costs microseconds where a flush of the
            // whole translation cache costs milliseconds (each step of a
            // debugger comes and goes with this hook).
            uc_ctl_remove_cache(uc_, FLASH_BASE, uint64_t{FLASH_BASE} + FLASH_SIZE);
            uc_ctl_remove_cache(uc_, 0, FLASH_SIZE);
            uc_ctl_remove_cache(uc_, SRAM_BASE, uint64_t{SRAM_BASE} + SRAM_SIZE);
            uc_ctl_remove_cache(uc_, CCMSRAM_BASE, uint64_t{CCMSRAM_BASE} + CCMSRAM_SIZE);
        } else {
            std::vector<uint32_t> changed;
            std::ranges::set_symmetric_difference(code, h.code, std::back_inserter(changed));
            for (uint32_t a : changed) uc_ctl_remove_cache(uc_, a, uint64_t{a} + 2);
        }
        h.every = every;
        h.code = code;
        if (every) {
            uc_hook_add(uc_, &h.every_hook, UC_HOOK_CODE, reinterpret_cast<void*>(&Board::on_debug_code), this, 1, 0);
        }
        for (uint32_t a : code) {
            uc_hook hook = 0;
            uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&Board::on_debug_code), this, a, a);
            h.code_hooks.push_back(hook);
        }
    }
    const auto& ranges = debug_->watch_ranges();
    std::vector<uint32_t> watched;
    for (const DebugUnit::WatchRange& r : ranges) {
        watched.insert(watched.end(), {r.begin, r.end, uint32_t{r.reads} | uint32_t{r.writes} << 1});
    }
    if (watched != h.watched) {
        for (uc_hook hook : h.watch_hooks) uc_hook_del(uc_, hook);
        h.watch_hooks.clear();
        h.watched = watched;
        for (const DebugUnit::WatchRange& r : ranges) {
            const int type = (r.reads ? UC_HOOK_MEM_READ : 0) | (r.writes ? UC_HOOK_MEM_WRITE : 0);
            uc_hook hook = 0;
            // Unicorn looks at where an access starts; the comparator
            // matches any access that overlaps its range, such as a word
            // store over a watched byte. So the hook starts up to the widest
            // single access (8 bytes) earlier, and the unit decides.
            const uint32_t from = r.begin - std::min<uint32_t>(r.begin, kWidestAccess - 1);
            uc_hook_add(uc_, &hook, type, reinterpret_cast<void*>(&Board::on_debug_access), this, from,
                        uint64_t{r.end} - 1);
            h.watch_hooks.push_back(hook);
        }
    }
    debug_armed_ = debug_->armed() || position_stop_ != kNoPosition;
    reschedule();
}

uint64_t Board::instructions_between(uint32_t from, uint32_t to) const {
    if (to <= from) return 0;
    const uint16_t* p = host_code(from, to - from);
    if (!p) return (to - from + 1) / 2;
    uint64_t n = 0;
    for (uint32_t i = 0; i < (to - from) / 2;) {
        i += is_32bit_thumb(p[i]) ? 2 : 1;
        ++n;
    }
    return n;
}

void Board::debug_stop_inside_block(uint32_t pc) {
    const uint32_t end = block_pc_ + block_size_;
    const uint64_t here = pc >= block_pc_ && pc < end ? instructions_between(pc, end) : 0;
    // A credit still open from an earlier split ends where this block ends.
    const uint64_t credit = here + (debug_join_pc_ == end ? debug_credit_ : 0);
    debug_join_pc_ = pc;
    debug_credit_ = credit;
    // The count says what ran; the clock stays where the block ends.
    stats_.instructions -= here;
    if (ff_) ff_->spoiled = true;
    uc_emu_stop(uc_);
}

int Board::debug_at_block(uint32_t address) {
    if (debug_resync_ && in_emulation_) {
        // The hook set changes outside the emulator; the block runs after.
        stop_at_block(address);
        return 0;
    }
    if (debug_->halt_requested()) {
        debug_->take_requested_halt();
        if (ff_) ff_->spoiled = true;
        stop_at_block(address);
        return 0;
    }
    if (position_stop_ != kNoPosition && !position_every_ &&
        stats_.instructions + block_instructions(address, block_size_) > position_stop_) {
        // The stop is in this block: it runs again with the hook on every
        // instruction (its events wait for that run).
        position_every_ = true;
        debug_hooks_changed();
        stop_at_block(address);
        return 0;
    }
    if (address != debug_join_pc_) return -1;
    // The rest of a block a halt split: counted already, as far as the
    // credit goes.
    const uint64_t n = block_instructions(address, block_size_);
    const uint64_t counted = std::min<uint64_t>(n, debug_credit_);
    debug_credit_ -= counted;
    debug_join_pc_ = debug_credit_ ? address + block_size_ : kNoJoin;
    stats_.instructions += n;
    clock_.advance((n - counted) * cpi_q_);
    --stats_.blocks;
    reschedule();
    return 1;
}

void Board::on_debug_code(uc_engine*, uint64_t address, uint32_t, void* user) {
    Board& b = *static_cast<Board*>(user);
    const uint32_t pc = static_cast<uint32_t>(address);
    // A watchpoint's halt due from the instruction before comes first: it
    // belongs to the run, the stop at a count does not.
    if (!b.debug_->halt_requested() && b.position_stop_at(pc)) return;
    switch (b.debug_->at_instruction(pc)) {
        case DebugUnit::CodeStop::None:
            return;
        case DebugUnit::CodeStop::Halt:
            b.debug_stop_inside_block(pc);
            return;
        case DebugUnit::CodeStop::Escalate:
            b.take_debug_event_fault(pc, "breakpoint unit match with halting debug off: hard fault");
            return;
    }
}

void Board::on_debug_access(uc_engine*, int type, uint64_t address, int size, int64_t, void* user) {
    Board& b = *static_cast<Board*>(user);
    const bool write = type == UC_MEM_WRITE;
    b.debug_->on_access(static_cast<uint32_t>(address), static_cast<unsigned>(size), write);
}

namespace {

// Inside the flash, and without wrapping round: the debugger's sizes are its own.
bool in_flash(uint32_t address, size_t size) {
    return address >= FLASH_BASE && size <= FLASH_SIZE && address - FLASH_BASE <= FLASH_SIZE - size;
}

}  // namespace

bool Board::erase_flash(uint32_t address, size_t size) {
    if (!in_flash(address, size) || flash_->closed_to_debugger()) return false;
    const std::vector<uint8_t> erased(size, 0xFF);
    return write_memory(address, erased.data(), size);
}

bool Board::program_flash(uint32_t address, const void* data, size_t size) {
    if (!in_flash(address, size) || flash_->closed_to_debugger()) return false;
    return write_memory(address, data, size);
}

void Board::set_cpu_register(int uc_reg, uint32_t value) {
    reg_write(uc_reg, value);
    if (uc_reg == UC_ARM_REG_XPSR || uc_reg == UC_ARM_REG_CONTROL) rebuild_core_flags();
}

// ---------------------------------------------------------------------------
// System reset
// ---------------------------------------------------------------------------

void Board::reset_system() {
    const std::vector<Peripheral*> debug_blocks = debug_->register_blocks();
    for (Peripheral* p : peripherals_) {
        if (std::ranges::find(debug_blocks, p) == debug_blocks.end()) p->reset();
    }
    exceptions_->reset();
    core_traps_changed();
    // The core as it leaves reset: thread mode, privileged, on the main
    // stack, nothing masked.
    reg_write(UC_ARM_REG_XPSR, 1u << 24);
    rebuild_core_flags();
    for (int r : {UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL,
                  UC_ARM_REG_FPSCR, UC_ARM_REG_PSP}) {
        reg_write(r, 0);
    }
    for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R7; ++r) reg_write(r, 0);
    for (int r = UC_ARM_REG_R8; r <= UC_ARM_REG_R12; ++r) reg_write(r, 0);
    reg_write(UC_ARM_REG_LR, 0xFFFFFFFFu);
    stopped_ = false;
    stop_ = StopInfo{};
    stop_requested_ = false;
    pending_fault_ = PendingFault{};
    bad_access_ = BadAccess{};
    check_once_ = true;
    loop_pc_ = 0;
    loop_count_ = 0;
    loop_checked_pc_ = 0xFFFFFFFFu;
    idle_.reset();
    ff_restart();
    debug_join_pc_ = kNoJoin;
    debug_credit_ = 0;
    reset_core();
    core_clock_changed(rcc_->hclk_hz());
    chip_select_changed();
    debug_->on_system_reset();
    reschedule();
}

}  // namespace kx::board
