/*
 * Computes the timer's count on demand from an anchor, a tick and the value it had then, instead
 * of stepping it each cycle. Register writes first settle the past with reanchor, then change a
 * setting, then call rearm to find the next wrap. next_event_cycle tells the board when that wrap
 * is due, and on_time pends the SysTick exception once it is reached.
 */
#include "Core/systick.h"

#include "Core/exceptions.h"
#include "stm32f303xc.h"

namespace kx::board {
namespace {
// The largest tick value, so that "no wrap" compares as later than real times.
constexpr uint64_t kNever = ~uint64_t{0};
}

SysTickModel::SysTickModel(BoardServices& board, Exceptions& exceptions)
    : Peripheral(board, "SysTick", SysTick_BASE, 0x10), exceptions_(exceptions) {
    define({.offset = 0x0, .name = "CTRL", .reset = 0, .writable = 0,
            .read = [this](const Access&) {
                const uint64_t t = tick_at(board_.cycles());
                const bool flag = countflag_at(t);
                // Reading CTRL clears COUNTFLAG.
                flag_latched_ = false;
                // Wraps up to this tick have been reported, so the next read looks for later ones.
                flag_from_tick_ = t;
                return ctrl_ | (flag ? SysTick_CTRL_COUNTFLAG_Msk : 0u);
            },
            .write = [this](uint32_t v, const Access&) {
                // Must run before ctrl_ changes, because the elapsed count has to be worked out
                // with the old enable and clock settings.
                reanchor();
                const uint32_t mask = SysTick_CTRL_ENABLE_Msk | SysTick_CTRL_TICKINT_Msk |
                                      SysTick_CTRL_CLKSOURCE_Msk;
                ctrl_ = v & mask;
                // The count continues from where it stood, now in the new clock's ticks.
                anchor_tick_ = tick_at(board_.cycles());
                // Moved to the new clock's ticks as well. If the divider goes from 1 to 8 at cycle
                // 800, the tick drops from 800 to 100, and a start left at 800 would hide the
                // wraps in between.
                flag_from_tick_ = anchor_tick_;
                rearm();
            },
            // Reading clears COUNTFLAG.
            .inspect = [this](const Access&) {
                return ctrl_ | (countflag_at(tick_at(board_.cycles())) ? SysTick_CTRL_COUNTFLAG_Msk : 0u);
            }});
    define({.offset = 0x4, .name = "LOAD", .reset = 0, .writable = SysTick_LOAD_RELOAD_Msk,
            .write = [this](uint32_t v, const Access&) {
                // The count in progress finishes; the new value is used from the next reload.
                reanchor();
                load_ = v & SysTick_LOAD_RELOAD_Msk;
                // The register storage and load_ hold the same value: reads use the first, the
                // counting uses the second.
                reg(0x4) = load_;
                rearm();
            }});
    define({.offset = 0x8, .name = "VAL", .reset = 0, .writable = 0,
            .read = [this](const Access&) { return value_at(tick_at(board_.cycles())); },
            .write = [this](uint32_t, const Access&) {
                // Any write clears the counter and COUNTFLAG.
                reanchor();
                // From 0 the next tick reloads, so an enabled counter shows LOAD one tick after
                // the write.
                anchor_value_ = 0;
                flag_latched_ = false;
                rearm();
            }});
    define({.offset = 0xC, .name = "CALIB", .reset = SysTick_CALIB_VALUE, .writable = 0,
            .flags = RegisterDef::kReadOnly});
    declare_state({
        StateField::value("CTRL", ctrl_),
        StateField::value("LOAD", load_),
        StateField::value("anchor tick", anchor_tick_),
        StateField::value("anchor value", anchor_value_),
        StateField::value("COUNTFLAG latched", flag_latched_),
        StateField::value("COUNTFLAG from tick", flag_from_tick_),
        StateField::timed("next interrupt tick", next_irq_tick_),
        StateField::count("wraps pended", wraps_pended_),
    });
}

void SysTickModel::on_reset() {
    ctrl_ = 0;
    load_ = 0;
    anchor_tick_ = 0;
    anchor_value_ = 0;
    flag_latched_ = false;
    flag_from_tick_ = 0;
    next_irq_tick_ = kNever;
}

uint32_t SysTickModel::value_at(uint64_t tick) const {
    if (!enabled()) return anchor_value_;
    const uint64_t k = tick - anchor_tick_;
    if (k <= anchor_value_) return anchor_value_ - static_cast<uint32_t>(k);
    if (load_ == 0) return 0;  // reloading 0 stops the counter at 0
    const uint64_t period = uint64_t{load_} + 1;
    // After the first run down to 0 the count repeats every LOAD + 1 ticks. From anchor value 2
    // with LOAD 3 it goes 2, 1, 0, 3, 2, 1, 0, 3.
    return load_ - static_cast<uint32_t>((k - anchor_value_ - 1) % period);
}

// Gives the first tick strictly later than the argument at which the count reaches 0. With anchor
// value 2 and LOAD 3 that is 2 ticks after the anchor, then 6. An anchor value of 0 is no wrap
// itself; the first comes LOAD + 1 ticks later.
uint64_t SysTickModel::next_wrap_after(uint64_t tick) const {
    if (!enabled()) return kNever;
    const uint64_t k = tick - anchor_tick_;
    const uint64_t first = anchor_value_;  // reached from the anchor value (if that is > 0)
    if (first >= 1 && k < first) return anchor_tick_ + first;
    if (load_ == 0) return kNever;
    const uint64_t period = uint64_t{load_} + 1;
    const uint64_t m = (k - first) / period + 1;
    return anchor_tick_ + first + m * period;
}

bool SysTickModel::countflag_at(uint64_t tick) const {
    if (flag_latched_) return true;
    // Starts no earlier than the anchor, since next_wrap_after subtracts the anchor tick and would
    // underflow on an earlier one.
    const uint64_t from = flag_from_tick_ > anchor_tick_ ? flag_from_tick_ : anchor_tick_;
    return next_wrap_after(from) <= tick;
}

void SysTickModel::reanchor() {
    const uint64_t t = tick_at(board_.cycles());
    // The flag and value are computed from the old anchor, so both must come before the anchor
    // tick moves.
    flag_latched_ = countflag_at(t);
    anchor_value_ = value_at(t);
    anchor_tick_ = t;
    flag_from_tick_ = t;
}

void SysTickModel::rearm() {
    next_irq_tick_ = next_wrap_after(tick_at(board_.cycles()));
    board_.next_event_changed();
}

uint64_t SysTickModel::next_event_cycle() const {
    // With the interrupt off, wraps need no event: the flag and count are derived when read.
    if (!enabled() || !interrupt_enabled() || next_irq_tick_ == kNever) return kNever;
    return next_irq_tick_ * divider();
}

void SysTickModel::on_time(uint64_t cycle) {
    if (!enabled() || next_irq_tick_ == kNever) return;
    const uint64_t t = tick_at(cycle);
    if (next_irq_tick_ > t) return;
    if (interrupt_enabled()) {
        exceptions_.set_pending(kExcSysTick, true);
        ++wraps_pended_;
    }
    // Continues from the present tick, so a late call that spans several wraps pends the exception
    // once.
    next_irq_tick_ = next_wrap_after(t);
}

}  // namespace kx::board
