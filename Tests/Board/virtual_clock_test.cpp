// Time from the cycle count: exact to the nanosecond (rounded down) against a
// 128-bit reference, at the clocks the firmware runs at and at clocks beyond
// the chip's 72 MHz, where the board's 64-bit shortcut no longer fits.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "Engine/virtual_clock.h"

namespace {

using kx::board::InvariantDivisor;
using kx::board::u128;
using kx::board::VirtualClock;

uint64_t reference_ns(uint32_t hz, uint64_t q) {
    return static_cast<uint64_t>(u128{q} * 1'000'000'000u / (u128{hz} << VirtualClock::kFracBits));
}

// Divisors and numerators at the edges (1, powers of two and their
// neighbours, the top bit, the largest) and at random: the quotient is the
// hardware's, every time.
TEST(InvariantDivisor, GivesTheExactQuotientForEveryNumerator) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    std::vector<uint64_t> divisors = {1, 2, 3, 7, 10, 1'000'000'000, 18'432'000'000, uint64_t{1} << 32,
                                      (uint64_t{1} << 32) + 1, (uint64_t{1} << 63) - 1, uint64_t{1} << 63,
                                      (uint64_t{1} << 63) + 1, kMax - 1, kMax};
    std::mt19937_64 rng(5);
    for (int i = 0; i < 200; ++i) divisors.push_back(rng() >> (rng() % 64));
    for (const uint64_t d : divisors) {
        if (d == 0) continue;
        const InvariantDivisor by(d);
        std::vector<uint64_t> numerators = {0, 1, d - 1, d, d + 1, kMax - 1, kMax, 2 * d - 1, 2 * d};
        for (int i = 0; i < 2'000; ++i) numerators.push_back(rng() >> (rng() % 64));
        for (const uint64_t n : numerators) ASSERT_EQ(by.divide(n), n / d) << n << " / " << d;
    }
}

TEST(VirtualClock, NanosecondsMatchTheExactQuotientAtEveryClock) {
    constexpr uint32_t kClocks[] = {8'000'000, 36'000'000, 72'000'000, 72'000'001, 128'000'000, 4'000'000'000u};
    constexpr uint64_t kSeconds[] = {0, 1, 3, 600, 86'400};
    for (const uint32_t hz : kClocks) {
        const uint64_t per_s = uint64_t{hz} << VirtualClock::kFracBits;
        for (const uint64_t s : kSeconds) {
            for (const uint64_t extra : {uint64_t{0}, uint64_t{1}, per_s / 3, per_s - 1}) {
                const uint64_t q = s * per_s + extra;
                VirtualClock c(hz);
                c.advance(q);
                EXPECT_EQ(c.now_ns(), reference_ns(hz, q)) << hz << " Hz, q " << q;
            }
        }
    }
}

TEST(VirtualClock, AClockChangeStartsANewSegmentWithoutAJump) {
    VirtualClock c(8'000'000);
    c.advance(uint64_t{8'000'000} << VirtualClock::kFracBits);  // 1 s at 8 MHz
    c.set_hz(72'000'000);
    EXPECT_EQ(c.now_ns(), 1'000'000'000u);
    c.advance(uint64_t{72} << VirtualClock::kFracBits);  // 72 cycles at 72 MHz: 1 us
    EXPECT_EQ(c.now_ns(), 1'000'001'000u);
    EXPECT_EQ(c.q_at_ns(1'000'001'000u), c.q());
}

}  // namespace
