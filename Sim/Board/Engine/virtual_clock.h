// Virtual time of the board, derived from executed instructions.
//
// The core clock is counted in cycles with kFracBits bits of fraction, so a
// cycles-per-instruction figure that is not a whole number still adds up
// exactly and deterministically. Nanoseconds follow from the cycle count and
// the core frequency piecewise: every frequency change starts a new segment at
// the current position, so time stays continuous when the clock tree changes.
#pragma once

#include <cstdint>

#include "state_bytes.h"

namespace kx::board {

__extension__ typedef unsigned __int128 u128;

// Division of any 64-bit number by a divisor fixed in advance, as a multiply
// and shifts (Granlund and Montgomery, "Division by invariant integers using
// multiplication", 1994, figure 4.1): exact for every numerator. A hardware
// 64-bit division costs tens of cycles, and the board turns positions into
// nanoseconds for every bus event.
class InvariantDivisor {
public:
    explicit InvariantDivisor(uint64_t d = 1) {  // d >= 1
        // l = ceil(log2 d); m = floor(2^64 (2^l - d) / d) + 1.
        const unsigned l = d <= 1 ? 0u : 64u - static_cast<unsigned>(__builtin_clzll(d - 1));
        const u128 two_to_l = static_cast<u128>(1) << l;
        multiplier_ = static_cast<uint64_t>(((two_to_l - d) << 64) / d + 1);
        shift1_ = l < 1 ? l : 1u;
        shift2_ = l > 0 ? l - 1u : 0u;
    }
    uint64_t divide(uint64_t n) const {
        const u128 product = static_cast<u128>(multiplier_) * n;
        const uint64_t t1 = static_cast<uint64_t>(product >> 64);
        return (t1 + ((n - t1) >> shift1_)) >> shift2_;
    }

private:
    uint64_t multiplier_ = 0;
    unsigned shift1_ = 0, shift2_ = 0;
};

class VirtualClock {
public:
    static constexpr unsigned kFracBits = 8;
    static constexpr uint64_t kOne = uint64_t{1} << kFracBits;
    static constexpr uint64_t kNever = ~uint64_t{0};

    explicit VirtualClock(uint32_t hz) : hz_(hz), by_per_s_(uint64_t{hz} << kFracBits) {}

    // Position in fractional cycles (cycles << kFracBits).
    uint64_t q() const { return q_; }
    uint64_t cycles() const { return q_ >> kFracBits; }
    void advance(uint64_t dq) { q_ += dq; }
    // Time only runs forward.
    void warp_to(uint64_t q) {
        if (q > q_) q_ = q;
    }

    uint32_t hz() const { return hz_; }
    uint64_t now_ns() const { return ns_at(q_); }

    // Time at a position of the current segment. A position before the
    // segment's start (an event that fell due just before the clock changed)
    // is taken back at the current rate: close, and never after the start.
    uint64_t ns_at(uint64_t q) const {
        if (q < epoch_q_) {
            const u128 back = epoch_q_ - q;
            const uint64_t dns = static_cast<uint64_t>(back * 1'000'000'000u / (uint64_t{hz_} << kFracBits));
            return dns > epoch_ns_ ? 0 : epoch_ns_ - dns;
        }
        // Whole seconds of the segment first: up to about 72 MHz each step
        // then fits 64 bits, where a 128-bit division is a library call on
        // every position.
        const uint64_t per_s = uint64_t{hz_} << kFracBits;
        const uint64_t d = q - epoch_q_;
        const uint64_t s = by_per_s_.divide(d), r = d - s * per_s;
        if (per_s <= kMaxPerSecondIn64) return epoch_ns_ + s * 1'000'000'000u + by_per_s_.divide(r * 1'000'000'000u);
        return epoch_ns_ + s * 1'000'000'000u + static_cast<uint64_t>(u128{r} * 1'000'000'000u / per_s);
    }
    // The first position whose time is at or after t_ns.
    uint64_t q_at_ns(uint64_t t_ns) const {
        if (t_ns <= epoch_ns_) return epoch_q_;
        const u128 num =
            static_cast<u128>(t_ns - epoch_ns_) * (uint64_t{hz_} << kFracBits);
        const u128 q = (num + 999'999'999u) / 1'000'000'000u;
        const u128 r = q + epoch_q_;
        return r >= kNever ? kNever : static_cast<uint64_t>(r);
    }
    uint64_t q_at_cycle(uint64_t cycle) const { return cycle << kFracBits; }

    void set_hz(uint32_t hz) {
        if (hz == hz_ || hz == 0) return;
        epoch_ns_ = now_ns();
        epoch_q_ = q_;
        hz_ = hz;
        by_per_s_ = InvariantDivisor(uint64_t{hz} << kFracBits);
    }

    // Position, rate and segment, for a board's saved state. A restored
    // clock may stand before where it stood: time runs forward from there.
    void save_state(kx::sim::StateWriter& w) const {
        w.u64(q_);
        w.u64(epoch_q_);
        w.u64(epoch_ns_);
        w.put(hz_);
    }
    void restore_state(kx::sim::StateReader& r) {
        const uint64_t q = r.u64(), epoch_q = r.u64(), epoch_ns = r.u64();
        const uint32_t hz = r.get<uint32_t>();
        if (hz == 0 || epoch_q > q) throw kx::sim::StateBytesError("virtual clock state out of range");
        q_ = q;
        epoch_q_ = epoch_q;
        epoch_ns_ = epoch_ns;
        hz_ = hz;
        by_per_s_ = InvariantDivisor(uint64_t{hz} << kFracBits);
    }

private:
    // The largest positions per second whose remainder times 10^9 fits 64 bits.
    static constexpr uint64_t kMaxPerSecondIn64 = ~uint64_t{0} / 1'000'000'000u;

    uint64_t q_ = 0;
    uint32_t hz_;
    uint64_t epoch_q_ = 0;
    uint64_t epoch_ns_ = 0;
    InvariantDivisor by_per_s_;  // positions per second of the current segment
};

}  // namespace kx::board
