// Exceptions as the Cortex-M4 takes them, done by the board (Unicorn runs
// the instructions only): stacking and unstacking the frame (with the FP
// context when CONTROL.FPCA is set), tail-chaining, the faults the core
// raises (escalated to HardFault as the chip does, with CFSR/HFSR/BFAR set,
// or a lockup), and the CPU events Unicorn reports (SVC, BKPT, undefined
// instructions, aborts, exception return) and memory errors it stops on.
#include <unicorn/unicorn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "board.h"
#include "Core/debug_unit.h"
#include "Stm32f303/flash_if.h"
#include "Core/exceptions.h"
#include "Core/scb.h"
#include "Engine/board_internal.h"
#include "Engine/thumb.h"
#include "Stm32f303/memory_map.h"
#include "stm32f303xc.h"

namespace kx::board {

using detail::hex;
using detail::kControlFpca;
using detail::kControlSpsel;
using detail::kXpsrAlignPad;
using detail::kXpsrT;

namespace {

// QEMU's exception numbers as Unicorn reports them to the interrupt hook.
constexpr uint32_t kIntUdef = 1, kIntSvc = 2, kIntPrefetchAbort = 3, kIntDataAbort = 4,
                   kIntBkpt = 7, kIntExceptionExit = 8, kIntNocp = 17, kIntInvState = 18,
                   kIntUnaligned = 22;

}  // namespace

// Gives the number of the exception that pre-empts the running code now, or 0. Lower numbers are
// more urgent, and both priority tests are strict, so an exception of the same group priority as
// the running one stays pending.
int Board::takeable_exception() {
    const int hp = exceptions_->highest_pending();
    if (!hp) return 0;
    // DHCSR.C_MASKINTS holds interrupts back (faults and NMI still come).
    if (hp >= kExcPendSv && debug_->mask_interrupts() && debug_->debug_enabled()) return 0;
    const int gp = exceptions_->group_priority(hp);
    // Tested before the mask registers are read, so the three register reads are spent only on an
    // exception that outranks the active ones.
    if (gp >= exceptions_->active_priority()) return 0;
    const bool primask = reg_read(UC_ARM_REG_PRIMASK) & 1u;
    const uint8_t basepri = static_cast<uint8_t>(reg_read(UC_ARM_REG_BASEPRI));
    const bool faultmask = reg_read(UC_ARM_REG_FAULTMASK) & 1u;
    return gp < exceptions_->execution_priority(primask, basepri, faultmask) ? hp : 0;
}

bool Board::wake_condition() {
    // WFI wakes for an exception that would pre-empt were PRIMASK clear.
    const int hp = exceptions_->highest_pending();
    if (!hp) return false;
    const uint8_t basepri = static_cast<uint8_t>(reg_read(UC_ARM_REG_BASEPRI));
    const bool faultmask = reg_read(UC_ARM_REG_FAULTMASK) & 1u;
    // The false stands in for PRIMASK, while BASEPRI and FAULTMASK still hold the wake-up back.
    // With PRIMASK set this can be true while takeable_exception gives 0: the core then leaves its
    // sleep without entering the handler.
    return exceptions_->group_priority(hp) < exceptions_->execution_priority(false, basepri, faultmask);
}

void Board::raise_pending_fault(int exc, uint32_t cfsr, const std::string& what, uint32_t fault_pc,
                                uint32_t bfar, bool bfar_valid) {
    // The first fault wins: until the pending one is cleared, later ones are dropped with their
    // text and status bits.
    if (pending_fault_.set) return;
    pending_fault_ = PendingFault{true, exc, cfsr, what, fault_pc, bfar, bfar_valid};
    // Zero makes the next event due at once, so the fault does not wait for a later deadline.
    next_event_q_ = 0;
}

// A debug event with halting debug off (a BKPT, a breakpoint unit match)
// escalates to HardFault, HFSR.DEBUGEVT saying why.
void Board::take_debug_event_fault(uint32_t pc, const std::string& what) {
    // Asking for HardFault directly keeps take_fault from setting FORCED. DEBUGEVT needs its own
    // record, as FORCED is the only HFSR bit take_fault passes on; it is in place before the
    // handler's first instruction, since entry only sets up registers.
    take_fault(kExcHardFault, 0, pc, what, pc);
    scb_->record_fault(0, SCB_HFSR_DEBUGEVT_Msk, 0, false);
}

void Board::take_fault(int exc, uint32_t cfsr, uint32_t return_address, const std::string& what,
                       uint32_t fault_pc, uint32_t bfar, bool bfar_valid) {
    diagnostics_.add(Category::Fault, what, fault_pc, describe(fault_pc), now_ns());
    const bool primask = reg_read(UC_ARM_REG_PRIMASK) & 1u;
    const uint8_t basepri = static_cast<uint8_t>(reg_read(UC_ARM_REG_BASEPRI));
    const bool faultmask = reg_read(UC_ARM_REG_FAULTMASK) & 1u;
    const int exec = exceptions_->execution_priority(primask, basepri, faultmask);
    int target = exc;
    uint32_t hfsr = 0;
    const bool own_handler_usable = exc != kExcHardFault && exceptions_->enabled(exc) &&
                                    exceptions_->group_priority(exc) < exec;
    if (!own_handler_usable) {
        target = kExcHardFault;
        if (exc != kExcHardFault) hfsr |= SCB_HFSR_FORCED_Msk;
    }
    if (target == kExcHardFault && exec <= -1) {
        stop_now(StopInfo::Reason::Lockup, what + ", while the core ran at priority " +
                                               std::to_string(exec) + ": lockup",
                 fault_pc);
        return;
    }
    scb_->record_fault(cfsr, hfsr, bfar, bfar_valid);
    enter_exception(target, return_address);
}

void Board::on_interrupt(uc_engine*, uint32_t intno, void* user) {
    Board& b = *static_cast<Board*>(user);
    const uint32_t pc = b.reg_read(UC_ARM_REG_PC);
    switch (intno) {
        case kIntExceptionExit:
            b.return_from_exception(pc | 1u);
            return;
        case kIntPrefetchAbort:
            if (pc >= 0xFFFFFF00u) {
                b.return_from_exception(pc | 1u);
            } else {
                b.take_fault(kExcBusFault, SCB_CFSR_IBUSERR_Msk, pc,
                             "bus fault: instruction fetch from " + hex(pc), b.block_pc_);
            }
            return;
        case kIntSvc: {
            // The SVC is taken at once if its priority lets it pre-empt;
            // otherwise it escalates to a hard fault.
            const bool primask = b.reg_read(UC_ARM_REG_PRIMASK) & 1u;
            const uint8_t basepri = static_cast<uint8_t>(b.reg_read(UC_ARM_REG_BASEPRI));
            const bool faultmask = b.reg_read(UC_ARM_REG_FAULTMASK) & 1u;
            const int exec = b.exceptions_->execution_priority(primask, basepri, faultmask);
            if (b.exceptions_->group_priority(kExcSvc) < exec) {
                b.enter_exception(kExcSvc, pc);
            } else {
                b.take_fault(kExcHardFault, 0, pc,
                             "SVC at a priority that cannot pre-empt: escalated to a hard fault",
                             pc - 2);
                b.scb_->record_fault(0, SCB_HFSR_FORCED_Msk, 0, false);
            }
            return;
        }
        case kIntBkpt:
            if (b.debug_->on_bkpt(pc)) {
                b.debug_stop_inside_block(pc);
                return;
            }
            b.take_debug_event_fault(pc, "BKPT with no debugger attached: hard fault");
            return;
        case kIntUdef:
            b.take_undefined(pc);
            return;
        case kIntNocp:
            b.take_fault(kExcUsageFault, SCB_CFSR_NOCP_Msk, pc,
                         "usage fault: coprocessor instruction denied at " + hex(pc), pc);
            return;
        case kIntInvState:
            b.take_fault(kExcUsageFault, SCB_CFSR_INVSTATE_Msk, pc,
                         "usage fault: invalid state (Thumb bit clear) at " + hex(pc), pc);
            return;
        case kIntUnaligned:
            b.take_fault(kExcUsageFault, SCB_CFSR_UNALIGNED_Msk, pc,
                         "usage fault: unaligned access at " + hex(pc), pc);
            return;
        case kIntDataAbort:
            // The emulator's own alignment check (LDREX, STREX) comes here
            // when no trap hook came first.
            if (b.take_trap(pc)) return;
            b.take_fault(kExcBusFault, SCB_CFSR_PRECISERR_Msk, pc, "bus fault: data abort", pc);
            return;
        default:
            b.stop_now(StopInfo::Reason::EmulatorError,
                       "CPU exception " + std::to_string(intno) + " the board does not handle", pc);
            return;
    }
}

// Sorts out the hint instructions that Unicorn rejects. True lets emulation go on: WFE after
// arranging a sleep, YIELD and SEV with no further effect. False ends the run with
// UC_ERR_INSN_INVALID, which handle_emulator_stop turns into a UsageFault.
bool Board::on_invalid_insn(uc_engine*, void* user) {
    Board& b = *static_cast<Board*>(user);
    const uint32_t pc = b.reg_read(UC_ARM_REG_PC);
    uint16_t hw = 0;
    // The PC is already past the halfword. If the read fails, hw stays 0, which is none of the
    // hints, and the instruction counts as undefined.
    b.read_memory(pc - 2, &hw, 2);
    if (hw == kWfe) {
        b.sleep_until_event();
        return true;
    }
    // Otherwise a genuine undefined instruction: handled by the run loop.
    return hw == kYield || hw == kSev;
}

void Board::bus_error(const std::string& what) {
    report(Category::Fault, what);
    // An access made by the debugger only sets a flag for its caller; the firmware must not see a
    // fault it did not cause.
    if (debugger_access_) {
        debugger_bus_error_ = true;
        return;
    }
    // The store completed on the core's side: the error comes back late.
    raise_pending_fault(kExcBusFault, SCB_CFSR_IMPRECISERR_Msk, "bus fault: " + what, block_pc_, 0, false);
}

bool Board::on_bad_access(uc_engine*, int type, uint64_t address, int size, int64_t value, void* user) {
    Board& b = *static_cast<Board*>(user);
    const uint32_t a = static_cast<uint32_t>(address);
    const bool in_flash = in_main_flash(a);
    if (type == UC_MEM_WRITE_PROT && in_flash) {
        // A store to flash reaches the programming interface; the emulator
        // then makes the store itself, so a refused one is undone before
        // the core runs on.
        const uint32_t off = a & (FLASH_SIZE - 1);
        if (b.flash_->store(off, static_cast<unsigned>(size), static_cast<uint32_t>(value), false) !=
            FlashModel::StoreResult::BusError) {
            b.flash_changed(off, 2);
            return true;
        }
    }
    // The emulator stops with the PC of the block; the fault stacks the
    // faulting instruction's.
    const bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
    b.bad_access_ = BadAccess{true, type, a, size, fetch ? b.reg_read(UC_ARM_REG_PC) : b.access_pc(a)};
    return false;
}

// ---------------------------------------------------------------------------
// Exception entry and return
// ---------------------------------------------------------------------------

void Board::enter_exception(int exc, uint32_t return_address, bool tail_chain, uint32_t exc_return_kept) {
    uint32_t vector = 0;
    const uint32_t vector_address = scb_->vtor() + 4u * static_cast<uint32_t>(exc);
    if (!read_memory(vector_address, &vector, 4)) {
        stop_now(StopInfo::Reason::Lockup,
                 std::string("the vector of ") + exception_name(exc) + " at " + hex(vector_address) +
                     " is not in memory",
                 return_address);
        return;
    }
    if (!(vector & 1u)) {
        stop_now(StopInfo::Reason::Lockup,
                 std::string("no usable handler for ") + exception_name(exc) + " (exception " +
                     std::to_string(exc) + "): its vector is " + hex(vector),
                 return_address);
        return;
    }
    uint32_t control = reg_read(UC_ARM_REG_CONTROL);
    uint32_t exc_return = exc_return_kept;
    if (!tail_chain) {
        static constexpr int kCore[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
                                        UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_XPSR};
        uint32_t core[7] = {};
        void* ptrs[7];
        for (int i = 0; i < 7; ++i) ptrs[i] = &core[i];
        uc_reg_read_batch(uc_, const_cast<int*>(kCore), ptrs, 7);
        const uint32_t xpsr = core[6];
        const bool thread = (xpsr & 0x1FFu) == 0;
        const bool on_psp = thread && (control & kControlSpsel);
        const bool fp = (control & kControlFpca) != 0;
        const uint32_t sp = reg_read(on_psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP);
        const uint32_t frame_bytes = (fp ? 26u : 8u) * 4u;
        // Lazy stacking (FPCCR.LSPEN): the frame holds room for S0-S15 and
        // FPSCR, written only when an FP instruction first runs (fp_lazy_save).
        const bool lazy = fp && (scb_->fpccr() & FPU_FPCCR_LSPEN_Msk);
        const bool pad = (sp & 4u) != 0;
        const uint32_t frame_sp = sp - frame_bytes - (pad ? 4u : 0u);
        uint32_t frame[26] = {};
        frame[0] = core[0];
        frame[1] = core[1];
        frame[2] = core[2];
        frame[3] = core[3];
        frame[4] = core[4];
        frame[5] = core[5];
        frame[6] = return_address & ~1u;
        frame[7] = (xpsr & ~kXpsrAlignPad) | (pad ? kXpsrAlignPad : 0u);
        if (fp && !lazy) read_fp_context(&frame[8]);
        if (!ram_range(frame_sp, frame_bytes)) {
            stop_now(StopInfo::Reason::Lockup,
                     std::string("stacking the frame of ") + exception_name(exc) + " at " +
                         hex(frame_sp) + ": the stack is outside RAM",
                     return_address);
            return;
        }
        const uint32_t written = lazy ? 8u * 4u : frame_bytes;
        std::memcpy(host_pointer(frame_sp, written), frame, written);
        ram_written(frame_sp, written);
        if (lazy) {
            // What the handler may take while the save is pending, from the
            // priority the core ran at before this entry.
            const bool primask = reg_read(UC_ARM_REG_PRIMASK) & 1u;
            const uint8_t basepri = static_cast<uint8_t>(reg_read(UC_ARM_REG_BASEPRI));
            const bool faultmask = reg_read(UC_ARM_REG_FAULTMASK) & 1u;
            const int exec = exceptions_->execution_priority(primask, basepri, faultmask);
            auto ready = [&](int e) { return exceptions_->enabled(e) && exceptions_->group_priority(e) < exec; };
            uint32_t state = FPU_FPCCR_LSPACT_Msk;
            if (thread) state |= FPU_FPCCR_THREAD_Msk | ((control & 1u) ? FPU_FPCCR_USER_Msk : 0u);
            if (exec > -1) state |= FPU_FPCCR_HFRDY_Msk;
            if (ready(kExcMemManage)) state |= FPU_FPCCR_MMRDY_Msk;
            if (ready(kExcBusFault)) state |= FPU_FPCCR_BFRDY_Msk;
            scb_->set_fp_lazy_state(state, frame_sp + 8u * 4u);
        }
        reg_write(on_psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP, frame_sp);
        exc_return = thread ? (on_psp ? 0xFFFFFFFDu : 0xFFFFFFF9u) : 0xFFFFFFF1u;
        if (fp) exc_return &= ~0x10u;
    }
    // The handler starts with no FP context and on the main stack (the SPSEL
    // change needs thread mode, so it comes before IPSR).
    reg_write(UC_ARM_REG_CONTROL, control & ~(kControlFpca | kControlSpsel));
    reg_write(UC_ARM_REG_XPSR, kXpsrT | static_cast<uint32_t>(exc));
    rebuild_core_flags();
    reg_write(UC_ARM_REG_LR, exc_return);
    reg_write(UC_ARM_REG_PC, vector | 1u);
    exceptions_->activate(exc);
    clock_.advance(uint64_t{options_.exception_entry_cycles} * VirtualClock::kOne);
    ++stats_.exceptions_taken;
    if (tail_chain) ++stats_.tail_chains;
    for (BoardListener* l : audience()) l->on_exception_entry(exc, now_ns(), cycles(), tail_chain);
    debug_->on_exception_entry(exc, scb_->cfsr());
    reschedule();
}

void Board::read_fp_context(uint32_t* out) {
    int fregs[17];
    void* fptr[17];
    for (int i = 0; i < 16; ++i) {
        fregs[i] = UC_ARM_REG_S0 + i;
        fptr[i] = &out[i];
    }
    fregs[16] = UC_ARM_REG_FPSCR;
    fptr[16] = &out[16];
    uc_reg_read_batch(uc_, fregs, fptr, 17);
}

void Board::fp_lazy_save(uint32_t address, uint32_t size) {
    // The block is about to run: if it holds an FP instruction (one the
    // FPU is allowed to run), the save is made now. Only FP instructions
    // change S0-S15 and FPSCR, so the values saved are those the first of
    // them would find.
    if (!scb_->fpu_enabled()) return;
    const uint16_t* p = host_code(address, size);
    if (!p) return;
    bool fp = false;
    for (uint32_t i = 0; i < size / 2 && !fp;) {
        const bool wide = is_32bit_thumb(p[i]);
        if (wide && i + 1 >= size / 2) break;
        fp = thumb_access(p + i).fp;
        i += wide ? 2 : 1;
    }
    if (!fp) return;
    const uint32_t at = scb_->fpcar();
    uint32_t context[17];
    read_fp_context(context);
    if (!ram_range(at, sizeof context)) {
        stop_now(StopInfo::Reason::Lockup, "lazy FP save to " + hex(at) + ": outside RAM", address);
        return;
    }
    std::memcpy(host_pointer(at, sizeof context), context, sizeof context);
    ram_written(at, sizeof context);
    scb_->set_fp_lazy_state(0, 0);
}

void Board::return_from_exception(uint32_t exc_return) {
    const int ipsr = static_cast<int>(reg_read(UC_ARM_REG_XPSR) & 0x1FFu);
    const int exc = exceptions_->current();
    const uint32_t low = exc_return & 0xFFu;
    const bool valid = (exc_return | 0xFFu) == 0xFFFFFFFFu &&
                       (low == 0xE1 || low == 0xE9 || low == 0xED || low == 0xF1 || low == 0xF9 ||
                        low == 0xFD);
    if (exc == 0 || ipsr != exc || !valid) {
        stop_now(StopInfo::Reason::Lockup,
                 "exception return with EXC_RETURN " + hex(exc_return) + " in " + exception_name(ipsr) +
                     " (the board has " + exception_name(exc) + " active)",
                 block_pc_);
        return;
    }
    exceptions_->deactivate();
    // Every exception return but NMI's clears FAULTMASK, before the
    // priority that decides a tail-chain is read.
    if (exc != kExcNmi) reg_write(UC_ARM_REG_FAULTMASK, 0);
    for (BoardListener* l : audience()) l->on_exception_return(exc, now_ns());
    const bool to_thread = (exc_return & 8u) != 0;
    const bool use_psp = (exc_return & 4u) != 0;
    const bool fp_frame = (exc_return & 0x10u) == 0;

    // Tail-chaining: what is pending and can pre-empt the context being
    // returned to is taken straight away, on the same frame.
    const int hp = exceptions_->highest_pending();
    if (hp) {
        const bool primask = reg_read(UC_ARM_REG_PRIMASK) & 1u;
        const uint8_t basepri = static_cast<uint8_t>(reg_read(UC_ARM_REG_BASEPRI));
        const bool faultmask = reg_read(UC_ARM_REG_FAULTMASK) & 1u;
        if (exceptions_->group_priority(hp) < exceptions_->execution_priority(primask, basepri, faultmask)) {
            enter_exception(hp, 0, true, exc_return);
            return;
        }
    }

    const uint32_t sp = reg_read(use_psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP);
    const uint32_t frame_bytes = (fp_frame ? 26u : 8u) * 4u;
    uint32_t frame[26] = {};
    if (!read_memory(sp, frame, frame_bytes) || !ram_range(sp, frame_bytes)) {
        stop_now(StopInfo::Reason::Lockup, "unstacking from " + hex(sp) + ": the stack is outside RAM",
                 block_pc_);
        return;
    }
    static constexpr int kCore[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
                                    UC_ARM_REG_R12, UC_ARM_REG_LR};
    void* ptrs[6];
    for (int i = 0; i < 6; ++i) ptrs[i] = &frame[i];
    uc_reg_write_batch(uc_, const_cast<int*>(kCore), ptrs, 6);
    if (fp_frame) {
        // A save still pending: the registers hold the context unchanged.
        if (scb_->fp_lazy_pending()) {
            scb_->set_fp_lazy_state(0, 0);
        } else {
            int fregs[17];
            void* fptr[17];
            for (int i = 0; i < 16; ++i) {
                fregs[i] = UC_ARM_REG_S0 + i;
                fptr[i] = &frame[8 + i];
            }
            fregs[16] = UC_ARM_REG_FPSCR;
            fptr[16] = &frame[24];
            uc_reg_write_batch(uc_, fregs, fptr, 17);
        }
    }
    const uint32_t stacked_xpsr = frame[7];
    const uint32_t new_sp = sp + frame_bytes + ((stacked_xpsr & kXpsrAlignPad) ? 4u : 0u);
    reg_write(use_psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP, new_sp);
    if (((stacked_xpsr & 0x1FFu) == 0) != to_thread) {
        report(Category::Fidelity, "EXC_RETURN " + hex(exc_return) +
                                       " does not match the stacked IPSR (invalid PC on the chip)");
    }
    // xPSR in one write (flags, IPSR, IT/T), then the cached flags.
    reg_write(UC_ARM_REG_XPSR_NZCVQG, stacked_xpsr & ~kXpsrAlignPad);
    rebuild_core_flags();
    uint32_t control = reg_read(UC_ARM_REG_CONTROL) & ~(kControlFpca | kControlSpsel);
    if (fp_frame) control |= kControlFpca;
    if (to_thread && use_psp) control |= kControlSpsel;
    reg_write(UC_ARM_REG_CONTROL, control);
    reg_write(UC_ARM_REG_PC, frame[6] | 1u);
    clock_.advance(uint64_t{options_.exception_return_cycles} * VirtualClock::kOne);
    reschedule();
}

void Board::take_undefined(uint32_t pc) {
    if (!(reg_read(UC_ARM_REG_XPSR) & kXpsrT)) {
        take_fault(kExcUsageFault, SCB_CFSR_INVSTATE_Msk, pc,
                   "usage fault: invalid state (Thumb bit clear) at " + hex(pc), pc);
        return;
    }
    take_fault(kExcUsageFault, SCB_CFSR_UNDEFINSTR_Msk, pc, "usage fault: undefined instruction at " + hex(pc),
               pc);
}

void Board::handle_emulator_stop(int err) {
    uint32_t pc = reg_read(UC_ARM_REG_PC);
    if (bad_access_.set) {
        const BadAccess a = bad_access_;
        pc = a.pc;
        bad_access_ = BadAccess{};
        const bool write = a.type == UC_MEM_WRITE_UNMAPPED || a.type == UC_MEM_WRITE_PROT;
        const bool fetch = a.type == UC_MEM_FETCH_UNMAPPED || a.type == UC_MEM_FETCH_PROT;
        const std::string access = std::string(fetch ? "instruction fetch" : write ? "write" : "read") +
                                   " of " + std::to_string(a.size) + " byte" + (a.size == 1 ? "" : "s") +
                                   " at " + hex(a.address);
        if (fetch && a.address >= 0xFFFFFF00u) {
            stop_now(StopInfo::Reason::Lockup,
                     "branch to EXC_RETURN value " + hex(a.address) + " outside handler mode", block_pc_);
            return;
        }
        const MemoryRegion r = classify_address(a.address);
        if (a.type == UC_MEM_WRITE_PROT &&
            (r.kind == MemoryRegion::Kind::Flash)) {
            take_fault(kExcBusFault, SCB_CFSR_PRECISERR_Msk, pc,
                       "bus fault: " + access + ": flash is written through its programming interface only",
                       block_pc_, a.address, true);
            return;
        }
        if (r.kind == MemoryRegion::Kind::Reserved || r.kind == MemoryRegion::Kind::Flash ||
            r.kind == MemoryRegion::Kind::Ram) {
            uint32_t cfsr = fetch ? SCB_CFSR_IBUSERR_Msk
                                  : write ? SCB_CFSR_IMPRECISERR_Msk : SCB_CFSR_PRECISERR_Msk;
            // A store's error comes back after it (imprecise): the core has
            // gone on to the next instruction.
            uint32_t resume = pc;
            uint16_t hw = 0;
            if (write && read_memory(pc, &hw, 2)) resume = pc + (is_32bit_thumb(hw) ? 4u : 2u);
            take_fault(kExcBusFault, cfsr, resume, "bus fault: " + access + " (reserved address)", pc, a.address,
                       !write && !fetch);
            return;
        }
        report(Category::Unmodelled, access + ": the board has no model of " + r.name);
        stop_now(StopInfo::Reason::BoardLimit, access + ": no model of " + r.name, block_pc_);
        return;
    }
    if (err == UC_ERR_INSN_INVALID) {
        take_undefined(pc);
        return;
    }
    stop_now(StopInfo::Reason::EmulatorError,
             std::string("emulation stopped: ") + uc_strerror(static_cast<uc_err>(err)), pc);
}

}  // namespace kx::board
