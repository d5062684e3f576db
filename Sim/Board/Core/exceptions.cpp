/*
 * Tracks which exceptions are pending, enabled and active, and works out from their priorities
 * which should run next. An exception is marked by set_pending, offered by highest_pending, moved
 * onto the active stack by activate and taken off again by deactivate. The caller compares the
 * offered exception with execution_priority, since highest_pending ignores the mask registers.
 * Setters that may make an exception takeable call on_change, while reset, activate and deactivate
 * stay silent.
 */
#include "Core/exceptions.h"

#include <algorithm>

namespace kx::board {

const char* exception_name(int exc) {
    switch (exc) {
        case 0: return "thread";
        case kExcReset: return "Reset";
        case kExcNmi: return "NMI";
        case kExcHardFault: return "HardFault";
        case kExcMemManage: return "MemManage";
        case kExcBusFault: return "BusFault";
        case kExcUsageFault: return "UsageFault";
        case kExcSvc: return "SVCall";
        case kExcDebugMon: return "DebugMonitor";
        case kExcPendSv: return "PendSV";
        case kExcSysTick: return "SysTick";
        default: return exc >= kExcIrq0 ? "IRQ" : "reserved";
    }
}

void Exceptions::reset() {
    pending_.reset();
    active_.reset();
    enabled_.reset();
    prio_.fill(0);
    prigroup_ = 0;
    stack_.clear();
    // System exceptions other than the three configurable faults are always
    // enabled; device interrupts start disabled.
    for (int e = 1; e < kExcIrq0; ++e) {
        enabled_[static_cast<size_t>(e)] =
            !(e == kExcMemManage || e == kExcBusFault || e == kExcUsageFault);
    }
}

// The order here, pending, enabled, active, priorities, PRIGROUP, stack, must match restore_state.
// Bits are widened to one byte per exception.
void Exceptions::save_state(kx::sim::StateWriter& w) const {
    for (const auto* bits : {&pending_, &enabled_, &active_}) {
        std::array<uint8_t, kExceptionCount> b{};
        for (size_t i = 0; i < b.size(); ++i) b[i] = (*bits)[i] ? 1 : 0;
        w.put(b);
    }
    w.put(prio_);
    w.put(prigroup_);
    w.vec(stack_);
}

// Reads into a temporary first, so a throw part way leaves the live state untouched. The on_change
// callback of this object is kept.
void Exceptions::restore_state(kx::sim::StateReader& r) {
    Exceptions n;
    for (auto* bits : {&n.pending_, &n.enabled_, &n.active_}) {
        const auto b = r.get<std::array<uint8_t, kExceptionCount>>();
        for (size_t i = 0; i < b.size(); ++i) (*bits)[i] = b[i] != 0;
    }
    r.get(n.prio_);
    r.get(n.prigroup_);
    r.vec(n.stack_);
    // Stack entries later index prio_ and active_, so a number outside 1..kExceptionCount - 1 is
    // refused here.
    for (int e : n.stack_) {
        if (e <= 0 || e >= kExceptionCount) throw kx::sim::StateBytesError("exception state out of range");
    }
    pending_ = n.pending_;
    enabled_ = n.enabled_;
    active_ = n.active_;
    prio_ = n.prio_;
    prigroup_ = n.prigroup_ & 7u;
    stack_ = std::move(n.stack_);
    changed();
}

void Exceptions::set_pending(int exc, bool pending) {
    if (exc <= 0 || exc >= kExceptionCount) return;
    if (pending_[static_cast<size_t>(exc)] == pending) return;
    pending_[static_cast<size_t>(exc)] = pending;
    if (pending) changed();
}

void Exceptions::set_enabled(int exc, bool enabled) {
    if (exc < kExcMemManage || exc >= kExceptionCount) return;
    if (exc < kExcIrq0 && !(exc == kExcMemManage || exc == kExcBusFault || exc == kExcUsageFault)) {
        return;
    }
    if (enabled_[static_cast<size_t>(exc)] == enabled) return;
    enabled_[static_cast<size_t>(exc)] = enabled;
    if (enabled) changed();
}

void Exceptions::set_priority_byte(int exc, uint8_t value) {
    if (exc < kExcMemManage || exc >= kExceptionCount) return;
    // With NVIC_PRIO_BITS at 4, 0xFF << 4 is cut to 0xF0, so writing 0x5A stores 0x50.
    const uint8_t implemented = static_cast<uint8_t>(0xFFu << (8u - NVIC_PRIO_BITS));
    prio_[static_cast<size_t>(exc)] = value & implemented;
    changed();
}

int Exceptions::priority(int exc) const {
    switch (exc) {
        case kExcReset: return -3;
        case kExcNmi: return -2;
        case kExcHardFault: return -1;
        default: return prio_[static_cast<size_t>(exc)];
    }
}

// Fixed negative priorities have no sub-priority and pass through. With PRIGROUP 4 the mask is
// 0xE0, so 0x50 falls in group 0x40; with PRIGROUP 7 the mask is 0 and all configurable priorities
// share group 0.
int Exceptions::group_of(int priority_value) const {
    if (priority_value < 0) return priority_value;
    // PRIGROUP n: bits [n:0] are the sub-priority, the rest the group.
    const uint32_t group_mask = (0xFFu << (prigroup_ + 1u)) & 0xFFu;
    return static_cast<int>(static_cast<uint32_t>(priority_value) & group_mask);
}

int Exceptions::group_priority(int exc) const { return group_of(priority(exc)); }

void Exceptions::set_prigroup(uint32_t prigroup) {
    prigroup_ = prigroup & 7u;
    changed();
}

// Scans the whole stack, because priorities can be rewritten while handlers are nested and the
// innermost one need not be the most urgent.
int Exceptions::active_priority() const {
    int p = kThreadPriority;
    for (int e : stack_) p = std::min(p, group_priority(e));
    return p;
}

int Exceptions::execution_priority(bool primask, uint8_t basepri, bool faultmask) const {
    int p = active_priority();
    // A BASEPRI of 0 means no masking, not priority 0. Each mask can only lower the number: a
    // handler in group 0x80 with BASEPRI group 0x40 runs at 0x40.
    if (basepri != 0) p = std::min(p, group_of(basepri));
    if (primask) p = std::min(p, 0);
    if (faultmask) p = std::min(p, -1);
    return p;
}

int Exceptions::highest_pending() const {
    int best = 0;
    int best_prio = 0;
    const auto ready = pending_ & enabled_;
    if (ready.none()) return 0;
    for (int e = 1; e < kExceptionCount; ++e) {
        if (!ready[static_cast<size_t>(e)]) continue;
        const int p = priority(e);
        // Full priorities are compared, so the sub-priority orders exceptions of one group. The
        // best == 0 test accepts the first candidate, whose priority may not be below the initial
        // 0.
        if (best == 0 || p < best_prio) {  // ties go to the lower number
            best = e;
            best_prio = p;
        }
    }
    return best;
}

// The number is not range-checked, so callers must pass a valid exception.
void Exceptions::activate(int exc) {
    pending_[static_cast<size_t>(exc)] = false;
    active_[static_cast<size_t>(exc)] = true;
    stack_.push_back(exc);
}

int Exceptions::deactivate() {
    if (stack_.empty()) return 0;
    const int exc = stack_.back();
    stack_.pop_back();
    // The bit stays set if the same exception is still active further down the stack.
    active_[static_cast<size_t>(exc)] =
        std::find(stack_.begin(), stack_.end(), exc) != stack_.end();
    return exc;
}

// Ignores the enable bits, unlike highest_pending.
bool Exceptions::any_device_pending() const {
    for (int e = kExcIrq0; e < kExceptionCount; ++e) {
        if (pending_[static_cast<size_t>(e)]) return true;
    }
    return false;
}

}  // namespace kx::board
