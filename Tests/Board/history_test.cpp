// The run's history: wherever a motion backwards lands, the board is in the
// state the run had there, and back at the present the run goes on as if it
// had never gone back (its listeners heard everything once).
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Core/debug_unit.h"
#include "Run/history.h"
#include "board.h"
#include "board_test_support.h"
#include "stm32f303xc.h"

namespace kx::board {
namespace {

using test::FirmwareRun;
using test::rotating_with_noise;

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kEnd = 1300 * kMs;

// What the firmware and a debugger can see of the board: where it is, the
// core's registers, RAM, every register map, the sensor's whole state.
struct Seen {
    uint64_t position = 0, ns = 0;
    std::vector<uint32_t> core;
    std::vector<uint8_t> ram, sensor;
    std::vector<std::vector<uint32_t>> registers;
    bool operator==(const Seen&) const = default;
};

Seen seen(FirmwareRun& r) {
    Board& b = r.board();
    Seen s{b.position(), b.now_ns(), {}, {}, {}, {}};
    for (int reg = UC_ARM_REG_R0; reg <= UC_ARM_REG_R12; ++reg) s.core.push_back(b.cpu_register(reg));
    for (int reg : {UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK,
                    UC_ARM_REG_BASEPRI, UC_ARM_REG_CONTROL, UC_ARM_REG_FPSCR}) {
        s.core.push_back(b.cpu_register(reg));
    }
    s.ram.resize(SRAM_SIZE + CCMSRAM_SIZE);
    EXPECT_TRUE(b.read_memory(SRAM_BASE, s.ram.data(), SRAM_SIZE));
    EXPECT_TRUE(b.read_memory(CCMSRAM_BASE, s.ram.data() + SRAM_SIZE, CCMSRAM_SIZE));
    // The debug units' registers are the debugger's set-up, not the run's.
    const std::vector<Peripheral*> debugger = b.debug().register_blocks();
    for (const Peripheral* p : b.peripherals()) {
        if (std::ranges::find(debugger, p) == debugger.end()) s.registers.push_back(p->register_values());
    }
    EXPECT_TRUE(r.sensor().save_state(s.sensor));
    return s;
}

// Which parts differ, for the failure message.
std::string differences(const Seen& a, const Seen& b) {
    std::string d;
    if (a.position != b.position) d += " position";
    if (a.ns != b.ns) d += " time";
    if (a.core != b.core) d += " core";
    if (a.ram != b.ram) d += " ram";
    if (a.sensor != b.sensor) d += " sensor";
    for (size_t i = 0; i < a.registers.size() && i < b.registers.size(); ++i) {
        if (a.registers[i] != b.registers[i]) d += " registers#" + std::to_string(i);
    }
    return d;
}

// A run of its own, stopped on its way forward at an instruction count
// (reached at `ns`: the run goes there with its fast paths on, then slowly).
Seen reference_at(uint64_t position, uint64_t ns) {
    FirmwareRun r(rotating_with_noise());
    r.board().debug().attach();
    r.board().run_until_ns(ns - std::min<uint64_t>(ns, 2 * kMs), kEnd);
    r.board().halt_at_position(position);
    r.board().run_until_ns(kEnd, kEnd);
    EXPECT_TRUE(r.board().halted_at_position());
    return seen(r);
}

TEST(History, BackwardsLandsInTheStateTheRunHadAndThePresentGoesOn) {
    FirmwareRun plain(rotating_with_noise());
    plain.board().debug().attach();
    plain.run_until(kEnd);

    FirmwareRun live(rotating_with_noise());
    Board& b = live.board();
    b.debug().attach();
    // A small budget: the states taken at intervals are thinned on the way.
    History history(b, HistoryOptions{.budget_bytes = size_t{1} << 20, .interval_ns = 20 * kMs, .end_ns = kEnd,
                                      .interrupted = {}});
    for (uint64_t t = 5 * kMs; t <= 700 * kMs; t += 5 * kMs) {
        b.run_until_ns(t, kEnd);
        history.on_progress();
    }
    EXPECT_NE(history.describe().find("states at least 80 ms apart"), std::string::npos) << history.describe();
    const uint64_t present = b.position();
    const BoardState at_present = b.capture_state();

    // One instruction back, then a few thousand.
    EXPECT_EQ(history.step_back().kind, HistoryStop::Kind::Halted);
    EXPECT_EQ(b.position(), present - 1);
    EXPECT_TRUE(seen(live) == reference_at(present - 1, b.now_ns()));
    for (int i = 0; i < 3; ++i) history.step_back();
    EXPECT_EQ(b.position(), present - 4);
    EXPECT_TRUE(seen(live) == reference_at(present - 4, b.now_ns()));

    // Back to the last FIFO reset before here: the first batch's.
    const uint32_t reset = live.symbol_address("KX_ICM20649_FIFO_Reset") & ~1u;
    ASSERT_TRUE(b.debug().set_breakpoint(reset));
    const HistoryStop hit = history.continue_back();
    ASSERT_EQ(hit.kind, HistoryStop::Kind::Halted);
    ASSERT_TRUE(hit.cause && hit.cause->breakpoint);
    EXPECT_EQ(*hit.cause->breakpoint, reset);
    EXPECT_EQ(b.pc(), reset);
    EXPECT_GT(b.now_ns(), 550 * kMs);
    {
        const Seen here = seen(live), there = reference_at(b.position(), b.now_ns());
        EXPECT_TRUE(here == there) << differences(here, there);
    }
    ASSERT_TRUE(b.debug().clear_breakpoint(reset));

    // With nothing to stop it, back to where history starts: the reset.
    EXPECT_EQ(history.continue_back().kind, HistoryStop::Kind::Begin);
    EXPECT_EQ(b.position(), 0u);
    EXPECT_EQ(b.now_ns(), 0u);

    // Forward to the present: the state the run had there, byte for byte.
    EXPECT_EQ(history.continue_forward().kind, HistoryStop::Kind::Present);
    EXPECT_FALSE(history.in_past());
    const BoardState back = b.capture_state();
    EXPECT_EQ(back.position, present);
    EXPECT_TRUE(back.rest == at_present.rest);

    // And on to the end: what the listeners heard is what they hear in a
    // run that never went back.
    b.debug().resume();
    b.run_until_ns(kEnd, kEnd);
    EXPECT_EQ(live.batches().size(), 2u);
    EXPECT_EQ(live.rec.bytes.size(), plain.rec.bytes.size());
    EXPECT_EQ(live.rec.cs.size(), plain.rec.cs.size());
    EXPECT_EQ(live.rec.exceptions.size(), plain.rec.exceptions.size());
    EXPECT_TRUE(live.frames().size() == plain.frames().size());
    const Seen end = seen(live), plain_end = seen(plain);
    EXPECT_TRUE(end == plain_end) << differences(end, plain_end);
}

// A run of its own to a moment between slices of virtual time.
Seen reference_when(uint64_t ns) {
    FirmwareRun r(rotating_with_noise());
    r.board().debug().attach();
    r.board().run_until_ns(ns, kEnd);
    return seen(r);
}

// A long motion stops when the debugger asks (its Ctrl-C), between two of
// its slices: in a state the run had, like any other of the past.
TEST(History, ALongMotionStopsWhereTheDebuggerAsks) {
    FirmwareRun live(rotating_with_noise());
    Board& b = live.board();
    b.debug().attach();
    int asked = 0;
    bool wants_stop = true;
    History history(b, HistoryOptions{.budget_bytes = size_t{64} << 20, .interval_ns = 20 * kMs, .end_ns = kEnd,
                                      .interrupted = [&] { return wants_stop && ++asked >= 2; }});
    for (uint64_t t = 5 * kMs; t <= 300 * kMs; t += 5 * kMs) {
        b.run_until_ns(t, kEnd);
        history.on_progress();
    }
    const uint64_t present = b.position();
    // A watchpoint nothing touches: the motion would go back to the reset.
    ASSERT_TRUE(b.debug().set_watchpoint(SRAM_BASE + SRAM_SIZE - 4, 4, WatchKind::Write));
    EXPECT_EQ(history.continue_back().kind, HistoryStop::Kind::Interrupted);
    EXPECT_TRUE(history.in_past());
    EXPECT_LT(b.position(), present);
    EXPECT_GT(b.position(), 0u);
    {
        const Seen here = seen(live), there = reference_when(b.now_ns());
        EXPECT_TRUE(here == there) << differences(here, there);
    }
    wants_stop = false;
    EXPECT_EQ(history.continue_back().kind, HistoryStop::Kind::Begin);
    EXPECT_EQ(b.position(), 0u);
}

}  // namespace
}  // namespace kx::board
