// The core's alignment and divide traps, which Unicorn does not take:
// LDRD/STRD, LDM/STM, LDREX/STREX and the FP loads and stores at an address
// that is not word-aligned (halfword for LDREXH/STREXH) always take an
// UNALIGNED usage fault; with CCR.UNALIGN_TRP so do LDR/STR/LDRH/STRH/LDRSH;
// with CCR.DIV_0_TRP, SDIV/UDIV by zero take DIVBYZERO; while CPACR denies
// CP10/CP11 every FP instruction takes NOCP. Each is taken before the
// instruction runs, with its own address stacked.
//
// A code hook runs before its instruction and can redirect the core there.
// One hook per instruction that can trap costs nothing elsewhere: a block
// not seen before is decoded (thumb_access) before it runs, and when it
// holds a site not yet hooked it is stopped, given the hooks and translated
// again. With CCR.UNALIGN_TRP nearly every load and store is a site, so one
// hook on every instruction checks them instead (a slower run). Hooks are
// woven into translated blocks, so a change of CCR's trap bits (or of
// CPACR's FP access) drops the
// translations and has every block looked at again, from the next block on.
// SP-based accesses (PUSH, POP, VPUSH, VPOP, [SP, #imm]) are no sites: SP
// is always word-aligned.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "board.h"
#include "Core/exceptions.h"
#include "Core/scb.h"
#include "Engine/board_internal.h"
#include "Engine/thumb.h"
#include "stm32f303xc.h"

namespace kx::board {

using detail::hex;

namespace {

constexpr uint32_t kTrapBits = SCB_CCR_UNALIGN_TRP_Msk | SCB_CCR_DIV_0_TRP_Msk;
// With CCR's trap bits in the rules the hooks follow: CPACR denies CP10/CP11.
constexpr uint32_t kFpDenied = 1u << 31;

// The sites a block scan hooks one by one under these rules.
bool hooked_alone(const ThumbAccess& a, uint32_t rules) {
    return a.trap == ThumbTrap::Aligned || (a.trap == ThumbTrap::DivideIfTrapped && (rules & SCB_CCR_DIV_0_TRP_Msk)) ||
           (a.fp && (rules & kFpDenied));
}

}  // namespace

void Board::core_traps_changed() {
    const uint32_t ccr = (scb_->ccr() & kTrapBits) | (scb_->fpu_enabled() ? 0u : kFpDenied);
    if (ccr == trap_hooks_.ccr) return;
    trap_hooks_.ccr = ccr;
    trap_hooks_.rescan = true;
    trap_resync_ = true;
    next_event_q_ = 0;
}

bool Board::trap_scan_block(uint32_t address, uint32_t size) {
    TrapHooks& t = trap_hooks_;
    if (t.every) return false;
    const uint16_t* p = host_code(address, size);
    if (!p) return false;
    const size_t before = t.pending.size();
    for (uint32_t i = 0; i < size / 2;) {
        const bool wide = is_32bit_thumb(p[i]);
        if (wide && i + 1 >= size / 2) break;
        const uint32_t at = address + 2 * i;
        if (hooked_alone(thumb_access(p + i), t.ccr) && !std::ranges::binary_search(t.sites, at) &&
            std::ranges::find(t.pending, at) == t.pending.end()) {
            t.pending.push_back(at);
        }
        i += wide ? 2 : 1;
    }
    if (t.pending.size() == before) return false;
    trap_resync_ = true;
    return true;
}

void Board::trap_sync_hooks() {
    trap_resync_ = false;
    TrapHooks& t = trap_hooks_;
    const bool every = (t.ccr & SCB_CCR_UNALIGN_TRP_Msk) != 0;
    if (t.rescan || every != t.every) {
        t.rescan = false;
        for (size_t h : t.site_hooks) uc_hook_del(uc_, h);
        t.site_hooks.clear();
        t.sites.clear();
        if (t.every && !every) uc_hook_del(uc_, t.every_hook);
        if (every && !t.every) {
            uc_hook h = 0;
            uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Board::on_trap_code), this, 1, 0);
            t.every_hook = h;
        }
        t.every = every;
        t.pending.clear();
        // Every block is translated and scanned again (by range: a flush
        // of the whole translation cache clears all of its buffer).
        for (const HostBuffer* m : {&flash_mem_, &sram_mem_, &ccm_mem_}) {
            uc_ctl_remove_cache(uc_, m->base, uint64_t{m->base} + m->size);
        }
        uc_ctl_remove_cache(uc_, 0, FLASH_SIZE);
        std::fill(flash_cost_.begin(), flash_cost_.end(), 0u);
        return;
    }
    for (uint32_t a : t.pending) {
        uc_hook h = 0;
        uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Board::on_trap_code), this, a, a);
        const auto pos = std::ranges::upper_bound(t.sites, a) - t.sites.begin();
        t.sites.insert(t.sites.begin() + pos, a);
        t.site_hooks.insert(t.site_hooks.begin() + pos, h);
        uc_ctl_remove_cache(uc_, a, uint64_t{a} + 2);
    }
    t.pending.clear();
}

bool Board::take_trap(uint32_t pc) {
    const uint16_t* p = host_code(pc, 4);
    if (!p) p = host_code(pc, 2);
    if (!p) return false;
    const ThumbAccess s = thumb_access(p);
    const uint32_t ccr = trap_hooks_.ccr;
    if (s.fp && (ccr & kFpDenied)) {
        char buf[160];
        (void)std::snprintf(buf, sizeof buf,
                            "usage fault: FP instruction executed while CPACR = 0x%08x denies CP10/CP11",
                            scb_->cpacr());
        take_fault(kExcUsageFault, SCB_CFSR_NOCP_Msk, pc, buf, pc);
        return true;
    }
    auto reg = [this](unsigned n) { return reg_read(detail::kCoreRegs[n & 15u]); };
    switch (s.trap) {
        case ThumbTrap::None:
            return false;
        case ThumbTrap::AlignedIfTrapped:
            if (!(ccr & SCB_CCR_UNALIGN_TRP_Msk)) return false;
            [[fallthrough]];
        case ThumbTrap::Aligned: {
            const uint32_t a = s.address(pc, reg);
            if (a % s.align == 0) return false;
            take_fault(kExcUsageFault, SCB_CFSR_UNALIGNED_Msk, pc,
                       "usage fault: unaligned access at " + hex(a) + " by the instruction at " + hex(pc), pc);
            return true;
        }
        case ThumbTrap::DivideIfTrapped:
            if (!(ccr & SCB_CCR_DIV_0_TRP_Msk) || reg(s.base) != 0) return false;
            take_fault(kExcUsageFault, SCB_CFSR_DIVBYZERO_Msk, pc,
                       "usage fault: divide by zero at " + hex(pc), pc);
            return true;
    }
    return false;
}

void Board::on_trap_code(uc_engine*, uint64_t address, uint32_t, void* user) {
    Board& b = *static_cast<Board*>(user);
    if (b.stopped_) return;
    (void)b.take_trap(static_cast<uint32_t>(address));
}

uint32_t Board::access_pc(uint32_t address) const {
    // The block's registers stand as they were before the faulting
    // instruction: the first access of the block whose bytes, from those
    // registers, hold the address is the one.
    const uint32_t fallback = reg_read(UC_ARM_REG_PC);
    const uint16_t* p = host_code(block_pc_, block_size_);
    if (!p) return fallback;
    auto reg = [this](unsigned n) { return reg_read(detail::kCoreRegs[n & 15u]); };
    for (uint32_t i = 0; i < block_size_ / 2;) {
        const bool wide = is_32bit_thumb(p[i]);
        if (wide && i + 1 >= block_size_ / 2) break;
        const uint32_t at = block_pc_ + 2 * i;
        const ThumbAccess a = thumb_access(p + i);
        if (a.bytes && address - a.address(at, reg) < a.bytes) return at;
        i += wide ? 2 : 1;
    }
    return fallback;
}

}  // namespace kx::board
