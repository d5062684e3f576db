// Halting debug of the Cortex-M4: one model with two front ends.
//
// The registers are the chip's: the debug control block (DHCSR, DCRSR,
// DCRDR, DEMCR at 0xE000EDF0), the flash patch and breakpoint unit (FPBv1 at
// 0xE0002000: 6 instruction comparators, 2 literal ones) and the data
// watchpoint and trace unit (DWT at 0xE0001000: 4 comparators and CYCCNT),
// with DFSR in the SCB. A debug port reaches them with ordinary bus accesses
// (Board::debug_read/debug_write); the firmware reaches them from the core,
// which may not set C_DEBUGEN. The API below is the same model for a
// debugger that lives in the board's process (the gdb server): halting,
// stepping and register transfer go through the state DHCSR shows, and the
// breakpoints and watchpoints it sets are the comparators' own, with their
// limits. Only its software breakpoints are the board's (the emulator's
// equivalent of a BKPT patched into code, without touching memory).
//
// While the core is halted the board does not run, so virtual time, SysTick
// and the sensor stand still. The debug logic is reset at power-on only: a
// system reset keeps the comparators, DEMCR and DHCSR's enables.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/debug_core.h"
#include "peripheral.h"

namespace kx::board {

class BoardServices;

// DWT_FUNCTION codes of the data watchpoints.
enum class WatchKind : uint8_t { Read = 5, Write = 6, Access = 7 };
const char* watch_kind_name(WatchKind k);

// Why the core halted: the DFSR bits of this halt and what raised them.
struct HaltCause {
    uint32_t dfsr = 0;               // SCB_DFSR_* of this halt
    bool software_breakpoint = false;
    std::optional<uint32_t> breakpoint;  // the address of the breakpoint hit
    std::optional<uint32_t> watch_address;  // the watched range's base of a DWT hit
    WatchKind watch_kind = WatchKind::Access;
    uint32_t access_address = 0;     // the access that hit it
    int vector_caught = 0;           // the exception of a vector catch (1: reset)
};

// Register numbers of DCRSR.REGSEL.
namespace regsel {
inline constexpr unsigned kSp = 13, kLr = 14, kDebugReturnAddress = 15, kXpsr = 16, kMsp = 17,
                          kPsp = 18, kSpecial = 20,  // CONTROL[31:24] FAULTMASK[23:16] BASEPRI[15:8] PRIMASK[7:0]
                          kFpscr = 33, kS0 = 64, kS31 = 95;
}  // namespace regsel

class DebugUnit {
public:
    // The register blocks reach the board through `services`, as every
    // model does; the unit reaches the core it debugs through `core`.
    DebugUnit(DebugCore& core, BoardServices& services);
    ~DebugUnit();
    DebugUnit(const DebugUnit&) = delete;
    DebugUnit& operator=(const DebugUnit&) = delete;

    // The register blocks, for the board's bus.
    std::vector<Peripheral*> register_blocks();

    // ---- halting debug (DHCSR) ----
    bool debug_enabled() const { return debugen_; }
    void set_debug_enabled(bool on);
    bool halted() const { return halted_; }
    // Stops the core: at once between runs, at the next block boundary
    // while it runs. DFSR.HALTED (or EXTERNAL for a halt from outside the
    // debug unit's own requests).
    void halt();
    // Leaves debug state; the core runs when the board runs next.
    void resume();
    // After resume() or step(): the instruction at `pc` (where the core
    // stands) runs once without meeting its breakpoint, as a debugger lifts
    // one to step over it; a later arrival there meets it again.
    void pass_breakpoint_once(uint32_t pc);
    // The halt a breakpoint at `pc` would make, if one is there.
    std::optional<HaltCause> breakpoint_at(uint32_t pc) const;
    // One instruction, then halt again (an exception taken on the way ends
    // the step at its handler's first instruction).
    void step();
    bool stepping() const { return step_ != Step::None; }
    // As a debugger lets the core go: one step with interrupts held back
    // (C_MASKINTS, as debuggers do by default), or a run that takes them.
    void go(bool one_step);
    // C_MASKINTS: no interrupt is taken while stepping or running (faults still are).
    bool mask_interrupts() const { return maskints_; }
    void set_mask_interrupts(bool on) { maskints_ = on; }
    const HaltCause& halt_cause() const { return cause_; }

    // ---- register transfer (DCRSR/DCRDR numbering) ----
    // False for a number that names no register.
    bool read_register(unsigned reg, uint32_t& value) const;
    bool write_register(unsigned reg, uint32_t value);

    // ---- breakpoints and watchpoints, in the units' own comparators ----
    // A breakpoint unit comparator at this address (code region, below
    // 0x20000000; halfword aligned). False when the address is outside the
    // code region or all six comparators are in use.
    bool set_breakpoint(uint32_t address);
    bool clear_breakpoint(uint32_t address);
    // A DWT comparator on [address, address + size): size a power of two
    // and address aligned to it, as the comparator's mask demands. False
    // when the range breaks that rule or all four comparators are in use.
    bool set_watchpoint(uint32_t address, uint32_t size, WatchKind kind);
    bool clear_watchpoint(uint32_t address, uint32_t size, WatchKind kind);
    // Software breakpoints: no comparator, any number, anywhere.
    void set_software_breakpoint(uint32_t address);
    bool clear_software_breakpoint(uint32_t address);
    // Every breakpoint, watchpoint and software breakpoint gone; the units off.
    void clear_all();
    // What a debugger attaching needs in place: C_DEBUGEN, TRCENA, the
    // units enabled and vector catch on the faults.
    void attach();

    // ---- for the board ----
    // Instruction addresses the core must be stopped at (breakpoints,
    // software breakpoints, DWT PC comparators): the board's code hooks.
    const std::vector<uint32_t>& code_addresses() const { return code_addresses_; }
    // The core must be looked at before every instruction (stepping, or a
    // watchpoint armed: its halt comes right after the access).
    bool every_instruction() const { return step_ != Step::None || !watch_ranges_.empty(); }
    struct WatchRange {
        uint32_t begin = 0, end = 0;  // [begin, end)
        bool reads = false, writes = false;
    };
    const std::vector<WatchRange>& watch_ranges() const { return watch_ranges_; }
    // Anything that could stop the core inside code a fast path would skip.
    bool armed() const { return !code_addresses_.empty() || !watch_ranges_.empty() || step_ != Step::None; }
    // Before each instruction the board's code hook runs: whether the core
    // halts before executing the one at `pc` (Halt), or meets a breakpoint
    // unit match with halting debug off, which the board escalates to a
    // hard fault as the chip does (Escalate).
    enum class CodeStop : uint8_t { None, Halt, Escalate };
    CodeStop at_instruction(uint32_t pc);
    // A data access the DWT compares; true when a halt is due after it.
    bool on_access(uint32_t address, unsigned size, bool write);
    // BKPT executed: halt (true) when halting debug is on.
    bool on_bkpt(uint32_t pc);
    // An exception was entered; vector catch halts at its handler.
    void on_exception_entry(int exc, uint32_t cfsr);
    // The system was reset; vector catch on reset halts before the first instruction.
    void on_system_reset();
    // The board halted the core (called by the board only).
    void enter_halt(const HaltCause& cause);
    bool halt_requested() const { return halt_requested_; }
    // The halt asked for while the core ran, taken at a block boundary.
    void take_requested_halt();
    // Counters DHCSR's sticky bits and CYCCNT follow.
    uint32_t cycle_count() const;

    // The part of a board's saved state the unit holds: what the firmware
    // sees (DEMCR less vector catch, DCRDR, DWT_CTRL, CYCCNT, the profiling
    // counters). What a debugger set up, and the halt and step state, stay
    // as they are on restore (debug_unit.cpp).
    void save_state(kx::sim::StateWriter& w) const;
    void restore_state(kx::sim::StateReader& r);

    // Short text of the state for `monitor` style reports.
    std::string describe_comparators() const;

private:
    class ControlBlock;
    class BreakpointUnit;
    class WatchpointUnit;
    friend class ControlBlock;
    friend class BreakpointUnit;
    friend class WatchpointUnit;
    enum class Step : uint8_t { None, Armed, Started };

    void request_halt(const HaltCause& cause);
    void comparators_changed();
    uint32_t dhcsr_read();
    void dhcsr_write(uint32_t value, bool from_debugger);
    void dcrsr_write(uint32_t value);
    void demcr_write(uint32_t value);
    bool fpb_on() const;
    bool fpb_matches(uint32_t pc) const;
    bool dwt_on() const;

    DebugCore& core_;
    BoardServices& services_;
    std::unique_ptr<ControlBlock> dcb_;
    std::unique_ptr<BreakpointUnit> fpb_;
    std::unique_ptr<WatchpointUnit> dwt_;

    bool debugen_ = false, maskints_ = false, halted_ = false, halt_requested_ = false;
    Step step_ = Step::None;
    uint64_t step_exceptions_ = 0;  // exceptions taken when the step began
    HaltCause cause_, pending_cause_;
    uint32_t dcrdr_ = 0;
    uint64_t retired_seen_ = 0;  // instructions when DHCSR was last read
    bool reset_seen_ = false;    // S_RESET_ST: a reset since DHCSR was last read
    static constexpr uint64_t kNoPass = ~uint64_t{0};
    uint64_t pass_pc_ = kNoPass;  // resume_over_breakpoint's instruction, until it runs
    std::vector<uint32_t> software_;
    std::vector<uint32_t> code_addresses_;
    std::vector<WatchRange> watch_ranges_;
};

}  // namespace kx::board
