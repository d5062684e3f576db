// The debug unit on the board: halting, stepping and register transfer
// through the chip's own registers (as a debug port reaches them), the
// breakpoint and watchpoint units with their limits, vector catch, reset,
// and that a halted core costs the run nothing: the same instructions,
// ticks and results as a run never halted, with the fast paths on or off.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <vector>

#include "Core/debug_unit.h"
#include "Core/exceptions.h"
#include "Core/scb.h"
#include "Stm32f303/spi.h"
#include "board_test_support.h"
#include "stm32f303xc.h"

namespace kx::board {
namespace {

using test::ImageRun;

constexpr uint32_t kKey = DCB_DHCSR_DBGKEY << DCB_DHCSR_DBGKEY_Pos;
constexpr uint32_t kDhcsr = DCB_BASE, kDcrsr = DCB_BASE + 4, kDcrdr = DCB_BASE + 8, kDemcr = DCB_BASE + 12;
constexpr uint32_t kDfsr = SCB_BASE + 0x30;

// A debug port's 32-bit accesses.
uint32_t dap_read(Board& b, uint32_t address) {
    uint32_t v = 0;
    EXPECT_EQ(b.debug_read(address, &v, 4, Board::DebugView::Bus), 4u) << std::hex << address;
    return v;
}
void dap_write(Board& b, uint32_t address, uint32_t v) {
    EXPECT_EQ(b.debug_write(address, &v, 4), 4u) << std::hex << address;
}

uint32_t symbol(const ImageRun& r, const char* name) {
    const auto s = r.image().find(name);
    if (!s) throw std::runtime_error(std::string("no symbol ") + name);
    return s->address & ~1u;
}

// The halt-free reference: the image run to its end.
struct Outcome {
    uint64_t instructions = 0, ns = 0;
    uint32_t acc = 0, ticks = 0, pc = 0;
};
Outcome outcome(ImageRun& r) {
    return {r.board().stats().instructions, r.board().now_ns(), r.result(0), r.result(1), r.board().pc()};
}
Outcome reference(bool fast_forward = true) {
    BoardOptions o;
    o.fast_forward = fast_forward;
    ImageRun r("debug", 0, o);
    r.run(50'000'000);
    EXPECT_TRUE(r.done());
    return outcome(r);
}
void expect_same(const Outcome& a, const Outcome& b) {
    EXPECT_EQ(a.instructions, b.instructions);
    EXPECT_EQ(a.ns, b.ns);
    EXPECT_EQ(a.acc, b.acc);
    EXPECT_EQ(a.ticks, b.ticks);
    EXPECT_EQ(a.pc, b.pc);
}

TEST(DebugUnit, HaltStandsStillAndRegisterTransferReadsAndWrites) {
    ImageRun r("debug", 0);
    Board& b = r.board();
    r.run(200'000);
    dap_write(b, kDhcsr, kKey | DCB_DHCSR_C_DEBUGEN_Msk | DCB_DHCSR_C_HALT_Msk);
    ASSERT_TRUE(b.debug().halted());
    EXPECT_TRUE(dap_read(b, kDhcsr) & DCB_DHCSR_S_HALT_Msk);
    EXPECT_TRUE(b.scb().dfsr() & SCB_DFSR_HALTED_Msk);
    const uint64_t ns = b.now_ns(), insns = b.stats().instructions;
    const uint32_t ticks = r.word("g_ticks");
    EXPECT_EQ(b.run_until_ns(10'000'000).reason, StopInfo::Reason::DebugHalt);
    EXPECT_EQ(b.now_ns(), ns);
    EXPECT_EQ(b.stats().instructions, insns);
    EXPECT_EQ(r.word("g_ticks"), ticks);

    struct Case {
        unsigned regsel;
        int uc_reg;
    };
    for (const Case c : {Case{0, UC_ARM_REG_R0}, Case{7, UC_ARM_REG_R7}, Case{12, UC_ARM_REG_R12},
                         Case{13, UC_ARM_REG_SP}, Case{14, UC_ARM_REG_LR}, Case{15, UC_ARM_REG_PC},
                         Case{17, UC_ARM_REG_MSP}, Case{33, UC_ARM_REG_FPSCR}, Case{64, UC_ARM_REG_S0},
                         Case{95, UC_ARM_REG_S31}}) {
        dap_write(b, kDcrsr, c.regsel);
        EXPECT_TRUE(dap_read(b, kDhcsr) & DCB_DHCSR_S_REGRDY_Msk);
        EXPECT_EQ(dap_read(b, kDcrdr), b.cpu_register(c.uc_reg)) << "REGSEL " << c.regsel;
    }
    dap_write(b, kDcrdr, 0x12345678u);
    dap_write(b, kDcrsr, DCB_DCRSR_REGWNR_Msk | 3u);
    EXPECT_EQ(b.cpu_register(UC_ARM_REG_R3), 0x12345678u);
    dap_write(b, kDcrdr, 0x3F800000u);
    dap_write(b, kDcrsr, DCB_DCRSR_REGWNR_Msk | 70u);
    EXPECT_EQ(b.cpu_register(UC_ARM_REG_S6), 0x3F800000u);
    // PRIMASK in the packed special registers.
    dap_write(b, kDcrdr, 1u);
    dap_write(b, kDcrsr, DCB_DCRSR_REGWNR_Msk | 20u);
    EXPECT_EQ(b.cpu_register(UC_ARM_REG_PRIMASK), 1u);
    dap_write(b, kDcrsr, 20u);
    EXPECT_EQ(dap_read(b, kDcrdr) & 0xFFu, 1u);
}

TEST(DebugUnit, DhcsrNeedsItsKeyAndTheCoreCannotEnableDebugForItself) {
    ImageRun r("debug", 0);
    Board& b = r.board();
    dap_write(b, kDhcsr, DCB_DHCSR_C_DEBUGEN_Msk | DCB_DHCSR_C_HALT_Msk);  // no key
    EXPECT_FALSE(b.debug().debug_enabled());
    EXPECT_FALSE(b.debug().halted());
    // The core's own write (not the debugger's) may not set C_DEBUGEN.
    Peripheral& dcb = *b.debug().register_blocks()[0];
    dcb.bus_write(0, 4, kKey | DCB_DHCSR_C_DEBUGEN_Msk | DCB_DHCSR_C_HALT_Msk);
    EXPECT_FALSE(b.debug().debug_enabled());
    EXPECT_FALSE(b.debug().halted());
}

TEST(DebugUnit, StepRunsExactlyOneInstruction) {
    ImageRun r("debug", 0);
    Board& b = r.board();
    r.run(300'000);
    dap_write(b, kDhcsr, kKey | DCB_DHCSR_C_DEBUGEN_Msk | DCB_DHCSR_C_HALT_Msk | DCB_DHCSR_C_MASKINTS_Msk);
    for (int i = 0; i < 40; ++i) {
        const uint64_t before = b.stats().instructions;
        const uint32_t pc = b.pc();
        dap_write(b, kDhcsr, kKey | DCB_DHCSR_C_DEBUGEN_Msk | DCB_DHCSR_C_STEP_Msk | DCB_DHCSR_C_MASKINTS_Msk);
        EXPECT_EQ(b.run_until_ns(50'000'000).reason, StopInfo::Reason::DebugHalt);
        ASSERT_TRUE(b.debug().halted());
        EXPECT_EQ(b.stats().instructions, before + 1) << "step " << i << " at " << std::hex << pc;
        EXPECT_NE(b.pc(), pc);
    }
    // Every step was one instruction of the undisturbed run: nothing was
    // counted twice or lost, and no tick came at a block the steps made up.
    dap_write(b, kDhcsr, kKey);
    b.run_until_ns(50'000'000);
    ASSERT_TRUE(r.done());
    expect_same(outcome(r), reference());
}

TEST(DebugUnit, BreakpointUnitHitsAtTheInstructionAndHasSixComparators) {
    ImageRun r("debug", 0);
    Board& b = r.board();
    const uint32_t work = symbol(r, "work");
    b.debug().attach();
    ASSERT_TRUE(b.debug().set_breakpoint(work));
    int hits = 0;
    while (hits < 25) {
        const StopInfo& s = b.run_until_ns(50'000'000);
        ASSERT_EQ(s.reason, StopInfo::Reason::DebugHalt);
        EXPECT_EQ(b.pc(), work);
        EXPECT_TRUE(b.debug().halt_cause().dfsr & SCB_DFSR_BKPT_Msk);
        ++hits;
        EXPECT_EQ(r.word("g_counter"), static_cast<uint32_t>((hits - 1) * hits / 2));
        // A breakpoint at the PC hits again, as on the chip: step past it without it.
        ASSERT_TRUE(b.debug().clear_breakpoint(work));
        b.debug().step();
        b.run_until_ns(50'000'000);
        ASSERT_TRUE(b.debug().set_breakpoint(work));
        b.debug().resume();
    }
    ASSERT_TRUE(b.debug().clear_breakpoint(work));
    b.debug().resume();
    b.run_until_ns(50'000'000);
    ASSERT_TRUE(r.done());
    expect_same(outcome(r), reference());

    // Six comparators, in the code region only.
    for (uint32_t i = 0; i < 6; ++i) EXPECT_TRUE(b.debug().set_breakpoint(0x08000100u + 2 * i));
    EXPECT_FALSE(b.debug().set_breakpoint(0x08000200u));
    EXPECT_TRUE(b.debug().clear_breakpoint(0x08000100u));
    EXPECT_FALSE(b.debug().set_breakpoint(0x20000000u));
    EXPECT_TRUE(b.debug().set_breakpoint(0x08000200u));
    // The same through the registers: FP_CTRL says 6 and 2.
    const uint32_t ctrl = dap_read(b, FPB_BASE);
    EXPECT_EQ((ctrl & FPB_CTRL_NUM_CODE1_Msk) >> FPB_CTRL_NUM_CODE1_Pos, 6u);
    EXPECT_EQ((ctrl & FPB_CTRL_NUM_LIT_Msk) >> FPB_CTRL_NUM_LIT_Pos, 2u);
}

TEST(DebugUnit, BreakpointInsideABlockAlreadyRunHits) {
    ImageRun r("debug", 0);
    Board& b = r.board();
    const uint32_t work = symbol(r, "work");
    b.debug().attach();
    ASSERT_TRUE(b.debug().set_breakpoint(work));
    ASSERT_EQ(b.run_until_ns(50'000'000).reason, StopInfo::Reason::DebugHalt);
    ASSERT_TRUE(b.debug().clear_breakpoint(work));
    b.debug().resume();
    r.run(300'000);  // work's blocks translated without a hook inside
    const uint32_t inside = work + 2;
    ASSERT_TRUE(b.debug().set_breakpoint(inside));
    ASSERT_EQ(b.run_until_ns(50'000'000).reason, StopInfo::Reason::DebugHalt);
    EXPECT_EQ(b.pc(), inside);
    ASSERT_TRUE(b.debug().clear_breakpoint(inside));
    b.debug().resume();
    b.run_until_ns(50'000'000);
    ASSERT_TRUE(r.done());
    expect_same(outcome(r), reference());
}

TEST(DebugUnit, BreakpointThroughTheRegisters) {
    ImageRun r("debug", 0);
    Board& b = r.board();
    const uint32_t work = symbol(r, "work");
    dap_write(b, kDhcsr, kKey | DCB_DHCSR_C_DEBUGEN_Msk);
    dap_write(b, FPB_BASE + 8, (work & ~3u) | ((work & 2u) ? 2u << 30 : 1u << 30) | 1u);
    dap_write(b, FPB_BASE, FPB_CTRL_ENABLE_Msk);  // no KEY: ignored
    EXPECT_EQ(b.run_until_ns(200'000).reason, StopInfo::Reason::TimeLimit);
    dap_write(b, FPB_BASE, FPB_CTRL_KEY_Msk | FPB_CTRL_ENABLE_Msk);
    EXPECT_EQ(b.run_until_ns(50'000'000).reason, StopInfo::Reason::DebugHalt);
    EXPECT_EQ(b.pc(), work);
    EXPECT_TRUE(dap_read(b, kDfsr) & SCB_DFSR_BKPT_Msk);
    dap_write(b, kDfsr, SCB_DFSR_BKPT_Msk | SCB_DFSR_HALTED_Msk);
    EXPECT_EQ(dap_read(b, kDfsr), 0u);
}

struct WatchCase {
    const char* symbol;
    WatchKind kind;
    bool hits;
    bool first_is_load;  // the access the first halt follows
};

class Watchpoints : public ::testing::TestWithParam<WatchCase> {};

TEST_P(Watchpoints, HaltRightAfterTheAccessWithTheFastStorePath) {
    const WatchCase c = GetParam();
    ImageRun r("debug", 0);
    Board& b = r.board();
    ASSERT_TRUE(b.stats().fast_ram_stores) << "the store path this test is about is off";
    const uint32_t at = symbol(r, c.symbol);
    const uint32_t work = symbol(r, "work");
    const uint32_t work_end = work + static_cast<uint32_t>(r.image().find("work")->size);
    b.debug().attach();
    // Past the start-up, which writes both globals (zeroing and copying data).
    ASSERT_TRUE(b.debug().set_breakpoint(work));
    ASSERT_EQ(b.run_until_ns(50'000'000).reason, StopInfo::Reason::DebugHalt);
    ASSERT_TRUE(b.debug().clear_breakpoint(work));
    ASSERT_TRUE(b.debug().set_watchpoint(at, 4, c.kind));
    b.debug().resume();
    const StopInfo& s = b.run_until_ns(50'000'000);
    if (!c.hits) {
        EXPECT_NE(s.reason, StopInfo::Reason::DebugHalt);
        EXPECT_TRUE(r.done());
        return;
    }
    ASSERT_EQ(s.reason, StopInfo::Reason::DebugHalt);
    const HaltCause& h = b.debug().halt_cause();
    EXPECT_TRUE(h.dfsr & SCB_DFSR_DWTTRAP_Msk);
    ASSERT_TRUE(h.watch_address);
    EXPECT_EQ(*h.watch_address, at);
    EXPECT_EQ(h.access_address, at);
    // Inside work, right after the access: the instruction before the PC
    // is the load or store of the watched word, and a write has landed.
    EXPECT_GT(b.pc(), work);
    EXPECT_LT(b.pc(), work_end);
    uint16_t before = 0;
    ASSERT_TRUE(b.read_memory(b.pc() - 2, &before, 2));
    EXPECT_EQ(before & 0xF000u, 0x6000u) << "not a 16-bit LDR/STR (immediate): " << std::hex << before;
    EXPECT_EQ((before >> 11) & 1u, c.first_is_load ? 1u : 0u);
    if (c.kind == WatchKind::Write) {
        EXPECT_EQ(r.word("g_counter"), 1u);
    }
    // MATCHED is set, and a debug port's read clears it.
    uint32_t function = 0;
    for (uint32_t n = 0; n < 4; ++n) function |= dap_read(b, DWT_BASE + 0x28 + 16 * n);
    EXPECT_TRUE(function & DWT_FUNCTION_MATCHED_Msk);
    function = 0;
    for (uint32_t n = 0; n < 4; ++n) function |= dap_read(b, DWT_BASE + 0x28 + 16 * n);
    EXPECT_FALSE(function & DWT_FUNCTION_MATCHED_Msk);
    // The next call hits again; the run, let go, ends as one never halted.
    b.debug().resume();
    ASSERT_EQ(b.run_until_ns(50'000'000).reason, StopInfo::Reason::DebugHalt);
    if (c.kind == WatchKind::Write) {
        EXPECT_EQ(r.word("g_counter"), 3u);
    }
    ASSERT_TRUE(b.debug().clear_watchpoint(at, 4, c.kind));
    b.debug().resume();
    b.run_until_ns(50'000'000);
    ASSERT_TRUE(r.done());
    expect_same(outcome(r), reference());
}

INSTANTIATE_TEST_SUITE_P(DebugUnit, Watchpoints,
                         ::testing::Values(WatchCase{"g_counter", WatchKind::Write, true, false},
                                           WatchCase{"g_counter", WatchKind::Access, true, true},
                                           WatchCase{"g_seen", WatchKind::Read, true, true},
                                           WatchCase{"g_seen", WatchKind::Write, false, false}));

TEST(DebugUnit, WatchpointRangesFollowTheMaskRulesAndThereAreFour) {
    ImageRun r("debug", 0);
    DebugUnit& d = r.board().debug();
    d.attach();
    EXPECT_FALSE(d.set_watchpoint(0x20000000u, 3, WatchKind::Write));   // not a power of two
    EXPECT_FALSE(d.set_watchpoint(0x20000002u, 4, WatchKind::Write));   // not aligned to its size
    EXPECT_FALSE(d.set_watchpoint(0x20000000u, 0, WatchKind::Write));
    for (uint32_t i = 0; i < 4; ++i) EXPECT_TRUE(d.set_watchpoint(0x20000000u + 64 * i, 16, WatchKind::Write));
    EXPECT_FALSE(d.set_watchpoint(0x20000400u, 4, WatchKind::Read));
    EXPECT_TRUE(d.clear_watchpoint(0x20000040u, 16, WatchKind::Write));
    EXPECT_TRUE(d.set_watchpoint(0x20000400u, 4, WatchKind::Read));
    // The comparator holds the address and the size as MASK = log2(size).
    uint32_t masks = 0;
    for (uint32_t n = 0; n < 4; ++n) masks |= 1u << dap_read(r.board(), DWT_BASE + 0x24 + 16 * n);
    EXPECT_EQ(masks, (1u << 4) | (1u << 2));
    EXPECT_EQ(dap_read(r.board(), DWT_BASE) >> DWT_CTRL_NUMCOMP_Pos, 4u);
}

TEST(DebugUnit, BkptHaltsWithHaltingDebugOnAndFaultsWithItOff) {
    {
        ImageRun r("debug", 1);
        r.board().debug().attach();
        ASSERT_EQ(r.run(50'000'000).reason, StopInfo::Reason::DebugHalt);
        uint16_t insn = 0;
        ASSERT_TRUE(r.board().read_memory(r.board().pc(), &insn, 2));
        EXPECT_EQ(insn & 0xFF00u, 0xBE00u);
        EXPECT_TRUE(r.board().debug().halt_cause().dfsr & SCB_DFSR_BKPT_Msk);
    }
    ImageRun r("debug", 1);
    r.run(50'000'000);
    EXPECT_EQ(r.board().stop_info().symbol, "HardFault_Handler");
    EXPECT_TRUE(r.board().scb().hfsr() & SCB_HFSR_DEBUGEVT_Msk);
}

TEST(DebugUnit, VectorCatchHaltsAtTheFaultHandler) {
    ImageRun r("debug", 2);
    Board& b = r.board();
    b.debug().attach();
    ASSERT_EQ(r.run(50'000'000).reason, StopInfo::Reason::DebugHalt);
    EXPECT_EQ(b.pc(), symbol(r, "HardFault_Handler"));
    EXPECT_EQ(b.debug().halt_cause().vector_caught, kExcHardFault);
    EXPECT_TRUE(b.scb().dfsr() & SCB_DFSR_VCATCH_Msk);
    EXPECT_TRUE(b.scb().hfsr() & SCB_HFSR_FORCED_Msk);
    EXPECT_TRUE(b.scb().cfsr() & SCB_CFSR_IMPRECISERR_Msk);
}

TEST(DebugUnit, BreakpointUnitWithHaltingDebugOffIsAHardFault) {
    ImageRun r("debug", 3);
    r.run(50'000'000);
    EXPECT_EQ(r.board().stop_info().symbol, "HardFault_Handler");
    EXPECT_TRUE(r.board().scb().hfsr() & SCB_HFSR_DEBUGEVT_Msk);
    EXPECT_EQ(r.result(2), 0u);  // finish() never ran
}

TEST(DebugUnit, ResetKeepsRamTimeAndComparatorsAndCatchesTheResetVector) {
    ImageRun r("debug", 0);
    Board& b = r.board();
    r.run(400'000);
    const uint32_t counter = r.word("g_counter");
    ASSERT_NE(counter, 0u);
    const uint64_t ns = b.now_ns();
    const uint32_t work = symbol(r, "work");
    dap_write(b, kDhcsr, kKey | DCB_DHCSR_C_DEBUGEN_Msk);
    dap_write(b, kDemcr, SCB_DEMCR_VC_CORERESET_Msk | SCB_DEMCR_TRCENA_Msk);
    ASSERT_TRUE(b.debug().set_breakpoint(work));
    (void)dap_read(b, kDhcsr);
    b.reset_system();
    ASSERT_TRUE(b.debug().halted());
    EXPECT_EQ(b.debug().halt_cause().vector_caught, kExcReset);
    EXPECT_EQ(b.pc(), b.read_u32(4) & ~1u);
    EXPECT_EQ(b.cpu_register(UC_ARM_REG_SP), b.read_u32(0));
    // xPSR as the debugger reads it: Thumb state from the vector, thread mode.
    dap_write(b, kDcrsr, 16);
    EXPECT_EQ(dap_read(b, kDcrdr), 0x01000000u);
    EXPECT_EQ(b.now_ns(), ns);
    EXPECT_EQ(r.word("g_counter"), counter);  // RAM as it was (the start-up clears it when run)
    EXPECT_TRUE(dap_read(b, kDhcsr) & DCB_DHCSR_S_RESET_ST_Msk);
    EXPECT_FALSE(dap_read(b, kDhcsr) & DCB_DHCSR_S_RESET_ST_Msk);  // sticky until read
    // The breakpoint survived the reset.
    b.debug().resume();
    ASSERT_EQ(b.run_until_ns(50'000'000).reason, StopInfo::Reason::DebugHalt);
    EXPECT_EQ(b.pc(), work);
    EXPECT_EQ(r.word("g_counter"), 0u);
    dap_write(b, kDcrsr, 16);
    EXPECT_TRUE(dap_read(b, kDcrdr) & (1u << 24)) << "T bit at a breakpoint";
    // A debugger setting the return address (an even one: bit 0 is not the
    // Thumb state) leaves the core in Thumb state.
    dap_write(b, kDcrdr, work);
    dap_write(b, kDcrsr, DCB_DCRSR_REGWNR_Msk | 15u);
    dap_write(b, kDcrsr, 16);
    EXPECT_TRUE(dap_read(b, kDcrdr) & (1u << 24)) << "T bit after writing the PC";
}

TEST(DebugUnit, CycleCounterCountsCoreCycles) {
    ImageRun r("debug", 0);
    Board& b = r.board();
    dap_write(b, kDemcr, SCB_DEMCR_TRCENA_Msk);
    dap_write(b, DWT_BASE + 4, 100u);
    dap_write(b, DWT_BASE, DWT_CTRL_CYCCNTENA_Msk);
    const uint64_t c0 = b.cycles();
    r.run(300'000);
    EXPECT_EQ(dap_read(b, DWT_BASE + 4), 100u + static_cast<uint32_t>(b.cycles() - c0));
}

TEST(DebugUnit, DebuggerLooksAtRegistersWithoutTheirReadSideEffects) {
    ImageRun r("systick", 2);
    Board& b = r.board();
    // Mode 2 polls COUNTFLAG with SysTick running: run until it is set.
    b.run_until_ns(12'000);
    uint32_t seen = 0, again = 0;
    ASSERT_EQ(b.debug_read(SysTick_BASE, &seen, 4), 4u);
    ASSERT_EQ(b.debug_read(SysTick_BASE, &again, 4), 4u);
    EXPECT_EQ(seen, again);
    const uint32_t bus = dap_read(b, SysTick_BASE);
    EXPECT_EQ(bus, seen);
    if (bus & SysTick_CTRL_COUNTFLAG_Msk) {
        EXPECT_FALSE(dap_read(b, SysTick_BASE) & SysTick_CTRL_COUNTFLAG_Msk);  // the bus read cleared it
    }
    std::vector<std::string> spi = b.spi1().registers_read_with_effects();
    EXPECT_EQ(spi, (std::vector<std::string>{"SR", "DR"}));
    // Nothing there: the read stops short.
    uint8_t buf[8] = {};
    EXPECT_EQ(b.debug_read(0x60000000u, buf, 8), 0u);
    EXPECT_EQ(b.debug_read(0x2000A000u - 4, buf, 8), 4u);  // the end of SRAM
    EXPECT_EQ(b.debug_write(0x08000000u, buf, 4), 0u);     // flash takes its programming interface only
    // gdb's reads reach what the debug port reaches: the ROM table's
    // component identification, the same words either way.
    uint32_t cidr[4] = {};
    ASSERT_EQ(b.debug_read(0xE00FFFF0u, cidr, sizeof cidr), sizeof cidr);
    EXPECT_EQ(cidr[0], dap_read(b, 0xE00FFFF0u));
    EXPECT_EQ(cidr[0], 0x0Du);
    EXPECT_EQ(cidr[1], 0x10u);  // class 1: a ROM table
}

}  // namespace
}  // namespace kx::board

namespace kx::board {
namespace {

// Where and when each halt came, over a stretch of the firmware's idle
// polling, with the board's fast paths on or off.
struct Hit {
    uint64_t ns = 0, instructions = 0;
    uint32_t pc = 0;
    bool operator==(const Hit&) const = default;
};

std::vector<Hit> hits_while_polling(bool fast_forward, bool watch) {
    test::FirmwareSetup setup;
    setup.board.fast_forward = fast_forward;
    test::FirmwareRun r(setup);
    Board& b = r.board();
    const uint32_t poll = r.symbol_address("KX_ICM20649_Get_Data") & ~1u;
    b.set_fast_forward_entry(poll);
    r.run_until(250'000'000);  // set up, polling while the FIFO fills
    if (fast_forward) {
        EXPECT_GT(b.stats().iterations_replayed, 1000u);
    } else {
        EXPECT_EQ(b.stats().iterations_replayed, 0u);
    }
    b.debug().attach();
    if (watch) {
        EXPECT_TRUE(b.debug().set_watchpoint(r.symbol_address("hspi1"), 4, WatchKind::Read));
    } else {
        EXPECT_TRUE(b.debug().set_breakpoint(poll));
    }
    std::vector<Hit> hits;
    while (hits.size() < 60) {
        if (b.run_until_ns(300'000'000).reason != StopInfo::Reason::DebugHalt) break;
        hits.push_back({b.now_ns(), b.stats().instructions, b.pc()});
        b.debug().resume();
        if (!watch) {
            // Step off the breakpoint as a debugger does.
            EXPECT_TRUE(b.debug().clear_breakpoint(poll));
            b.debug().step();
            b.run_until_ns(300'000'000);
            EXPECT_TRUE(b.debug().set_breakpoint(poll));
            b.debug().resume();
        }
    }
    return hits;
}

TEST(DebugUnitFirmware, BreakpointsAndWatchpointsInThePollHitWithFastPathsOnAsOff) {
    for (const bool watch : {false, true}) {
        const std::vector<Hit> fast = hits_while_polling(true, watch);
        const std::vector<Hit> slow = hits_while_polling(false, watch);
        EXPECT_EQ(fast.size(), 60u) << (watch ? "watchpoint" : "breakpoint");
        EXPECT_TRUE(fast == slow) << (watch ? "watchpoint" : "breakpoint");
    }
}

}  // namespace
}  // namespace kx::board


namespace kx::board {
namespace {

// What a run leaves: where it stands and what it did on the bus.
struct RunEnd {
    uint64_t position = 0, ns = 0;
    uint32_t pc = 0, sp = 0;
    std::vector<uint8_t> sram;
    size_t bytes = 0, edges = 0, exceptions = 0;
    uint64_t last_byte_ns = 0;
    bool operator==(const RunEnd&) const = default;
};

RunEnd run_end(test::FirmwareRun& r) {
    Board& b = r.board();
    RunEnd e;
    e.position = b.position();
    e.ns = b.now_ns();
    e.pc = b.pc();
    e.sp = b.cpu_register(UC_ARM_REG_SP);
    e.sram.resize(SRAM_SIZE);
    EXPECT_TRUE(b.read_memory(SRAM_BASE, e.sram.data(), e.sram.size()));
    e.bytes = r.rec.bytes.size();
    e.edges = r.rec.cs.size();
    e.exceptions = r.rec.exceptions.size();
    e.last_byte_ns = r.rec.bytes.empty() ? 0 : r.rec.bytes.back().start_ns;
    return e;
}

// Halts at instruction counts, each one further on by the next step of the
// table (the very next instruction, a few, across a tick, across a batch's
// frames), resumed each time: the run is the one without them.
TEST(DebugUnitFirmware, HaltAtAnInstructionCountIsTheRunWithoutIt) {
    constexpr uint64_t kEnd = 620'000'000;  // past the first batch
    test::FirmwareRun plain;
    plain.board().set_fast_forward_entry(plain.symbol_address("KX_ICM20649_Get_Data") & ~1u);
    plain.run_until(kEnd);
    const RunEnd expected = run_end(plain);

    test::FirmwareRun halted;
    Board& b = halted.board();
    b.set_fast_forward_entry(halted.symbol_address("KX_ICM20649_Get_Data") & ~1u);
    b.debug().attach();
    const uint64_t steps[] = {1, 1, 2, 7, 1000, 250'000, 300'000, 1, 13, 4'000'000, 5};
    size_t n = 0;
    for (int round = 0; round < 8; ++round) {
        for (const uint64_t step : steps) {
            const uint64_t target = b.position() + step;
            b.halt_at_position(target);
            b.run_until_ns(kEnd, kEnd);
            if (!b.debug().halted()) break;  // the run's end came first
            ASSERT_TRUE(b.halted_at_position());
            ASSERT_EQ(b.position(), target);
            ++n;
            b.debug().resume();
        }
    }
    b.halt_at_position(std::nullopt);
    b.run_until_ns(kEnd, kEnd);
    EXPECT_GT(n, 20u);
    EXPECT_EQ(halted.batches().size(), 1u);
    EXPECT_TRUE(run_end(halted) == expected);
}

}  // namespace
}  // namespace kx::board
