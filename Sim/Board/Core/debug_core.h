// What the debug unit (Core/debug_unit.h) needs of the core it debugs, on
// top of what every model reaches through BoardServices: its registers, its
// counters, its lockup, and the hooks that stop it. The board implements it;
// the debug unit knows the board only through these two.
#pragma once

#include <cstdint>
#include <string>

namespace kx::board {

class DebugCore {
public:
    // A core register by Unicorn's number (UC_ARM_REG_*).
    virtual uint32_t core_register(int uc_reg) const = 0;
    virtual void set_core_register(int uc_reg, uint32_t value) = 0;
    // Instructions retired and exceptions taken so far (DHCSR.S_RETIRE_ST;
    // a step that takes an exception ends at its handler).
    virtual uint64_t instructions_retired() const = 0;
    virtual uint64_t exceptions_taken() const = 0;
    // The core is locked up (DHCSR.S_LOCKUP).
    virtual bool locked_up() const = 0;
    // A locked-up core entered debug state: it is no longer locked up.
    virtual void leave_lockup() = 0;
    // The DebugMonitor exception's pending state (DEMCR.MON_PEND).
    virtual bool debug_monitor_pending() const = 0;
    virtual void set_debug_monitor_pending(bool pending) = 0;
    // DFSR gains the bits of a debug event.
    virtual void record_debug_event(uint32_t dfsr) = 0;
    // A halt is due: taken at once between runs (the core calls
    // DebugUnit::take_requested_halt), at the next block boundary while it runs.
    virtual void debug_request_halt() = 0;
    // The comparators or the stepping changed: the core's hooks must follow.
    virtual void debug_hooks_changed() = 0;
    // An address as reports name it ("main+0x12", or bare).
    virtual std::string describe(uint32_t address) const = 0;

protected:
    ~DebugCore() = default;
};

}  // namespace kx::board
