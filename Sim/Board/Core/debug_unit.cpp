/*
 * Models the debug hardware of the chip's Cortex-M4 core: the control, breakpoint and watchpoint
 * register blocks, and the run control behind them. Register writes and the debugger's direct
 * calls change the same comparators, and both lead to comparators_changed, which derives the lists
 * of code addresses and watched ranges and tells the core to renew its hooks. As the core runs, it
 * reports instructions, accesses, BKPTs and exception entries here. Each is checked against the
 * comparators or the vector catch bits, and either halts the core at once through enter_halt or
 * leaves a pending cause that take_requested_halt turns into a halt later. Stepping and resuming
 * clear that state again, so a one-time breakpoint pass has to be set after them.
 */
#include "Core/debug_unit.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <bit>
#include <cstdio>

#include "board_services.h"
#include "Core/exceptions.h"
#include "stm32f303xc.h"

namespace kx::board {
namespace {

constexpr uint32_t kDhcsr = 0x0, kDcrsr = 0x4, kDcrdr = 0x8, kDemcr = 0xC;
// MON_PEND is left out because the core's exception state holds it: demcr_write passes it on, and
// the DEMCR read handler merges it back in.
constexpr uint32_t kDemcrWritable = SCB_DEMCR_TRCENA_Msk | SCB_DEMCR_MON_REQ_Msk | SCB_DEMCR_MON_STEP_Msk |
                                    SCB_DEMCR_MON_EN_Msk | SCB_DEMCR_VC_CORERESET_Msk | SCB_DEMCR_VC_MMERR_Msk |
                                    SCB_DEMCR_VC_NOCPERR_Msk | SCB_DEMCR_VC_CHKERR_Msk |
                                    SCB_DEMCR_VC_STATERR_Msk | SCB_DEMCR_VC_BUSERR_Msk |
                                    SCB_DEMCR_VC_INTERR_Msk | SCB_DEMCR_VC_HARDERR_Msk;
constexpr uint32_t kVectorCatchFaults = SCB_DEMCR_VC_MMERR_Msk | SCB_DEMCR_VC_NOCPERR_Msk |
                                        SCB_DEMCR_VC_CHKERR_Msk | SCB_DEMCR_VC_STATERR_Msk |
                                        SCB_DEMCR_VC_BUSERR_Msk | SCB_DEMCR_VC_INTERR_Msk |
                                        SCB_DEMCR_VC_HARDERR_Msk;
// The DEMCR bits that belong to the debugger. save_state leaves them out and restore_state keeps
// their present values.
constexpr uint32_t kVectorCatch = kVectorCatchFaults | SCB_DEMCR_VC_CORERESET_Msk;

constexpr uint32_t kFpCtrl = 0x0, kFpRemap = 0x4, kFpComp0 = 0x8;
// The code comparators come first, numbers 0 to FPB_NUM_CODE - 1, and the literal ones follow.
// Loops that stop at FPB_NUM_CODE rely on this order.
constexpr unsigned kFpComparators = FPB_NUM_CODE + FPB_NUM_LIT;
// Breakpoints match in the code region only (FPBv1).
constexpr uint32_t kCodeRegionEnd = 0x20000000u;

constexpr uint32_t kDwtCtrl = 0x00, kDwtCyccnt = 0x04, kDwtCpicnt = 0x08, kDwtExccnt = 0x0C,
                   kDwtSleepcnt = 0x10, kDwtLsucnt = 0x14, kDwtFoldcnt = 0x18, kDwtPcsr = 0x1C,
                   kDwtComp0 = 0x20;
// The comparators lie 16 bytes apart. Comparator 2 has COMP at 0x20 + 32 = 0x40, MASK at 0x44 and
// FUNCTION at 0x48.
constexpr uint32_t dwt_comp(unsigned n) { return kDwtComp0 + 16u * n; }
constexpr uint32_t dwt_mask(unsigned n) { return dwt_comp(n) + 4u; }
constexpr uint32_t dwt_function(unsigned n) { return dwt_comp(n) + 8u; }
// FUNCTION 4: halt on an instruction address (a PC comparator).
constexpr uint32_t kDwtPcMatch = 4;
// Profiling counters and trace enables: kept, but nothing counts or emits.
constexpr uint32_t kDwtCtrlTrace = 0x007F1FFEu;

}  // namespace

const char* watch_kind_name(WatchKind k) {
    switch (k) {
        case WatchKind::Read: return "read";
        case WatchKind::Write: return "write";
        case WatchKind::Access: return "access";
    }
    // Reached when a number outside the enumeration was cast to WatchKind.
    return "?";
}

// ---------------------------------------------------------------------------
// Register blocks
// ---------------------------------------------------------------------------

class DebugUnit::ControlBlock : public Peripheral {
public:
    // The handlers reach through the unit to its core and to the other blocks, so none of them may
    // run before the DebugUnit constructor has finished.
    ControlBlock(BoardServices& services, DebugUnit& unit) : Peripheral(services, "DCB", DCB_BASE, 0x10) {
        // DHCSR's key sits in the upper halfword: only word writes can carry it.
        define({.offset = kDhcsr, .name = "DHCSR", .flags = RegisterDef::kRaw,
                .read = [&unit](const Access& a) { return unit.dhcsr_read() >> (8 * (a.offset & 3u)); },
                .write = [this, &unit](uint32_t v, const Access& a) {
                    if (a.size != 4 || (v >> DCB_DHCSR_DBGKEY_Pos) != DCB_DHCSR_DBGKEY) {
                        board_.report(Category::Nowhere, "DHCSR write without the 0xA05F key lands nowhere");
                        return;
                    }
                    // Whether the access comes from the debugger decides if C_DEBUGEN may change;
                    // see dhcsr_write.
                    unit.dhcsr_write(v, unit.services_.debugger_access());
                },
                // S_RETIRE_ST and S_RESET_ST clear when read.
                .inspect = [&unit](const Access& a) {
                    // dhcsr_read uses up both sticky flags. What they derive from is saved here
                    // and put back below, so the next real read still reports them.
                    const uint64_t seen = unit.retired_seen_;
                    const bool reset = unit.reset_seen_;
                    // A narrow read gets its part of the word: at byte offset 2 the shift is 16,
                    // which brings S_REGRDY, bit 16, down to bit 0.
                    const uint32_t v = unit.dhcsr_read() >> (8 * (a.offset & 3u));
                    unit.retired_seen_ = seen;
                    unit.reset_seen_ = reset;
                    return v;
                }});
        define({.offset = kDcrsr, .name = "DCRSR", .flags = RegisterDef::kWriteOnly,
                .write = [&unit](uint32_t v, const Access&) { unit.dcrsr_write(v); }});
        // Plain storage between the two sides of a transfer. To write a core register, fill DCRDR
        // first and then write DCRSR; to read one, write DCRSR first and then read DCRDR.
        define({.offset = kDcrdr, .name = "DCRDR",
                .read = [&unit](const Access&) { return unit.dcrdr_; },
                .write = [&unit](uint32_t v, const Access&) { unit.dcrdr_ = v; }});
        define({.offset = kDemcr, .name = "DEMCR", .writable = kDemcrWritable,
                .read = [this, &unit](const Access&) {
                    return reg(kDemcr) |
                           (unit.core_.debug_monitor_pending() ? SCB_DEMCR_MON_PEND_Msk : 0u);
                },
                .write = [&unit](uint32_t v, const Access&) { unit.demcr_write(v); }});
        // While anything could halt the core there is no fast-forward; what
        // stays is whether halting debug is on and what the core sees.
        declare_state({StateField::value("C_DEBUGEN", unit.debugen_), StateField::value("C_MASKINTS", unit.maskints_),
                       StateField::value("DCRDR", unit.dcrdr_)});
    }
    void store_demcr(uint32_t v) { store(kDemcr, v); }
    uint32_t demcr() const { return reg(kDemcr); }
    // This and set_demcr change the stored value without demcr_write's side effects. They do not
    // rebuild the comparator lists, so attach and restore_state do that themselves.
    void set_demcr_bits(uint32_t bits) { reg(kDemcr) |= bits & kDemcrWritable; }
    void set_demcr(uint32_t v) { reg(kDemcr) = v & kDemcrWritable; }
};

// Holds the breakpoint comparators as raw register words. Writes through the registers call
// comparators_changed themselves; set_comp and set_enabled do not, so a caller can change several
// things and rebuild once.
class DebugUnit::BreakpointUnit : public Peripheral {
public:
    BreakpointUnit(BoardServices& services, DebugUnit& unit) : Peripheral(services, "FPB", FPB_BASE, 0x1000) {
        define({.offset = kFpCtrl, .name = "FP_CTRL",
                .reset = (FPB_NUM_CODE << FPB_CTRL_NUM_CODE1_Pos) | (FPB_NUM_LIT << FPB_CTRL_NUM_LIT_Pos),
                .write = [this, &unit](uint32_t v, const Access&) {
                    // Without KEY the write is ignored.
                    if (!(v & FPB_CTRL_KEY_Msk)) return;
                    // Only ENABLE is taken from the written value, so the comparator counts from
                    // the reset value stay readable.
                    reg(kFpCtrl) = (reg(kFpCtrl) & ~FPB_CTRL_ENABLE_Msk) | (v & FPB_CTRL_ENABLE_Msk);
                    unit.comparators_changed();
                }});
        define({.offset = kFpRemap, .name = "FP_REMAP", .reset = FPB_REMAP_RMPSPT_Msk,
                .writable = FPB_REMAP_REMAP_Msk});
        static const char* const names[kFpComparators] = {"FP_COMP0", "FP_COMP1", "FP_COMP2", "FP_COMP3",
                                                          "FP_COMP4", "FP_COMP5", "FP_COMP6", "FP_COMP7"};
        for (unsigned n = 0; n < kFpComparators; ++n) {
            // A literal comparator has no writable REPLACE field, so those bits of a write are not
            // among its writable ones.
            const bool literal = n >= FPB_NUM_CODE;
            const uint32_t off = kFpComp0 + 4u * n;
            define({.offset = off, .name = names[n],
                    .writable = FPB_COMP_ENABLE_Msk | FPB_COMP_COMP_Msk | (literal ? 0u : FPB_COMP_REPLACE_Msk),
                    .write = [this, &unit, off](uint32_t v, const Access&) {
                        store(off, v);
                        unit.comparators_changed();
                    }});
        }
        declare_state({});
    }
    bool enabled() const { return (reg(kFpCtrl) & FPB_CTRL_ENABLE_Msk) != 0; }
    uint32_t comp(unsigned n) const { return reg(kFpComp0 + 4u * n); }
    void set_comp(unsigned n, uint32_t v) { reg(kFpComp0 + 4u * n) = v; }
    void set_enabled(bool on) {
        reg(kFpCtrl) = (reg(kFpCtrl) & ~FPB_CTRL_ENABLE_Msk) | (on ? FPB_CTRL_ENABLE_Msk : 0u);
    }
    // The instruction addresses comparator n breaks at (none, one or both halfwords).
    static void addresses(uint32_t comp, std::vector<uint32_t>& out) {
        if (!(comp & FPB_COMP_ENABLE_Msk)) return;
        // COMP holds a word address, and REPLACE picks the halfwords in it: 1 the lower, 2 the
        // upper, 3 both, 0 neither. With base 0x08000100 and REPLACE 2 the result is 0x08000102.
        // Results are appended, so the caller's earlier entries stay.
        const uint32_t base = comp & FPB_COMP_COMP_Msk;
        const uint32_t replace = (comp & FPB_COMP_REPLACE_Msk) >> FPB_COMP_REPLACE_Pos;
        if (replace & 1u) out.push_back(base);
        if (replace & 2u) out.push_back(base | 2u);
    }
};

// Holds the watchpoint comparators and the cycle counter. The counter is not ticked: it is worked
// out from an anchor, a count together with the board cycle at which it was valid.
class DebugUnit::WatchpointUnit : public Peripheral {
public:
    WatchpointUnit(BoardServices& services, DebugUnit& unit)
        : Peripheral(services, "DWT", DWT_BASE, 0x1000), unit_(unit) {
        define({.offset = kDwtCtrl, .name = "DWT_CTRL", .reset = DWT_NUMCOMP << DWT_CTRL_NUMCOMP_Pos,
                .writable = DWT_CTRL_CYCCNTENA_Msk | kDwtCtrlTrace,
                .write = [this](uint32_t v, const Access&) {
                    // The count is read under the old enable bit and anchored again after the
                    // store, so switching neither loses nor adds cycles. Anchored at 100 on cycle
                    // 1000 and disabled on cycle 1500, it freezes at 600. Enabled again on cycle
                    // 9000, it reads 610 on cycle 9010.
                    const uint32_t count = cyccnt();
                    store(kDwtCtrl, v);
                    set_cyccnt(count);
                    if (v & kDwtCtrlTrace) {
                        board_.report(Category::Unmodelled,
                                      "DWT_CTRL: profiling counters, PC sampling and trace events are not modelled");
                    }
                }});
        define({.offset = kDwtCyccnt, .name = "DWT_CYCCNT",
                .read = [this](const Access&) { return cyccnt(); },
                .write = [this](uint32_t v, const Access&) { set_cyccnt(v); }});
        static const char* const counters[] = {"DWT_CPICNT", "DWT_EXCCNT", "DWT_SLEEPCNT", "DWT_LSUCNT",
                                               "DWT_FOLDCNT"};
        for (uint32_t off : {kDwtCpicnt, kDwtExccnt, kDwtSleepcnt, kDwtLsucnt, kDwtFoldcnt}) {
            // The offsets run in steps of 4 from DWT_CPICNT, so 0x18 gives index (0x18 - 0x08) / 4
            // = 4, DWT_FOLDCNT. The list of names must keep this order.
            define({.offset = off, .name = counters[(off - kDwtCpicnt) / 4], .writable = 0xFFu});
        }
        // A debugger's PC sample; all ones while the core is halted.
        define({.offset = kDwtPcsr, .name = "DWT_PCSR", .flags = RegisterDef::kReadOnly,
                .read = [&unit](const Access&) { return unit.halted() ? 0xFFFFFFFFu : unit.core_.core_register(UC_ARM_REG_PC); }});
        static const char* const names[DWT_NUMCOMP][3] = {{"DWT_COMP0", "DWT_MASK0", "DWT_FUNCTION0"},
                                                          {"DWT_COMP1", "DWT_MASK1", "DWT_FUNCTION1"},
                                                          {"DWT_COMP2", "DWT_MASK2", "DWT_FUNCTION2"},
                                                          {"DWT_COMP3", "DWT_MASK3", "DWT_FUNCTION3"}};
        for (unsigned n = 0; n < DWT_NUMCOMP; ++n) {
            // Builds the write handler for one register. The offset is captured by value because
            // the handler is used long after this call has returned.
            auto changed = [&unit](uint32_t off, Peripheral& p) {
                return [&unit, off, &p](uint32_t v, const Access&) {
                    static_cast<WatchpointUnit&>(p).store(off, v);
                    unit.comparators_changed();
                };
            };
            define({.offset = dwt_comp(n), .name = names[n][0], .writable = 0xFFFFFFFFu,
                    .write = changed(dwt_comp(n), *this)});
            define({.offset = dwt_mask(n), .name = names[n][1], .writable = DWT_MASK_MASK_Msk,
                    .write = changed(dwt_mask(n), *this)});
            // Comparator 0 alone accepts CYCMATCH and comparator 1 alone DATAVMATCH. A comparator
            // with either bit set is not plain, and takes no part in matching.
            const uint32_t fn = dwt_function(n);
            define({.offset = fn, .name = names[n][2],
                    .writable = DWT_FUNCTION_FUNCTION_Msk | DWT_FUNCTION_EMITRANGE_Msk | DWT_FUNCTION_DATAVSIZE_Msk |
                                (n == 0 ? DWT_FUNCTION_CYCMATCH_Msk : 0u) |
                                (n == 1 ? DWT_FUNCTION_DATAVMATCH_Msk : 0u) | (n == 1 ? 0x000FF000u : 0u),
                    // MATCHED clears when read.
                    .read = [this, fn](const Access&) {
                        // The value is copied before MATCHED is cleared, so the read that clears
                        // the bit also reports it. The inspect handler leaves the bit alone.
                        const uint32_t v = reg(fn);
                        reg(fn) &= ~DWT_FUNCTION_MATCHED_Msk;
                        return v;
                    },
                    .write = [this, &unit, fn](uint32_t v, const Access&) {
                        store(fn, v);
                        const uint32_t f = v & DWT_FUNCTION_FUNCTION_Msk;
                        // With 0 (off) and 4 (instruction address) ruled out, f < 5 leaves 1 to 3.
                        // The codes 5 to 7 are the data watchpoints and pass without a report
                        // here.
                        if (f != 0 && f != kDwtPcMatch && f < 5) {
                            board_.report(Category::Unmodelled, "DWT_FUNCTION: trace output functions are not modelled");
                        } else if (f > 7 || (v & (DWT_FUNCTION_CYCMATCH_Msk | DWT_FUNCTION_DATAVMATCH_Msk))) {
                            board_.report(Category::Unmodelled,
                                          "DWT_FUNCTION: cycle, data value and ETM matches are not modelled");
                        }
                        unit.comparators_changed();
                    },
                    .inspect = [this, fn](const Access&) { return reg(fn); }});
        }
        // CYCCNT as its anchor (a firmware call that reads it touches the
        // DWT, which no replayed call may).
        declare_state({StateField::value("CYCCNT anchor", anchor_value_),
                       StateField::value("CYCCNT anchor cycle", anchor_cycle_)});
    }
    uint32_t comp(unsigned n) const { return reg(dwt_comp(n)); }
    uint32_t mask(unsigned n) const { return reg(dwt_mask(n)) & DWT_MASK_MASK_Msk; }
    uint32_t function(unsigned n) const { return reg(dwt_function(n)) & DWT_FUNCTION_FUNCTION_Msk; }
    // True if the comparator matches on an address alone, not on the cycle count or a data value.
    bool plain(unsigned n) const {
        return !(reg(dwt_function(n)) & (DWT_FUNCTION_CYCMATCH_Msk | DWT_FUNCTION_DATAVMATCH_Msk));
    }
    // Replaces all three registers without rebuilding the lists; the caller does that with
    // comparators_changed. As the whole FUNCTION word is replaced, an old MATCHED flag goes too.
    void set(unsigned n, uint32_t comp, uint32_t mask, uint32_t function) {
        reg(dwt_comp(n)) = comp;
        reg(dwt_mask(n)) = mask;
        reg(dwt_function(n)) = function;
    }
    void mark_matched(unsigned n) { reg(dwt_function(n)) |= DWT_FUNCTION_MATCHED_Msk; }
    // The comparator's range: the address with its MASK low bits ignored.
    uint32_t range_base(unsigned n) const {
        // With COMP 0x20000104 and MASK 3 the low three bits drop out, so the range starts at
        // 0x20000100 and range_size gives 8 bytes. A shift by 32 or more would be undefined on a
        // 32-bit value, hence the guard.
        const uint32_t m = mask(n);
        return m >= 32 ? 0u : comp(n) & ~((uint32_t{1} << m) - 1u);
    }
    // Computed in 64 bits so that base plus size can reach past the top of the address space
    // without wrapping.
    uint64_t range_size(unsigned n) const { return uint64_t{1} << mask(n); }

    // CYCCNT counts core cycles while enabled (and DEMCR.TRCENA), anchored
    // at the last write or enable change.
    uint32_t cyccnt() const {
        // While stopped, the anchor value is the frozen count. That is why DWT_CTRL writes and
        // demcr_write take the count before they change an enable bit and anchor it again after.
        if (!counting()) return anchor_value_;
        // The elapsed cycles are cut to 32 bits, so the count wraps as the register does: anchored
        // at 0xFFFFFFF0, it reads 0x10 after 0x20 cycles.
        return anchor_value_ + static_cast<uint32_t>(board_.cycles() - anchor_cycle_);
    }
    void set_cyccnt(uint32_t v) {
        anchor_value_ = v;
        anchor_cycle_ = board_.cycles();
    }
    bool counting() const { return (reg(kDwtCtrl) & DWT_CTRL_CYCCNTENA_Msk) && trace_enabled(); }
    bool trace_enabled() const { return (unit_.dcb_->demcr() & SCB_DEMCR_TRCENA_Msk) != 0; }

    // What the firmware sees of the unit: DWT_CTRL, CYCCNT as its anchor,
    // the profiling counters (the comparators are the debugger's).
    void save_firmware_view(kx::sim::StateWriter& w) const {
        for (uint32_t off : kFirmwareRegs) w.put(reg(off));
        w.put(anchor_value_);
        w.put(anchor_cycle_);
    }
    // Reads in the order save_firmware_view wrote. The values go straight into storage, not
    // through the write handlers, which would replace the anchor. The anchor is an absolute board
    // cycle, so a running count comes out right only if the board's cycle count goes back to the
    // same state.
    void restore_firmware_view(kx::sim::StateReader& r) {
        for (uint32_t off : kFirmwareRegs) r.get(reg(off));
        r.get(anchor_value_);
        r.get(anchor_cycle_);
    }

private:
    // CYCCNT is not listed because its value lives in the two anchor fields, which are saved
    // separately.
    static constexpr uint32_t kFirmwareRegs[] = {kDwtCtrl, kDwtCpicnt, kDwtExccnt, kDwtSleepcnt, kDwtLsucnt,
                                                 kDwtFoldcnt};
    DebugUnit& unit_;
    // The count as it stood at anchor_cycle_, or the count itself while counting is off.
    uint32_t anchor_value_ = 0;
    uint64_t anchor_cycle_ = 0;
};

// ---------------------------------------------------------------------------
// The unit
// ---------------------------------------------------------------------------

DebugUnit::DebugUnit(DebugCore& core, BoardServices& services)
    : core_(core),
      services_(services),
      dcb_(std::make_unique<ControlBlock>(services, *this)),
      fpb_(std::make_unique<BreakpointUnit>(services, *this)),
      dwt_(std::make_unique<WatchpointUnit>(services, *this)) {}

// Defined here because the three block classes are complete only in this file, and destroying a
// unique_ptr needs the complete type.
DebugUnit::~DebugUnit() = default;

// The pointers stay owned by the unit and are valid only as long as it lives.
std::vector<Peripheral*> DebugUnit::register_blocks() { return {dcb_.get(), fpb_.get(), dwt_.get()}; }

bool DebugUnit::fpb_on() const { return fpb_->enabled(); }
// TRCENA switches the whole watchpoint unit, so without it comparators keep their settings but
// match nothing.
bool DebugUnit::dwt_on() const { return dwt_->trace_enabled(); }
uint32_t DebugUnit::cycle_count() const { return dwt_->cyccnt(); }

// Decided field by field. Back with the state: what the firmware reads
// or set itself (DEMCR's trace enable and monitor bits, DCRDR, DWT_CTRL,
// CYCCNT, the profiling counters; DFSR is the SCB's, the monitor's pending
// bit the exceptions'). As they stand now: what the debugger set up
// (C_DEBUGEN, C_MASKINTS, DEMCR's vector catch, the comparators of both
// units, software breakpoints), whether the core is halted or stepping and
// why, and DHCSR's sticky bits, which tell the debugger of what happened
// since it last looked.
void DebugUnit::save_state(kx::sim::StateWriter& w) const {
    // The order here, DEMCR, DCRDR and then the DWT view, is the order restore_state reads in.
    w.put(dcb_->demcr() & ~kVectorCatch);
    w.put(dcrdr_);
    dwt_->save_firmware_view(w);
}

void DebugUnit::restore_state(kx::sim::StateReader& r) {
    const uint32_t demcr = r.get<uint32_t>();
    r.get(dcrdr_);
    dwt_->restore_firmware_view(r);
    // The vector catch bits in force now are carried over into the restored value. demcr_write
    // would not do here: it anchors CYCCNT anew, over the anchor just restored.
    const uint32_t before = dcb_->demcr();
    dcb_->set_demcr((demcr & ~kVectorCatch) | (before & kVectorCatch));
    // The watchpoints work only with trace on.
    if ((before ^ dcb_->demcr()) & SCB_DEMCR_TRCENA_Msk) comparators_changed();
}

// Turning debug off also releases a halted core, because dhcsr_write ignores the halt and step
// bits while debug is off and could not release it. debugen_ changes before the rebuild, so the
// core already sees the new setting when its hooks are renewed.
void DebugUnit::set_debug_enabled(bool on) {
    debugen_ = on;
    if (!on) {
        maskints_ = false;
        if (halted_) resume();
    }
    comparators_changed();
}

void DebugUnit::request_halt(const HaltCause& cause) {
    if (halted_) return;
    // The first cause wins: a second request before the halt is taken does not replace it.
    if (!halt_requested_) pending_cause_ = cause;
    halt_requested_ = true;
    // Must come last. Between runs the core may call take_requested_halt from inside this call,
    // and that needs the cause already in place.
    core_.debug_request_halt();
}

void DebugUnit::halt() {
    if (!debugen_) set_debug_enabled(true);
    HaltCause c;
    c.dfsr = SCB_DFSR_HALTED_Msk;
    // A step in progress is given up, since the halt asked for here takes its place.
    step_ = Step::None;
    request_halt(c);
}

// The one place where halted_ becomes true. It ends a step and a pending request together, so the
// core is never halted and still stepping.
void DebugUnit::enter_halt(const HaltCause& cause) {
    // Entering debug state takes a locked-up core out of lockup.
    core_.leave_lockup();
    halted_ = true;
    halt_requested_ = false;
    step_ = Step::None;
    cause_ = cause;
    core_.record_debug_event(cause.dfsr);
}

void DebugUnit::demcr_write(uint32_t v) {
    const uint32_t before = dcb_->demcr();
    // TRCENA gates the cycle counter just as CYCCNTENA does, so the count is taken before the
    // store and anchored again after it.
    const uint32_t count = dwt_->cyccnt();
    dcb_->store_demcr(v);
    dwt_->set_cyccnt(count);
    // MON_PEND works both ways: a write with the bit clear withdraws a pending DebugMonitor
    // exception.
    core_.set_debug_monitor_pending((v & SCB_DEMCR_MON_PEND_Msk) != 0);
    if (v & SCB_DEMCR_MON_STEP_Msk) {
        services_.report(Category::Unmodelled, "DEMCR.MON_STEP: monitor stepping is not modelled");
    }
    // Reported only when MON_EN goes from 0 to 1, so later writes that keep it set do not repeat
    // the message.
    if ((v & SCB_DEMCR_MON_EN_Msk) && !(before & SCB_DEMCR_MON_EN_Msk)) {
        services_.report(Category::Unmodelled, "DEMCR.MON_EN: debug events do not reach the debug monitor here");
    }
    if ((before ^ v) & SCB_DEMCR_TRCENA_Msk) comparators_changed();
}

// Expects a request to be pending and does not check for one; without it the halt would carry an
// empty cause. The cause is copied because pending_cause_ is emptied before enter_halt uses it.
void DebugUnit::take_requested_halt() {
    const HaltCause c = pending_cause_;
    pending_cause_ = {};
    enter_halt(c);
}

void DebugUnit::resume() {
    halted_ = false;
    halt_requested_ = false;
    step_ = Step::None;
    // Drops an earlier pass, so pass_breakpoint_once has to be called after resume or step, not
    // before. Without a pass, a breakpoint at the address the core resumes from halts it again at
    // once.
    pass_pc_ = kNoPass;
    core_.debug_hooks_changed();
}

// The pass is good for one look: at_instruction forgets it at the next instruction it checks for
// breakpoints, whether or not the address matches.
void DebugUnit::pass_breakpoint_once(uint32_t pc) { pass_pc_ = pc; }

void DebugUnit::go(bool one_step) {
    // Interrupts are masked for a step, so that a pending one does not turn it into a stop in its
    // handler. Running on unmasks them.
    set_mask_interrupts(one_step);
    if (one_step) {
        step();
    } else {
        resume();
    }
}

std::optional<HaltCause> DebugUnit::breakpoint_at(uint32_t pc) const {
    // Relies on comparators_changed having left the list sorted.
    if (!std::ranges::binary_search(code_addresses_, pc)) return std::nullopt;
    HaltCause c;
    // The order decides the cause when several sources share an address. Software breakpoints come
    // first and halt even with halting debug off; the breakpoint unit comes next. An address that
    // is neither can only have come from a watchpoint comparator set to match instructions, which
    // is why the last case reports DWTTRAP.
    if (std::ranges::find(software_, pc) != software_.end()) {
        c.dfsr = SCB_DFSR_BKPT_Msk;
        c.software_breakpoint = true;
    } else if (fpb_matches(pc)) {
        // No cause although the comparator matches; at_instruction recognises this case and
        // returns Escalate.
        if (!debugen_) return std::nullopt;
        c.dfsr = SCB_DFSR_BKPT_Msk;
    } else if (debugen_) {
        c.dfsr = SCB_DFSR_DWTTRAP_Msk;
    } else {
        return std::nullopt;
    }
    c.breakpoint = pc;
    return c;
}

// Arms a step that at_instruction carries out. The first instruction seen turns Armed into Started
// and runs; the next one halts the core. From 0x08000100 with a 2-byte instruction, the halt comes
// at 0x08000102. A breakpoint on the starting address still stops the step before it moves, unless
// pass_breakpoint_once is called after this.
void DebugUnit::step() {
    if (!debugen_) set_debug_enabled(true);
    halted_ = false;
    halt_requested_ = false;
    step_ = Step::Armed;
    pass_pc_ = kNoPass;
    // The count to compare with: if it has changed when the first instruction is seen, an
    // exception was taken in between.
    step_exceptions_ = core_.exceptions_taken();
    core_.debug_hooks_changed();
}

// Reading has side effects: it uses up S_RETIRE_ST and S_RESET_ST. S_REGRDY is constantly set
// because dcrsr_write finishes its transfer within the write.
uint32_t DebugUnit::dhcsr_read() {
    uint32_t v = (debugen_ ? DCB_DHCSR_C_DEBUGEN_Msk : 0u) | (maskints_ ? DCB_DHCSR_C_MASKINTS_Msk : 0u) |
                 (halted_ ? DCB_DHCSR_C_HALT_Msk | DCB_DHCSR_S_HALT_Msk : 0u) |
                 (step_ != Step::None ? DCB_DHCSR_C_STEP_Msk : 0u) | DCB_DHCSR_S_REGRDY_Msk;
    if (core_.locked_up()) v |= DCB_DHCSR_S_LOCKUP_Msk;
    const uint64_t retired = core_.instructions_retired();
    // The flag is a comparison with the count at the last read. Last seen at 500 and now at 512 it
    // is set; a second read still at 512 finds it clear.
    if (retired != retired_seen_) v |= DCB_DHCSR_S_RETIRE_ST_Msk;
    if (reset_seen_) v |= DCB_DHCSR_S_RESET_ST_Msk;
    retired_seen_ = retired;
    reset_seen_ = false;
    return v;
}

// As a sequence from the debugger: 0xA05F0003 enables debug and asks for a halt, 0xA05F0005 then
// steps, and 0xA05F0001 runs on.
void DebugUnit::dhcsr_write(uint32_t v, bool from_debugger) {
    // The core cannot enable halting debug for itself; its other control
    // bits take effect only while a debugger has it enabled.
    if (from_debugger) {
        const bool on = (v & DCB_DHCSR_C_DEBUGEN_Msk) != 0;
        if (on != debugen_) set_debug_enabled(on);
    }
    if (!debugen_) return;
    maskints_ = (v & DCB_DHCSR_C_MASKINTS_Msk) != 0;
    const bool halt_bit = (v & DCB_DHCSR_C_HALT_Msk) != 0;
    const bool step_bit = (v & DCB_DHCSR_C_STEP_Msk) != 0;
    // C_HALT takes precedence over C_STEP. On a core already halted, such a write changes at most
    // C_MASKINTS.
    if (halt_bit) {
        if (!halted_) {
            HaltCause c;
            c.dfsr = SCB_DFSR_HALTED_Msk;
            request_halt(c);
        }
        return;
    }
    // A running core with no halt pending has nothing to leave, so a write that only keeps
    // C_DEBUGEN set does not disturb a step in progress. If a halt is pending but not yet taken,
    // the write goes on and withdraws it.
    if (!halted_ && !halt_requested_) return;
    if (step_bit) {
        step();
    } else {
        resume();
    }
}

void DebugUnit::dcrsr_write(uint32_t v) {
    if (!halted_) {
        services_.report(Category::Nowhere, "DCRSR written while the core is not halted: no transfer");
        return;
    }
    const unsigned reg = v & DCB_DCRSR_REGSEL_Msk;
    if (v & DCB_DCRSR_REGWNR_Msk) {
        if (!write_register(reg, dcrdr_)) services_.report(Category::Nowhere, "DCRSR names no register");
    } else {
        // Starts at zero, so that a selector naming no register leaves 0 in DCRDR rather than an
        // old value.
        uint32_t value = 0;
        if (!read_register(reg, value)) services_.report(Category::Nowhere, "DCRSR names no register");
        dcrdr_ = value;
    }
}

namespace {

// The core register a DCRSR selector names, or -1 (the packed special
// registers, or no register).
int core_register(unsigned r) {
    if (r <= 7) return UC_ARM_REG_R0 + static_cast<int>(r);
    // Each run of registers is counted from its own first Unicorn constant: selector 10 gives
    // UC_ARM_REG_R8 + 2, which is R10.
    if (r <= 12) return UC_ARM_REG_R8 + static_cast<int>(r) - 8;
    if (r >= regsel::kS0 && r <= regsel::kS31) return UC_ARM_REG_S0 + static_cast<int>(r - regsel::kS0);
    switch (r) {
        case regsel::kSp: return UC_ARM_REG_SP;
        case regsel::kLr: return UC_ARM_REG_LR;
        case regsel::kDebugReturnAddress: return UC_ARM_REG_PC;
        case regsel::kXpsr: return UC_ARM_REG_XPSR;
        case regsel::kMsp: return UC_ARM_REG_MSP;
        case regsel::kPsp: return UC_ARM_REG_PSP;
        case regsel::kFpscr: return UC_ARM_REG_FPSCR;
        default: return -1;
    }
}

}  // namespace

bool DebugUnit::read_register(unsigned r, uint32_t& value) const {
    auto rd = [this](int uc_reg) { return core_.core_register(uc_reg); };
    if (r == regsel::kSpecial) {
        // CONTROL goes to the top byte, then FAULTMASK, BASEPRI and PRIMASK downwards. CONTROL 2,
        // BASEPRI 0x40 and PRIMASK 1 read as 0x02004001.
        value = ((rd(UC_ARM_REG_CONTROL) & 0xFFu) << 24) | ((rd(UC_ARM_REG_FAULTMASK) & 1u) << 16) |
                ((rd(UC_ARM_REG_BASEPRI) & 0xFFu) << 8) | (rd(UC_ARM_REG_PRIMASK) & 1u);
        return true;
    }
    const int uc_reg = core_register(r);
    // The caller's value is left untouched when the selector names no register.
    if (uc_reg < 0) return false;
    value = rd(uc_reg);
    return true;
}

// Does not check that the core is halted; dcrsr_write does so before it calls.
bool DebugUnit::write_register(unsigned r, uint32_t value) {
    auto wr = [this](int uc_reg, uint32_t v) { core_.set_core_register(uc_reg, v); };
    if (r == regsel::kSpecial) {
        wr(UC_ARM_REG_PRIMASK, value & 1u);
        // The chip has four priority bits, so the low half of BASEPRI is dropped. Writing
        // 0x00004501 sets PRIMASK to 1 and BASEPRI to 0x40, and clears FAULTMASK and CONTROL.
        wr(UC_ARM_REG_BASEPRI, (value >> 8) & 0xF0u);
        wr(UC_ARM_REG_FAULTMASK, (value >> 16) & 1u);
        wr(UC_ARM_REG_CONTROL, (value >> 24) & 0x7u);
        return true;
    }
    const int uc_reg = core_register(r);
    if (uc_reg < 0) return false;
    if (r == regsel::kDebugReturnAddress) {
        // Bit 0 is not the Thumb state (that is xPSR's T bit, always set here).
        value |= 1u;
    } else if (r == regsel::kXpsr) {
        // The flags and the IT state take the value; the exception number
        // stays the one the board's exception state holds, and the Thumb bit
        // stays set (the board runs Thumb code only).
        const uint32_t keep = (core_.core_register(UC_ARM_REG_XPSR) & 0x1FFu) | (1u << 24);
        // Writing 0x61000010 during exception 15 gives 0x6100000F: the flags come from the value,
        // the exception number and the Thumb bit from keep.
        value = (value & ~0x1FFu) | keep;
    } else if (r == regsel::kMsp || r == regsel::kPsp) {
        value &= ~3u;
    }
    wr(uc_reg, value);
    return true;
}

// ---------------------------------------------------------------------------
// Comparators
// ---------------------------------------------------------------------------

bool DebugUnit::set_breakpoint(uint32_t address) {
    // Bit 0 is the Thumb mark of a function pointer, not part of the address: 0x08000101 means the
    // instruction at 0x08000100.
    address &= ~1u;
    if (address >= kCodeRegionEnd) return false;
    for (unsigned n = 0; n < FPB_NUM_CODE; ++n) {
        std::vector<uint32_t> at;
        BreakpointUnit::addresses(fpb_->comp(n), at);
        // A repeated request succeeds without using up a second comparator.
        if (std::ranges::find(at, address) != at.end()) return true;
    }
    for (unsigned n = 0; n < FPB_NUM_CODE; ++n) {
        // Only a disabled comparator is taken. Breakpoints on both halfwords of one word therefore
        // use two comparators, though REPLACE 3 could hold both in one.
        if (fpb_->comp(n) & FPB_COMP_ENABLE_Msk) continue;
        const uint32_t replace = (address & 2u) ? 2u : 1u;
        // For 0x08000102 the word address is 0x08000100 and REPLACE is 2, which with ENABLE makes
        // 0x88000101.
        fpb_->set_comp(n, (address & FPB_COMP_COMP_Msk) | (replace << FPB_COMP_REPLACE_Pos) | FPB_COMP_ENABLE_Msk);
        fpb_->set_enabled(true);
        comparators_changed();
        return true;
    }
    return false;
}

bool DebugUnit::clear_breakpoint(uint32_t address) {
    address &= ~1u;
    for (unsigned n = 0; n < FPB_NUM_CODE; ++n) {
        const uint32_t c = fpb_->comp(n);
        if (!(c & FPB_COMP_ENABLE_Msk) || (c & FPB_COMP_COMP_Msk) != (address & FPB_COMP_COMP_Msk)) continue;
        uint32_t replace = (c & FPB_COMP_REPLACE_Msk) >> FPB_COMP_REPLACE_Pos;
        const uint32_t half = (address & 2u) ? 2u : 1u;
        // The same word but the other halfword: the search goes on, as another comparator may hold
        // the one asked for.
        if (!(replace & half)) continue;
        replace &= ~half;
        // A comparator set through its register may cover both halfwords, and then the other one
        // stays active. When none is left the whole word becomes 0, which frees the comparator for
        // set_breakpoint.
        fpb_->set_comp(n, replace ? (c & ~FPB_COMP_REPLACE_Msk) | (replace << FPB_COMP_REPLACE_Pos) : 0u);
        comparators_changed();
        return true;
    }
    return false;
}

bool DebugUnit::set_watchpoint(uint32_t address, uint32_t size, WatchKind kind) {
    // A comparator ignores whole low address bits, so it can cover only a power of two of bytes,
    // aligned to that size. 8 bytes at 0x20000010 give MASK 3; 6 bytes, or 4 bytes at 0x20000002,
    // are refused.
    if (size == 0 || !std::has_single_bit(size) || (address & (size - 1u)) != 0) return false;
    const uint32_t mask = static_cast<uint32_t>(std::countr_zero(size));
    for (unsigned n = 0; n < DWT_NUMCOMP; ++n) {
        // WatchKind's number is the FUNCTION code itself, so it can be compared with the register
        // and stored there directly.
        if (dwt_->function(n) == static_cast<uint32_t>(kind) && dwt_->comp(n) == address && dwt_->mask(n) == mask) {
            return true;
        }
    }
    for (unsigned n = 0; n < DWT_NUMCOMP; ++n) {
        // A comparator with a nonzero FUNCTION counts as taken, also when the firmware set it.
        // True means a comparator was set; it matches only while TRCENA is on.
        if (dwt_->function(n) != 0) continue;
        dwt_->set(n, address, mask, static_cast<uint32_t>(kind));
        comparators_changed();
        return true;
    }
    return false;
}

// Address, size and kind must all be as they were set; otherwise nothing changes and the result is
// false.
bool DebugUnit::clear_watchpoint(uint32_t address, uint32_t size, WatchKind kind) {
    if (size == 0 || !std::has_single_bit(size)) return false;
    const uint32_t mask = static_cast<uint32_t>(std::countr_zero(size));
    for (unsigned n = 0; n < DWT_NUMCOMP; ++n) {
        if (dwt_->function(n) == static_cast<uint32_t>(kind) && dwt_->comp(n) == address && dwt_->mask(n) == mask) {
            dwt_->set(n, 0, 0, 0);
            comparators_changed();
            return true;
        }
    }
    return false;
}

// These breakpoints are only addresses in a list, with no instruction patched here. They use no
// comparator and, unlike set_breakpoint, are not bound to the code region.
void DebugUnit::set_software_breakpoint(uint32_t address) {
    address &= ~1u;
    if (std::ranges::find(software_, address) == software_.end()) software_.push_back(address);
    comparators_changed();
}

bool DebugUnit::clear_software_breakpoint(uint32_t address) {
    address &= ~1u;
    const auto it = std::ranges::find(software_, address);
    if (it == software_.end()) return false;
    software_.erase(it);
    comparators_changed();
    return true;
}

// Frees the literal comparators too. FP_CTRL's enable, TRCENA and halting debug stay as they are.
void DebugUnit::clear_all() {
    software_.clear();
    for (unsigned n = 0; n < kFpComparators; ++n) fpb_->set_comp(n, 0);
    for (unsigned n = 0; n < DWT_NUMCOMP; ++n) dwt_->set(n, 0, 0, 0);
    comparators_changed();
}

void DebugUnit::attach() {
    set_debug_enabled(true);
    dcb_->set_demcr_bits(SCB_DEMCR_TRCENA_Msk | kVectorCatchFaults);
    // The rebuild inside set_debug_enabled still saw the old TRCENA, so the watched ranges have to
    // be derived again now that it is set.
    comparators_changed();
}

// Derives both lists from nothing, so it has to run after a change to the software breakpoints, to
// a comparator, or to either unit's enable. Starting from software_ keeps those breakpoints
// working while the breakpoint unit is off.
void DebugUnit::comparators_changed() {
    code_addresses_ = software_;
    if (fpb_on()) {
        for (unsigned n = 0; n < FPB_NUM_CODE; ++n) BreakpointUnit::addresses(fpb_->comp(n), code_addresses_);
        for (unsigned n = FPB_NUM_CODE; n < kFpComparators; ++n) {
            if (fpb_->comp(n) & FPB_COMP_ENABLE_Msk) {
                services_.report(Category::Unmodelled, "FPB literal comparator: flash patch remapping is not modelled");
            }
        }
        for (unsigned n = 0; n < FPB_NUM_CODE; ++n) {
            const uint32_t c = fpb_->comp(n);
            if ((c & FPB_COMP_ENABLE_Msk) && (c & FPB_COMP_REPLACE_Msk) == 0) {
                services_.report(Category::Unmodelled, "FPB comparator with REPLACE 00: flash patch remapping is not modelled");
            }
        }
    }
    watch_ranges_.clear();
    if (dwt_on()) {
        for (unsigned n = 0; n < DWT_NUMCOMP; ++n) {
            const uint32_t f = dwt_->function(n);
            if (!dwt_->plain(n)) continue;
            if (f == kDwtPcMatch) {
                code_addresses_.push_back(dwt_->comp(n) & ~1u);
            } else if (f >= 5 && f <= 7) {
                // Added in 64 bits, then limited to what 32 bits hold: base 0x80000000 with MASK
                // 31 ends at 0x100000000, which is stored as 0xFFFFFFFF. The two flags say whether
                // reads and writes matter; Access sets both.
                const uint64_t end = uint64_t{dwt_->range_base(n)} + dwt_->range_size(n);
                watch_ranges_.push_back({dwt_->range_base(n), static_cast<uint32_t>(std::min<uint64_t>(end, 0xFFFFFFFFu)),
                                         f != static_cast<uint32_t>(WatchKind::Write),
                                         f != static_cast<uint32_t>(WatchKind::Read)});
            }
        }
    }
    // at_instruction and breakpoint_at search this list by halves, which needs it sorted.
    // Duplicates arise when a software breakpoint and a comparator name the same address.
    std::sort(code_addresses_.begin(), code_addresses_.end());
    code_addresses_.erase(std::unique(code_addresses_.begin(), code_addresses_.end()), code_addresses_.end());
    core_.debug_hooks_changed();
}

// Asks the comparators themselves, not the merged list, and ignores debugen_. This lets callers
// tell the breakpoint unit's addresses from those of other sources.
bool DebugUnit::fpb_matches(uint32_t pc) const {
    if (!fpb_on()) return false;
    std::vector<uint32_t> at;
    for (unsigned n = 0; n < FPB_NUM_CODE; ++n) BreakpointUnit::addresses(fpb_->comp(n), at);
    return std::ranges::find(at, pc) != at.end();
}

// Decides, before the instruction at pc runs, whether the core stops there. The order matters: a
// pending halt comes before the step, and the step before the breakpoints, so a pass suppresses a
// breakpoint but neither of the other two.
DebugUnit::CodeStop DebugUnit::at_instruction(uint32_t pc) {
    if (halted_) return CodeStop::None;
    if (halt_requested_) {
        // The access before this instruction hit a watchpoint, or a halt
        // was asked for while the core ran.
        take_requested_halt();
        return CodeStop::Halt;
    }
    // The stepped instruction has run, and this is the one after it.
    if (step_ == Step::Started) {
        HaltCause c;
        c.dfsr = SCB_DFSR_HALTED_Msk;
        enter_halt(c);
        return CodeStop::Halt;
    }
    if (step_ == Step::Armed) {
        if (core_.exceptions_taken() != step_exceptions_) {
            // The step took an exception: it ends at the handler's first instruction.
            HaltCause c;
            c.dfsr = SCB_DFSR_HALTED_Msk;
            enter_halt(c);
            return CodeStop::Halt;
        }
        // Lets this instruction run and halts at the next. The breakpoint checks below still apply
        // to it.
        step_ = Step::Started;
    }
    if (pass_pc_ != kNoPass) {
        // The first instruction looked at after resume_over_breakpoint.
        const bool passing = pass_pc_ == pc;
        pass_pc_ = kNoPass;
        if (passing) return CodeStop::None;
    }
    if (!std::ranges::binary_search(code_addresses_, pc)) return CodeStop::None;
    const std::optional<HaltCause> c = breakpoint_at(pc);
    // In the list but without a cause means halting debug is off. A breakpoint unit match is then
    // passed to the caller to escalate, while an instruction address match of the watchpoint unit
    // has no effect.
    if (!c) return fpb_matches(pc) ? CodeStop::Escalate : CodeStop::None;
    enter_halt(*c);
    return CodeStop::Halt;
}

// Returns true if this access made a halt due. The halt is only requested here, and at_instruction
// takes it before the next instruction.
bool DebugUnit::on_access(uint32_t address, unsigned size, bool write) {
    if (!dwt_on()) return false;
    bool halt = false;
    for (unsigned n = 0; n < DWT_NUMCOMP; ++n) {
        const uint32_t f = dwt_->function(n);
        if (f < 5 || f > 7 || !dwt_->plain(n)) continue;
        if ((f == static_cast<uint32_t>(WatchKind::Read) && write) ||
            (f == static_cast<uint32_t>(WatchKind::Write) && !write)) {
            continue;
        }
        const uint64_t base = dwt_->range_base(n);
        // Both ranges exclude their end. With 4 bytes watched at 0x20000004, a word at 0x20000000
        // ends where the range begins and misses, while a word at 0x20000002 overlaps and hits.
        // The 64-bit sums keep an access at the top of memory from wrapping.
        if (uint64_t{address} + size <= base || address >= base + dwt_->range_size(n)) continue;
        dwt_->mark_matched(n);
        // MATCHED is set even if no halt follows. When several comparators match, the first gives
        // the cause, since halt_requested_ is then set, and the others are only marked.
        if (!debugen_ || halted_ || halt_requested_) continue;
        HaltCause c;
        c.dfsr = SCB_DFSR_DWTTRAP_Msk;
        c.watch_address = dwt_->comp(n);
        c.watch_kind = static_cast<WatchKind>(f);
        c.access_address = address;
        pending_cause_ = c;
        halt_requested_ = true;
        halt = true;
    }
    if (halt) core_.debug_request_halt();
    return halt;
}

// False means halting debug is off and the BKPT is left to the caller. Otherwise the core halts at
// once, without a request.
bool DebugUnit::on_bkpt(uint32_t pc) {
    if (!debugen_) return false;
    HaltCause c;
    c.dfsr = SCB_DFSR_BKPT_Msk;
    c.breakpoint = pc;
    enter_halt(c);
    return true;
}

void DebugUnit::on_exception_entry(int exc, uint32_t cfsr) {
    // The instruction passed over was not reached: the return to it meets
    // its breakpoint.
    pass_pc_ = kNoPass;
    if (!debugen_) return;
    const uint32_t demcr = dcb_->demcr();
    uint32_t bit = 0;
    switch (exc) {
        case kExcHardFault: bit = SCB_DEMCR_VC_HARDERR_Msk; break;
        case kExcBusFault: bit = SCB_DEMCR_VC_BUSERR_Msk; break;
        case kExcMemManage: bit = SCB_DEMCR_VC_MMERR_Msk; break;
        case kExcUsageFault:
            // UsageFault has three catch bits, and CFSR tells which applies: a missing coprocessor
            // first, then the unaligned and divide-by-zero checks, and the rest as state errors.
            if (cfsr & SCB_CFSR_NOCP_Msk) {
                bit = SCB_DEMCR_VC_NOCPERR_Msk;
            } else if (cfsr & (SCB_CFSR_UNALIGNED_Msk | SCB_CFSR_DIVBYZERO_Msk)) {
                bit = SCB_DEMCR_VC_CHKERR_Msk;
            } else {
                bit = SCB_DEMCR_VC_STATERR_Msk;
            }
            break;
        default: return;
    }
    if (!(demcr & bit)) return;
    HaltCause c;
    c.dfsr = SCB_DFSR_VCATCH_Msk;
    c.vector_caught = exc;
    // Only a request, so a cause already pending, such as a watchpoint hit, is kept.
    request_halt(c);
}

// Clears the run state but leaves halting debug and the comparators as the debugger set them.
void DebugUnit::on_system_reset() {
    reset_seen_ = true;
    // Both flags must be clear before the vector catch below: request_halt does nothing on a
    // halted core and would keep the cause of an older request.
    halted_ = false;
    halt_requested_ = false;
    step_ = Step::None;
    pending_cause_ = {};
    if (debugen_ && (dcb_->demcr() & SCB_DEMCR_VC_CORERESET_Msk)) {
        HaltCause c;
        c.dfsr = SCB_DFSR_VCATCH_Msk;
        c.vector_caught = kExcReset;
        request_halt(c);
    }
}

std::string DebugUnit::describe_comparators() const {
    std::string out;
    char line[160];
    for (unsigned n = 0; n < FPB_NUM_CODE; ++n) {
        const uint32_t c = fpb_->comp(n);
        if (!(c & FPB_COMP_ENABLE_Msk)) continue;
        std::vector<uint32_t> at;
        BreakpointUnit::addresses(c, at);
        // A comparator covering both halfwords gives two lines, one for each address.
        for (uint32_t a : at) {
            (void)std::snprintf(line, sizeof line, "breakpoint unit comparator %u: 0x%08x %s\n", n, a,
                                core_.describe(a).c_str());
            out += line;
        }
    }
    for (unsigned n = 0; n < DWT_NUMCOMP; ++n) {
        const uint32_t f = dwt_->function(n);
        if (f == 0) continue;
        (void)std::snprintf(line, sizeof line, "watchpoint unit comparator %u: 0x%08x, %llu byte%s, %s%s\n", n,
                            dwt_->comp(n), static_cast<unsigned long long>(dwt_->range_size(n)),
                            dwt_->range_size(n) == 1 ? "" : "s",
                            f == kDwtPcMatch ? "instruction address"
                                             : watch_kind_name(static_cast<WatchKind>(f >= 5 && f <= 7 ? f : 7)),
                            dwt_on() ? "" : " (off: DEMCR.TRCENA clear)");
        out += line;
    }
    for (uint32_t a : software_) {
        (void)std::snprintf(line, sizeof line, "software breakpoint: 0x%08x %s\n", a, core_.describe(a).c_str());
        out += line;
    }
    if (out.empty()) out = "no breakpoints or watchpoints\n";
    return out;
}

}  // namespace kx::board
