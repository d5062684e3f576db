// Exception state of the Cortex-M4 as the NVIC and SCB hold it: pending,
// enabled and active bits for the 16 system exceptions and the device's 82
// interrupts, their priorities, the priority grouping, and the stack of active
// exceptions. The register models (NVIC, SCB, SysTick) change it; the board
// takes exceptions and returns from them with it.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <vector>

#include "state_bytes.h"
#include "stm32f303xc.h"

namespace kx::board {

// Exception numbers as IPSR shows them.
enum ExceptionNumber : int {
    kExcReset = 1,
    kExcNmi = 2,
    kExcHardFault = 3,
    kExcMemManage = 4,
    kExcBusFault = 5,
    kExcUsageFault = 6,
    kExcSvc = 11,
    kExcDebugMon = 12,
    kExcPendSv = 14,
    kExcSysTick = 15,
    kExcIrq0 = 16,
};
inline constexpr int kExceptionCount = kExcIrq0 + static_cast<int>(KX_DEVICE_IRQ_COUNT);
// Execution priority of thread mode with nothing active and no mask.
inline constexpr int kThreadPriority = 256;

// The core's fault exceptions, HardFault to UsageFault: NMI is not one.
inline constexpr bool is_fault_exception(int exception) {
    return exception >= kExcHardFault && exception <= kExcUsageFault;
}

const char* exception_name(int exc);

class Exceptions {
public:
    Exceptions() { reset(); }
    void reset();

    void set_pending(int exc, bool pending);
    bool pending(int exc) const { return pending_[static_cast<size_t>(exc)]; }
    // Device interrupts and the three configurable faults can be disabled;
    // every other exception is always enabled.
    void set_enabled(int exc, bool enabled);
    bool enabled(int exc) const { return enabled_[static_cast<size_t>(exc)]; }
    bool active(int exc) const { return active_[static_cast<size_t>(exc)]; }

    // Priority byte of a configurable exception: only the implemented top
    // NVIC_PRIO_BITS are kept, the rest read 0.
    uint8_t priority_byte(int exc) const { return prio_[static_cast<size_t>(exc)]; }
    void set_priority_byte(int exc, uint8_t value);
    // -3 (reset), -2 (NMI), -1 (hard fault) or the priority byte.
    int priority(int exc) const;
    // Pre-emption (group) priority under the current PRIGROUP.
    int group_priority(int exc) const;
    int group_of(int priority_value) const;
    uint32_t prigroup() const { return prigroup_; }
    void set_prigroup(uint32_t prigroup);

    // The priority the core runs at: the highest (lowest-valued) group
    // priority of the active exceptions, raised by PRIMASK (to 0), BASEPRI
    // and FAULTMASK (to -1).
    int execution_priority(bool primask, uint8_t basepri, bool faultmask) const;
    int active_priority() const;  // without the mask registers
    // Highest-priority exception that is pending and enabled, 0 if none.
    int highest_pending() const;

    void activate(int exc);  // taken: no longer pending, now active
    int deactivate();        // returned from: the innermost active exception
    int current() const { return stack_.empty() ? 0 : stack_.back(); }
    const std::vector<int>& active_stack() const { return stack_; }
    bool any_device_pending() const;

    // Called when a change might make an exception takeable.
    std::function<void()> on_change;

    // Pending, enabled and active sets, priorities, PRIGROUP and the active
    // stack, for a board's saved state (on_change is the owner's).
    void save_state(kx::sim::StateWriter& w) const;
    void restore_state(kx::sim::StateReader& r);

private:
    void changed() const {
        if (on_change) on_change();
    }

    std::bitset<kExceptionCount> pending_;
    std::bitset<kExceptionCount> enabled_;
    std::bitset<kExceptionCount> active_;
    std::array<uint8_t, kExceptionCount> prio_{};
    uint32_t prigroup_ = 0;
    std::vector<int> stack_;
};

}  // namespace kx::board
