/*
 * Presents the system control registers to firmware and gives the board direct access to the same
 * state. ICSR, SHCSR, SHPR and the PRIGROUP field of AIRCR are views onto Exceptions, so they are
 * rebuilt on each read and their writes go to its setters. Other registers keep their value in the
 * peripheral's storage, and some writes also notify the board or report behaviour that is not
 * modelled. Faults and lazy FP state are recorded by methods that change the storage directly,
 * which bypasses the firmware write handlers. Debug events go to a separate member.
 */
#include "Core/scb.h"

#include <cstdio>

#include "Core/exceptions.h"
#include "stm32f303xc.h"

namespace kx::board {
namespace {

// Offsets from SCB_BASE.
constexpr uint32_t kCpuid = 0x00, kIcsr = 0x04, kVtor = 0x08, kAircr = 0x0C, kScr = 0x10,
                   kCcr = 0x14, kShpr1 = 0x18, kShpr2 = 0x1C, kShpr3 = 0x20, kShcsr = 0x24,
                   kCfsr = 0x28, kHfsr = 0x2C, kDfsr = 0x30, kMmfar = 0x34, kBfar = 0x38,
                   kAfsr = 0x3C, kCpacr = 0x88;
constexpr uint32_t kStir = NVIC_STIR_ADDR - SCB_BASE;
// FPCAR and FPDSCR are the two words directly after FPCCR.
constexpr uint32_t kFpccr = FPCCR_ADDR - SCB_BASE;
constexpr uint32_t kFpcar = kFpccr + 4, kFpdscr = kFpccr + 8;

// SHPR1..3 bytes are the priorities of exceptions 4..15.
int shpr_exception(uint32_t offset) { return 4 + static_cast<int>(offset - kShpr1); }
// The other bytes, for exceptions 7 to 10 and 13, are reserved. For example, offset 0x22 gives 4 +
// 10 = 14, PendSV, while offset 0x21 gives 13 and is refused.
bool shpr_implemented(int exc) {
    return exc == kExcMemManage || exc == kExcBusFault || exc == kExcUsageFault || exc == kExcSvc ||
           exc == kExcDebugMon || exc == kExcPendSv || exc == kExcSysTick;
}

}  // namespace

// The handlers capture this and use the references to Exceptions and ResetControl, so both must
// outlive the model.
ScbModel::ScbModel(BoardServices& board, Exceptions& exceptions, ResetControl& reset)
    : Peripheral(board, "SCB", SCB_BASE, 0x300), ex_(exceptions), reset_(reset) {
    define({.offset = kCpuid, .name = "CPUID", .reset = SCB_CPUID_VALUE,
            .flags = RegisterDef::kReadOnly});
    define({.offset = kIcsr, .name = "ICSR",
            .read = [this](const Access&) { return icsr(); },
            .write = [this](uint32_t v, const Access&) {
                // The conflict is only reported here; the set bit then wins, because the clear is
                // tested in the else branch below.
                if ((v & SCB_ICSR_PENDSVSET_Msk) && (v & SCB_ICSR_PENDSVCLR_Msk)) {
                    board_.report(Category::Fidelity, "ICSR write sets and clears PendSV at once");
                }
                // NMI can only be set from here: a zero bit leaves it pending.
                if (v & SCB_ICSR_NMIPENDSET_Msk) ex_.set_pending(kExcNmi, true);
                if (v & SCB_ICSR_PENDSVSET_Msk) {
                    ex_.set_pending(kExcPendSv, true);
                } else if (v & SCB_ICSR_PENDSVCLR_Msk) {
                    ex_.set_pending(kExcPendSv, false);
                }
                // SysTick settles a set and clear in one write the same way as PendSV, but without
                // a report.
                if (v & SCB_ICSR_PENDSTSET_Msk) {
                    ex_.set_pending(kExcSysTick, true);
                } else if (v & SCB_ICSR_PENDSTCLR_Msk) {
                    ex_.set_pending(kExcSysTick, false);
                }
            }});
    define({.offset = kVtor, .name = "VTOR", .reset = 0, .writable = SCB_VTOR_TBLOFF_Msk});
    define({.offset = kAircr, .name = "AIRCR",
            .read = [this](const Access&) {
                // The key reads back as a different value from the one a write needs, so firmware
                // that modifies a value it has read must replace the upper half before writing it.
                return (SCB_AIRCR_VECTKEY_READ << SCB_AIRCR_VECTKEY_Pos) |
                       (ex_.prigroup() << SCB_AIRCR_PRIGROUP_Pos);
            },
            .write = [this](uint32_t v, const Access& a) {
                // The key fills the upper halfword, so only a full word write can carry it. A
                // refused write changes nothing, not even PRIGROUP.
                if (a.size != 4 || (v >> SCB_AIRCR_VECTKEY_Pos) != SCB_AIRCR_VECTKEY_WRITE) {
                    char buf[96];
                    (void)std::snprintf(buf, sizeof buf,
                                  "AIRCR write of 0x%08x without the 0x05FA key lands nowhere", v);
                    board_.report(Category::Nowhere, buf);
                    return;
                }
                // PRIGROUP is taken from each accepted write, including one meant only to reset:
                // 0x05FA0004 requests a reset and also sets PRIGROUP to 0, whereas 0x05FA0300 sets
                // it to 3.
                ex_.set_prigroup((v & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos);
                if (v & (SCB_AIRCR_VECTRESET_Msk | SCB_AIRCR_VECTCLRACTIVE_Msk)) {
                    board_.report(Category::Unmodelled, "AIRCR VECTRESET/VECTCLRACTIVE (debug only)");
                }
                if (v & SCB_AIRCR_SYSRESETREQ_Msk) {
                    reset_.system_reset(ResetSource::Software,
                                        "the firmware requested a system reset (AIRCR.SYSRESETREQ)");
                }
            }});
    define({.offset = kScr, .name = "SCR",
            .writable = SCB_SCR_SLEEPONEXIT_Msk | SCB_SCR_SLEEPDEEP_Msk | SCB_SCR_SEVONPEND_Msk,
            .write = [this](uint32_t v, const Access&) {
                store(kScr, v);
                if (v & SCB_SCR_SLEEPONEXIT_Msk) {
                    board_.report(Category::Unmodelled, "SCR.SLEEPONEXIT: sleep-on-exit is not modelled");
                }
            }});
    define({.offset = kCcr, .name = "CCR", .reset = SCB_CCR_RESET,
            .writable = SCB_CCR_NONBASETHRDENA_Msk | SCB_CCR_USERSETMPEND_Msk |
                        SCB_CCR_UNALIGN_TRP_Msk | SCB_CCR_DIV_0_TRP_Msk | SCB_CCR_BFHFNMIGN_Msk |
                        SCB_CCR_STKALIGN_Msk,
            .write = [this](uint32_t v, const Access&) {
                const uint32_t traps = SCB_CCR_UNALIGN_TRP_Msk | SCB_CCR_DIV_0_TRP_Msk;
                // This must be computed before the store, while reg(kCcr) still holds the old
                // value. Going from 0x200 to 0x210 differs in DIV_0_TRP, so the board is told; a
                // change to STKALIGN alone is not passed on.
                const bool traps_changed = ((v ^ reg(kCcr)) & traps) != 0;
                store(kCcr, v);
                // Called after the store, so that ccr() already returns the new trap bits.
                if (traps_changed) board_.core_traps_changed();
                if (!(v & SCB_CCR_STKALIGN_Msk)) {
                    board_.report(Category::Unmodelled,
                                  "CCR.STKALIGN = 0: exception frames stay 8-byte aligned here");
                }
            }});
    for (uint32_t off : {kShpr1, kShpr2, kShpr3}) {
        static const char* const names[] = {"SHPR1", "SHPR2", "SHPR3"};
        // Priorities are often written one byte at a time, so these handlers work from the offset
        // and size of the access rather than on whole words.
        define({.offset = off, .name = names[(off - kShpr1) / 4], .flags = RegisterDef::kRaw,
                .read = [this, off](const Access& a) {
                    uint32_t v = 0;
                    // Assembles the whole word, lowest exception number in the lowest byte.
                    // Reserved bytes stay 0.
                    for (uint32_t i = 0; i < 4; ++i) {
                        const int e = shpr_exception(off + i);
                        if (shpr_implemented(e)) v |= uint32_t{ex_.priority_byte(e)} << (8 * i);
                    }
                    // Moves the addressed byte to the bottom: a byte read at 0x22 shifts by 16 and
                    // returns PendSV's priority in the low bits.
                    return v >> (8 * (a.offset & 3u));
                },
                .write = [this](uint32_t v, const Access& a) {
                    // Touches only the bytes the access covers, so a byte write at 0x23 sets
                    // SysTick (4 + 11 = 15) and leaves PendSV alone.
                    for (uint32_t i = 0; i < a.size; ++i) {
                        const int e = shpr_exception(a.offset + i);
                        const uint8_t byte = static_cast<uint8_t>(v >> (8 * i));
                        if (shpr_implemented(e)) {
                            // The setter drops the unimplemented low bits, so a read may return
                            // less than was written.
                            ex_.set_priority_byte(e, byte);
                        } else if (byte != 0) {
                            // Zero in a reserved byte is accepted silently, since an ordinary word
                            // write carries zeros there.
                            board_.report(Category::Nowhere,
                                          "write to a reserved SHPR byte lands nowhere");
                        }
                    }
                }});
    }
    define({.offset = kShcsr, .name = "SHCSR",
            .read = [this](const Access&) { return shcsr(); },
            .write = [this](uint32_t v, const Access&) {
                // Each bit is assigned, not just set: a write of 0 disables the three faults and
                // drops their pending state and SVCall's. Firmware that wants to change one bit
                // has to read the register first. The enables go before the pending bits, so a
                // fault enabled and made pending by one write is already enabled when set_pending
                // signals the change.
                ex_.set_enabled(kExcMemManage, v & SCB_SHCSR_MEMFAULTENA_Msk);
                ex_.set_enabled(kExcBusFault, v & SCB_SHCSR_BUSFAULTENA_Msk);
                ex_.set_enabled(kExcUsageFault, v & SCB_SHCSR_USGFAULTENA_Msk);
                ex_.set_pending(kExcMemManage, v & SCB_SHCSR_MEMFAULTPENDED_Msk);
                ex_.set_pending(kExcBusFault, v & SCB_SHCSR_BUSFAULTPENDED_Msk);
                ex_.set_pending(kExcUsageFault, v & SCB_SHCSR_USGFAULTPENDED_Msk);
                ex_.set_pending(kExcSvc, v & SCB_SHCSR_SVCALLPENDED_Msk);
                const uint32_t act = SCB_SHCSR_MEMFAULTACT_Msk | SCB_SHCSR_BUSFAULTACT_Msk |
                                     SCB_SHCSR_USGFAULTACT_Msk | SCB_SHCSR_SVCALLACT_Msk |
                                     SCB_SHCSR_MONITORACT_Msk | SCB_SHCSR_PENDSVACT_Msk |
                                     SCB_SHCSR_SYSTICKACT_Msk;
                // The setters above do not touch active bits, so shcsr() still gives the old ones,
                // and a plain read-modify-write raises no report.
                if ((v & act) != (shcsr() & act)) {
                    board_.report(Category::Unmodelled,
                                  "SHCSR write changes active bits: not modelled, ignored");
                }
            }});
    // Fault status registers: the board sets them, software clears by writing 1.
    for (uint32_t off : {kCfsr, kHfsr}) {
        static const char* const names[] = {"CFSR", "HFSR"};
        // Ones clear and zeros keep: with 0x0300 stored, writing 0x0100 leaves 0x0200. Writing
        // back the value just read therefore clears what was seen.
        define({.offset = off, .name = names[(off - kCfsr) / 4],
                .write = [this, off](uint32_t v, const Access&) { reg(off) &= ~v; }});
    }
    // Debug events, kept apart from the register storage: like the rest of
    // the debug logic, DFSR is reset at power-on only, not by a system reset.
    define({.offset = kDfsr, .name = "DFSR",
            .read = [this](const Access&) { return dfsr_; },
            .write = [this](uint32_t v, const Access&) { dfsr_ &= ~v; }});
    define({.offset = kMmfar, .name = "MMFAR", .writable = 0xFFFFFFFFu});
    // Firmware can overwrite this address, and so does record_fault when it has a valid one.
    define({.offset = kBfar, .name = "BFAR", .writable = 0xFFFFFFFFu});
    define({.offset = kAfsr, .name = "AFSR", .writable = 0xFFFFFFFFu});
    define({.offset = kCpacr, .name = "CPACR", .writable = SCB_CPACR_CP10_Msk | SCB_CPACR_CP11_Msk,
            .write = [this](uint32_t v, const Access&) {
                // The store comes first, so fpu_enabled() already answers for the new access
                // rights when the board is notified.
                store(kCpacr, v);
                board_.fpu_access_changed();
            }});
    define({.offset = kStir, .name = "STIR", .flags = RegisterDef::kWriteOnly,
            .write = [this](uint32_t v, const Access&) {
                const uint32_t irq = v & NVIC_STIR_INTID_Msk;
                // Interrupt numbers start at 0 and exception numbers for them at 16, so writing 5
                // makes exception 21 pending. With 82 interrupts, 81 is the last one accepted. The
                // interrupt becomes pending even while it is disabled.
                if (irq < KX_DEVICE_IRQ_COUNT) {
                    ex_.set_pending(kExcIrq0 + static_cast<int>(irq), true);
                } else {
                    board_.report(Category::Nowhere, "STIR names an interrupt the device does not have");
                }
            }});
    // The lazy-state bits are writable too, so firmware can change what set_fp_lazy_state
    // recorded, including LSPACT.
    define({.offset = kFpccr, .name = "FPCCR", .reset = FPU_FPCCR_RESET,
            .writable = FPU_FPCCR_ASPEN_Msk | FPU_FPCCR_LSPEN_Msk | kFpLazyState,
            .write = [this](uint32_t v, const Access&) {
                store(kFpccr, v);
                if (!(v & FPU_FPCCR_ASPEN_Msk)) {
                    board_.report(Category::Unmodelled,
                                  "FPCCR.ASPEN = 0: the core here still marks FP context active");
                }
            }});
    // The low three bits stay 0, which keeps the save address 8-byte aligned, as set_fp_lazy_state
    // does.
    define({.offset = kFpcar, .name = "FPCAR", .writable = 0xFFFFFFF8u});
    define({.offset = kFpdscr, .name = "FPDSCR", .writable = 0x07C00000u});
    // The FPv4-SP unit's feature registers (single precision, no double;
    // square root, divide, FTZ/NaN modes, half-precision conversion, fused
    // MAC): what a debugger reads to learn there is an FPU to save.
    define({.offset = kFpccr + 0x0C, .name = "MVFR0", .reset = 0x10110021u, .flags = RegisterDef::kReadOnly});
    define({.offset = kFpccr + 0x10, .name = "MVFR1", .reset = 0x11000011u, .flags = RegisterDef::kReadOnly});
    // The exception state it shows lives in Exceptions, the board's; DFSR
    // (the debug events since the firmware last cleared them) is its own.
    declare_state({StateField::value("DFSR", dfsr_)});
}

// All bits of the mask must be set; partial access rights count as disabled.
bool ScbModel::fpu_enabled() const {
    return (cpacr() & SCB_CPACR_FULL) == SCB_CPACR_FULL;
}

// Bits accumulate over successive faults until firmware clears them. Without a valid address, BFAR
// and an earlier BFARVALID are left as they were, so the address of a previous bus fault survives.
void ScbModel::record_fault(uint32_t cfsr_bits, uint32_t hfsr_bits, uint32_t bfar, bool bfar_valid) {
    reg(kCfsr) |= cfsr_bits | (bfar_valid ? SCB_CFSR_BFARVALID_Msk : 0u);
    reg(kHfsr) |= hfsr_bits;
    if (bfar_valid) reg(kBfar) = bfar;
}

// Replaces the lazy bits as a group and leaves ASPEN and LSPEN alone. A state of 0 ends a pending
// lazy save but keeps the old FPCAR. With LSPACT set, an address of 0x20001234 is stored as
// 0x20001230.
void ScbModel::set_fp_lazy_state(uint32_t state, uint32_t fpcar) {
    reg(kFpccr) = (reg(kFpccr) & ~kFpLazyState) | (state & kFpLazyState);
    if (state & FPU_FPCCR_LSPACT_Msk) reg(kFpcar) = fpcar & 0xFFFFFFF8u;
}

// Events add up until a DFSR write or clear_debug_events removes them.
void ScbModel::record_debug_event(uint32_t dfsr_bits) { dfsr_ |= dfsr_bits; }

// With nothing active and only IRQ 5 pending and enabled, highest_pending gives 21, so VECTPENDING
// contributes 0x15000 and ISRPENDING 0x400000, making 0x415000.
uint32_t ScbModel::icsr() const {
    uint32_t v = static_cast<uint32_t>(ex_.current()) & SCB_ICSR_VECTACTIVE_Msk;
    // Set only when exactly one exception is active, so that returning from it leads to thread
    // mode; it is clear in thread mode itself.
    if (ex_.active_stack().size() == 1) v |= SCB_ICSR_RETTOBASE_Msk;
    // Names the best enabled candidate even when PRIMASK, BASEPRI or a running handler holds it
    // back.
    v |= (static_cast<uint32_t>(ex_.highest_pending()) << SCB_ICSR_VECTPENDING_Pos) &
         SCB_ICSR_VECTPENDING_Msk;
    // Counts disabled interrupts as well, so this bit can be set while VECTPENDING is 0.
    if (ex_.any_device_pending()) v |= SCB_ICSR_ISRPENDING_Msk;
    if (ex_.pending(kExcSysTick)) v |= SCB_ICSR_PENDSTSET_Msk;
    if (ex_.pending(kExcPendSv)) v |= SCB_ICSR_PENDSVSET_Msk;
    if (ex_.pending(kExcNmi)) v |= SCB_ICSR_NMIPENDSET_Msk;
    return v;
}

// Built afresh from Exceptions, so nothing here needs to be kept in step with exception entry and
// return. The write handler also uses it to detect attempts to change active bits.
uint32_t ScbModel::shcsr() const {
    uint32_t v = 0;
    auto put = [&v](bool b, uint32_t m) { v |= b ? m : 0u; };
    put(ex_.active(kExcMemManage), SCB_SHCSR_MEMFAULTACT_Msk);
    put(ex_.active(kExcBusFault), SCB_SHCSR_BUSFAULTACT_Msk);
    put(ex_.active(kExcUsageFault), SCB_SHCSR_USGFAULTACT_Msk);
    put(ex_.active(kExcSvc), SCB_SHCSR_SVCALLACT_Msk);
    put(ex_.active(kExcDebugMon), SCB_SHCSR_MONITORACT_Msk);
    put(ex_.active(kExcPendSv), SCB_SHCSR_PENDSVACT_Msk);
    put(ex_.active(kExcSysTick), SCB_SHCSR_SYSTICKACT_Msk);
    put(ex_.pending(kExcUsageFault), SCB_SHCSR_USGFAULTPENDED_Msk);
    put(ex_.pending(kExcMemManage), SCB_SHCSR_MEMFAULTPENDED_Msk);
    put(ex_.pending(kExcBusFault), SCB_SHCSR_BUSFAULTPENDED_Msk);
    put(ex_.pending(kExcSvc), SCB_SHCSR_SVCALLPENDED_Msk);
    put(ex_.enabled(kExcMemManage), SCB_SHCSR_MEMFAULTENA_Msk);
    put(ex_.enabled(kExcBusFault), SCB_SHCSR_BUSFAULTENA_Msk);
    put(ex_.enabled(kExcUsageFault), SCB_SHCSR_USGFAULTENA_Msk);
    return v;
}

ScnScbModel::ScnScbModel(BoardServices& board) : Peripheral(board, "SCnSCB", SCS_BASE, 0x10) {
    // Interrupt lines in groups of 32, minus one: 82 lines -> 2.
    define({.offset = SCnSCB_ICTR_ADDR - SCS_BASE, .name = "ICTR",
            .reset = (KX_DEVICE_IRQ_COUNT + 31) / 32 - 1, .flags = RegisterDef::kReadOnly});
    // The permitted bits are only stored and read back; no handler acts on them.
    define({.offset = SCnSCB_ACTLR_ADDR - SCS_BASE, .name = "ACTLR", .writable = 0x307u});
    declare_state({});
}

}  // namespace kx::board
