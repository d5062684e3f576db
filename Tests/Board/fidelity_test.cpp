// The board's own fidelity: each rule of the core and peripheral models,
// shown on small images built for the purpose.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <optional>
#include <utility>

#include "board_test_support.h"
#include "Core/exceptions.h"
#include "Core/scb.h"
#include "stm32f303xc.h"

namespace kx::board::test {
namespace {

// Nanoseconds in a millisecond. Run limits and now_ns() count virtual time in nanoseconds, so 10 *
// kMs lets an image run for 10,000,000 ns of board time, however long the host takes.
constexpr uint64_t kMs = 1'000'000;

// An image that completes ends by spinning in image_finished, so success is an EndlessLoop stop
// with that symbol. The reason alone proves nothing: a run stuck in HardFault_Handler stops for
// the same reason. The checks are non-fatal, so a caller goes on to compare results even after one
// fails here.
void expect_finished(const ImageRun& r, const StopInfo& s) {
    EXPECT_EQ(s.reason, StopInfo::Reason::EndlessLoop) << s.message;
    EXPECT_EQ(s.symbol, "image_finished") << s.message;
    EXPECT_TRUE(r.done());
}

// Rebuilds the sequence of marks the image logged: result 0 holds their number and the marks start
// at result 8. Four marks 0x10, 0x11, 0x20, 0x50 mean result(0) == 4 and results 8 to 11, which
// leaves 1 to 7 for single values.
std::vector<uint32_t> order(const ImageRun& r) {
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < r.result(0); ++i) v.push_back(r.result(8 + i));
    return v;
}

// ---- exception entry and return ----

TEST(Exceptions, FpFrameSurvivesAHandlerAndPendSvTailChains) {
    ImageRun r("exceptions", 0);
    const StopInfo& s = r.run(10 * kMs);
    expect_finished(r, s);
    // SysTick in and out, then PendSV straight after it, then the thread.
    EXPECT_EQ(order(r), (std::vector<uint32_t>{0x10, 0x11, 0x20, 0x50}));
    // In EXC_RETURN, bit 4 clear means the extended frame with FP registers, bit 3 set a return to
    // thread mode and bit 2 clear the main stack. 0xE9 and the 0xF9 of the basic frame differ just
    // in bit 4.
    EXPECT_EQ(r.result(1), 0xFFFFFFE9u) << "thread with FP context: extended frame, main stack";
    EXPECT_EQ(r.result(3), 0u) << "S0-S15 came back from the frame";
    // N, Z, C, V and Q are bits 31 to 27 of the status register, hence the mask of five top bits.
    EXPECT_EQ(r.result(2) & 0xF8000000u, 0xF8000000u) << "NZCVQ came back from the frame";
    bool chained = false;
    for (const ExceptionEvent& e : r.rec.exceptions) {
        // Holds the answer for the last PendSV entry, and stays false if PendSV was never entered.
        if (e.entry && e.exc == kExcPendSv) chained = e.tail_chained;
    }
    EXPECT_TRUE(chained);
}

TEST(Exceptions, SvcSeesAndChangesTheCallersR0) {
    ImageRun r("exceptions", 1);
    expect_finished(r, r.run(10 * kMs));
    // The answer has to travel through the stacked R0: exception return reloads R0 from the frame,
    // so a value left just in the handler's live register would be lost.
    EXPECT_EQ(r.result(2), 43u);
    EXPECT_EQ(r.result(1), 0xFFFFFFF9u) << "no FP context: basic frame, main stack";
    EXPECT_EQ(order(r), (std::vector<uint32_t>{0x40, 0x50}));
}

TEST(Exceptions, PrigroupDecidesWhetherAnInterruptPreemptsAHandler) {
    struct Case {
        uint32_t mode;
        std::vector<uint32_t> order;
    };
    // A lower number is more urgent, and just the group part of a priority decides preemption.
    // With bit 4 in the group, 0x40 and 0x50 differ and mark 0x30 lands inside the first handler,
    // between 0x10 and 0x11. With bit 4 moved to the subpriority, 0x50 counts as 0x40, so 0x30
    // comes after 0x11.
    for (const Case& c : {Case{2, {0x10, 0x30, 0x11, 0x50}},    // group 0x40 beats group 0x50
                          Case{3, {0x10, 0x11, 0x30, 0x50}}}) {  // both in group 0x40: it waits
        ImageRun r("exceptions", c.mode);
        expect_finished(r, r.run(10 * kMs));
        EXPECT_EQ(order(r), c.order) << "mode " << c.mode;
        // Two priority bytes, 0x50 and 0x40, in one word. The chip implements four priority bits,
        // so the low half of each byte reads as zero.
        EXPECT_EQ(r.result(3), 0x5040u) << "priority bytes keep their top four bits";
    }
}

TEST(Exceptions, PrimaskHoldsAPendingInterruptUntilCleared) {
    // PRIMASK stops an interrupt from being taken, not from becoming pending. The results
    // therefore show it not taken but pending while masked, then taken once the mask is lifted.
    // The texts beside the checks describe the failure, not the expected state.
    ImageRun r("exceptions", 4);
    expect_finished(r, r.run(10 * kMs));
    EXPECT_EQ(r.result(2), 0u) << "taken while masked";
    EXPECT_EQ(r.result(3), 1u) << "no longer pending while masked";
    EXPECT_EQ(r.result(4), 1u) << "not taken once unmasked";
}

// BASEPRI blocks priorities whose number is equal to or above its own, which are the equally or
// less urgent ones. A BASEPRI of 0 blocks nothing.
TEST(Exceptions, BasepriMasksPrioritiesAtOrBelowIt) {
    ImageRun r("exceptions", 5);
    expect_finished(r, r.run(10 * kMs));
    EXPECT_EQ(r.result(2), 0u);
    EXPECT_EQ(r.result(3), 0u);
    EXPECT_EQ(r.result(4), 1u);
}

// ---- SysTick ----

TEST(SysTickModel, WrapsEveryReloadPlusOneTicksOfItsClockSource) {
    struct Case {
        uint32_t mode;
        uint64_t cycles_per_wrap;
    };
    // Both cases take 1000 timer ticks per wrap, a reload of 999 plus one: 1000 cycles on HCLK,
    // and 1000 * 8 = 8000 cycles on HCLK / 8.
    for (const Case c : {Case{0, 1000}, Case{1, 8000}}) {  // CLKSOURCE = 1: HCLK, 0: HCLK / 8
        ImageRun r("systick", c.mode);
        expect_finished(r, r.run(50 * kMs));
        const std::vector<uint64_t> at = r.rec.entry_cycles(kExcSysTick);
        // Fatal on purpose: with fewer than two entries the loop below would compare nothing and
        // the test would pass.
        ASSERT_GE(at.size(), 6u) << "mode " << c.mode;
        // Taken at the first block boundary after each wrap: a few cycles late at most.
        for (size_t i = 1; i < at.size(); ++i) {
            // The distance between neighbouring entries is compared, so a fixed entry delay
            // cancels out. The counter keeps running while an entry waits, so lateness does not
            // add up from wrap to wrap and one small tolerance serves for each of them.
            EXPECT_NEAR(static_cast<double>(at[i] - at[i - 1]), static_cast<double>(c.cycles_per_wrap), 12.0)
                << "mode " << c.mode << " wrap " << i;
        }
    }
}

TEST(SysTickModel, CountsDownAndCountflagClearsWhenRead) {
    ImageRun r("systick", 2);
    expect_finished(r, r.run(10 * kMs));
    EXPECT_LE(r.result(1), 99u);
    // Holds as long as both samples fall within one wrap; a reload between them could make the
    // second one larger.
    EXPECT_LT(r.result(2), r.result(1)) << "counts down";
    // Result 3 counts the polls until COUNTFLAG was seen. The lower bound catches a flag that is
    // set from the start, the upper one a wait that ran into its limit.
    EXPECT_GT(r.result(3), 1u) << "COUNTFLAG is not set before the first wrap";
    EXPECT_LT(r.result(3), 100000u) << "COUNTFLAG never set";
    EXPECT_EQ(r.result(4), 0u) << "reading CTRL clears COUNTFLAG";
    // 9000 ticks make 1 ms at 9 MHz, which is HCLK / 8 with the core at 72 MHz.
    EXPECT_EQ(r.result(5) & SysTick_CALIB_TENMS_Msk, 9000u);
    EXPECT_EQ(r.result(6), 0u) << "no exception without TICKINT";
}

TEST(SysTickModel, WfiSleepsToTheNextTickWithoutExecuting) {
    ImageRun r("systick", 3);
    expect_finished(r, r.run(5000 * kMs));
    EXPECT_EQ(r.result(1), 1u);
    // One second of 8 MHz core clock passed while only the set-up ran.
    EXPECT_GE(r.board().now_ns(), 1000 * kMs);
    EXPECT_LT(r.board().now_ns(), 1001 * kMs);
    // One second at 8 MHz is 8,000,000 cycles, so fewer than 5000 instructions show that the sleep
    // moved virtual time forward without running code.
    EXPECT_LT(r.board().stats().instructions, 5000u);
    EXPECT_GE(r.board().stats().wfi_sleeps, 1u);
}

// ---- faults and rules the chip enforces ----

struct FaultCase {
    uint32_t mode;
    const char* report;    // text of the fault report
    const char* culprit;   // function the report names
    uint32_t cfsr;         // status bits the handler can read
};

TEST(Faults, EachEndsInTheHardFaultHandlerWithItsCauseReported) {
    // Each row's mode selects one faulting action in the image. The handler spins, so the run ends
    // there, while the diagnostics still name the function that caused the fault.
    const FaultCase cases[] = {
        {0, "reserved address", "probe_reserved", SCB_CFSR_PRECISERR_Msk | SCB_CFSR_BFARVALID_Msk},
        {1, "flash is written through its programming interface only", "store_to_flash",
         SCB_CFSR_PRECISERR_Msk},
        {2, "FP instruction executed while CPACR", "use_fpu", SCB_CFSR_NOCP_Msk},
        {8, "undefined instruction", "main", SCB_CFSR_UNDEFINSTR_Msk},
    };
    for (const FaultCase& c : cases) {
        ImageRun r("faults", c.mode);
        const StopInfo& s = r.run(10 * kMs);
        EXPECT_EQ(s.reason, StopInfo::Reason::EndlessLoop) << c.mode << ": " << s.message;
        EXPECT_EQ(s.symbol, "HardFault_Handler") << c.mode << ": " << s.message;
        EXPECT_EQ(s.exception, kExcHardFault) << c.mode;
        const auto faults = r.board().diagnostics().find(Category::Fault, c.report);
        // Must be fatal, because the next line indexes the first entry.
        ASSERT_EQ(faults.size(), 1u) << c.mode;
        // Compares just the beginning, since the location text may go on after the function name.
        EXPECT_EQ(faults[0].where.substr(0, std::string(c.culprit).size()), c.culprit) << c.mode;
        // Masked with the expected bits, so further status bits do not fail the test.
        EXPECT_EQ(r.board().scb().cfsr() & c.cfsr, c.cfsr) << c.mode;
        // A fault whose own handler is not enabled escalates to HardFault, which the core records
        // as FORCED.
        EXPECT_TRUE(r.board().scb().hfsr() & SCB_HFSR_FORCED_Msk) << c.mode << ": escalated";
        EXPECT_FALSE(r.done()) << c.mode;
    }
}

TEST(Faults, AnInterruptWithoutAHandlerStopsInDefaultHandler) {
    ImageRun r("faults", 9);
    const StopInfo& s = r.run(10 * kMs);
    EXPECT_EQ(s.reason, StopInfo::Reason::EndlessLoop) << s.message;
    EXPECT_EQ(s.symbol, "Default_Handler");
    EXPECT_EQ(s.exception, kExcIrq0 + 1);
}

TEST(Faults, AFaultInTheHardFaultHandlerLocksUp) {
    ImageRun r("faults", 10);
    const StopInfo& s = r.run(10 * kMs);
    EXPECT_EQ(s.reason, StopInfo::Reason::Lockup) << s.message;
    EXPECT_EQ(s.symbol, "probe_reserved");
    const auto faults = r.board().diagnostics().find(Category::Fault, "reserved address");
    ASSERT_EQ(faults.size(), 1u);
    // Identical reports share one entry with a count. Both faults come from the same function and
    // the same kind of access, so there is one entry counted twice. The second cannot escalate
    // further, as the core is already at HardFault priority, hence the lockup.
    EXPECT_EQ(faults[0].count, 2u) << "the first fault and the one in the handler";
}

TEST(Faults, ReservedReadRecordsTheAddressInBfar) {
    ImageRun r("faults", 0);
    r.run(10 * kMs);
    // 0x38 is the offset of BFAR from the start of the SCB.
    EXPECT_EQ(r.board().scb().peek(0x38), 0x60000000u);
}

TEST(Faults, FpuWithAccessGrantedRunsClean) {
    ImageRun r("faults", 3);
    expect_finished(r, r.run(10 * kMs));
    EXPECT_EQ(r.result(1), 6u);
    EXPECT_EQ(r.board().diagnostics().count(Category::Fault), 0u);
}

TEST(Faults, AnUnmodelledPeripheralStopsTheRunByName) {
    ImageRun r("faults", 4);
    const StopInfo& s = r.run(10 * kMs);
    // A limit of the board model is kept apart from a fault of the chip: the run stops at the
    // access itself, in main, instead of entering HardFault_Handler.
    EXPECT_EQ(s.reason, StopInfo::Reason::BoardLimit);
    EXPECT_NE(s.message.find("TIM2"), std::string::npos) << s.message;
    EXPECT_EQ(s.symbol, "main");
}

// The STM32F303 needs two flash wait states above 48 MHz, and zero are enough up to 24 MHz.
TEST(Faults, TooFewFlashWaitStatesForTheCoreClockStop) {
    ImageRun r("faults", 5);
    const StopInfo& s = r.run(100 * kMs);
    EXPECT_EQ(s.reason, StopInfo::Reason::ChipRule) << s.message;
    EXPECT_NE(s.message.find("72.000 MHz with 0 wait states"), std::string::npos) << s.message;
    EXPECT_EQ(r.board().diagnostics().count(Category::Timing), 1u);
}

TEST(Faults, EnoughWaitStatesRunAt72MHz) {
    ImageRun r("faults", 6);
    expect_finished(r, r.run(100 * kMs));
    EXPECT_EQ(r.board().core_hz(), 72'000'000u);
    // SWS reports the clock in use and SW requests one. Shifting SWS down to bit 0 lines it up
    // with the SW constant, whose field already starts there.
    EXPECT_EQ((r.result(1) & RCC_CFGR_SWS_Msk) >> RCC_CFGR_SWS_Pos, RCC_CFGR_SW_PLL);
    // HSE start-up (2 ms) and PLL lock (0.2 ms) passed in virtual time.
    EXPECT_GE(r.board().now_ns(), 2'200'000u);
}

TEST(Faults, AccessesThatReachNoRegisterAreReported) {
    ImageRun r("faults", 7);
    expect_finished(r, r.run(10 * kMs));
    const Diagnostics& d = r.board().diagnostics();
    // The last GPIO register, BRR, sits at 0x28, so 0x2c is the first word past the register set.
    EXPECT_EQ(d.find(Category::Nowhere, "write of 4 bytes at GPIOC+0x02c").size(), 1u);
    EXPECT_EQ(d.find(Category::Nowhere, "read of 4 bytes at GPIOC+0x02c").size(), 1u);
    EXPECT_EQ(d.find(Category::Nowhere, "IDR is read-only").size(), 1u);
    // AIRCR takes a write just when its upper halfword carries the key; otherwise PRIGROUP must
    // keep its value, as result 2 confirms.
    EXPECT_EQ(d.find(Category::Nowhere, "without the 0x05FA key").size(), 1u);
    EXPECT_EQ(r.result(1), 0u);
    EXPECT_EQ(r.result(2), 0u) << "PRIGROUP unchanged by the keyless write";
}

// ---- peripherals ----

TEST(Peripherals, AClockedOffPeripheralIgnoresWritesAndReadsZero) {
    ImageRun r("peripherals", 0);
    expect_finished(r, r.run(10 * kMs));
    EXPECT_EQ(r.result(1), 0u);
    EXPECT_EQ(r.result(2), 0u);
    // SPE is bit 6, so 0x0364 without it reads back as 0x0324.
    EXPECT_EQ(r.result(3), 0x0364u & ~SPI_CR1_SPE_Msk) << "written once clocked";
    EXPECT_EQ(r.result(4), 0x5u);
    EXPECT_EQ(r.result(5), SPI_CR2_RESET);
    EXPECT_GE(r.board().diagnostics().find(Category::ClockOff, "SPI1 write to CR1 ignored").size(), 1u);
    EXPECT_GE(r.board().diagnostics().find(Category::ClockOff, "GPIOC").size(), 1u);
}

TEST(Peripherals, SpiDataRegisterPacksFramesByAccessWidth) {
    // The device answers with the complement of what it gets, as the expected values show: 0xA5
    // brings 0x5A, and 0x34 then 0x12 bring 0xCB then 0xED, read as the halfword 0xEDCB. It is
    // declared before the run that points to it, so it is destroyed after it.
    EchoDevice dev;
    ImageRun r("peripherals", 1, {}, &dev);
    expect_finished(r, r.run(10 * kMs));
    // Byte store: one frame. Halfword store: two, low byte first.
    EXPECT_EQ(dev.seen, (std::vector<uint8_t>{0xA5, 0x34, 0x12, 0x5A}));
    EXPECT_EQ(r.result(1), 1u) << "one frame received";
    EXPECT_EQ(r.result(2), 0x5Au);
    EXPECT_EQ(r.result(3), 2u) << "two frames received";
    // FRXTH sets how much the receive FIFO must hold before RXNE rises: 16 bits when clear, 8 bits
    // when set. Two 8-bit frames reach the higher threshold, one does not.
    EXPECT_EQ(r.result(4), SPI_SR_RXNE_Msk) << "FRXTH = 0: two frames set RXNE";
    EXPECT_EQ(r.result(5), 0xEDCBu) << "halfword read: first frame low";
    EXPECT_EQ(r.result(6), 0u) << "FRXTH = 0: one frame does not set RXNE";
    EXPECT_EQ(r.result(7), SPI_SR_RXNE_Msk);
    EXPECT_EQ(r.result(8), 0xA5u);
    ASSERT_EQ(r.rec.timing.size(), 4u);
    EXPECT_EQ(r.rec.timing[0].bit_rate_hz, 8'000'000u / 32);
    // Each frame takes its eight bit times.
    EXPECT_EQ(r.rec.bytes[2].start_ns - r.rec.bytes[1].start_ns, 8 * 4000u);
}

// Under software slave management SSI stands in for the NSS pin. A master that sees it low takes
// it that another master holds the bus, and the hardware switches the SPI off and back to slave.
TEST(Peripherals, MasterWithSsiLowTakesAModeFault) {
    ImageRun r("peripherals", 2);
    expect_finished(r, r.run(10 * kMs));
    EXPECT_EQ(r.result(1) & (SPI_CR1_SPE_Msk | SPI_CR1_MSTR_Msk), 0u) << "SPE and MSTR cleared";
    EXPECT_TRUE(r.result(2) & SPI_SR_MODF_Msk);
    EXPECT_EQ(r.result(3) & (SPI_CR1_SPE_Msk | SPI_CR1_MSTR_Msk), SPI_CR1_SPE_Msk | SPI_CR1_MSTR_Msk);
    EXPECT_FALSE(r.result(4) & SPI_SR_MODF_Msk) << "cleared by reading SR, then writing CR1";
    EXPECT_EQ(r.board().diagnostics().find(Category::BusRule, "mode fault").size(), 1u);
}

TEST(Peripherals, GpioResetValuesAndSetWinsOverReset) {
    ImageRun r("peripherals", 3);
    expect_finished(r, r.run(10 * kMs));
    // Ports A and B do not reset to all zeroes, because the debug pins on them start in their
    // alternate function.
    EXPECT_EQ(r.result(1), GPIOA_MODER_RESET);
    EXPECT_EQ(r.result(2), GPIOB_MODER_RESET);
    EXPECT_EQ(r.result(3), GPIOA_PUPDR_RESET);
    EXPECT_EQ(r.result(4), GPIOB_OSPEEDR_RESET);
    EXPECT_EQ(r.result(5), 1u << 6);
    EXPECT_EQ(r.result(6), 0xF0u);
}

TEST(Peripherals, ThePlatformKeepsThePllInputDivider) {
    struct Case {
        uint32_t prediv;  // HSEPredivValue: divide by prediv + 1
        uint32_t hz;
    };
    for (const Case c : {Case{0, 72'000'000u}, Case{1, 36'000'000u}}) {
        ImageRun r("platform_clock", c.prediv);
        expect_finished(r, r.run(100 * kMs));
        EXPECT_EQ(r.result(1), 0u) << c.prediv << ": HAL_RCC_OscConfig";
        EXPECT_EQ(r.result(2), 0u) << c.prediv << ": HAL_RCC_ClockConfig";
        EXPECT_EQ(r.result(4) & RCC_CFGR2_PREDIV_Msk, c.prediv) << c.prediv;
        EXPECT_EQ(r.board().core_hz(), c.hz) << c.prediv;
        EXPECT_EQ(r.result(3), c.hz) << c.prediv << ": what the platform says";
    }
}

TEST(Peripherals, OscillatorsBecomeReadyAfterTheirStartUpTimes) {
    ImageRun r("peripherals", 4);
    expect_finished(r, r.run(100 * kMs));
    EXPECT_EQ(r.result(1), 0u) << "HSE off at reset";
    EXPECT_EQ(r.result(2), 0u) << "HSERDY right after HSEON";
    // At 8 MHz: 2 ms of crystal start-up is 16000 cycles, 0.2 ms of PLL lock 1600.
    EXPECT_NEAR(static_cast<double>(r.result(3)), 16000.0, 100.0);
    EXPECT_NEAR(static_cast<double>(r.result(4)), 1600.0, 100.0);
    EXPECT_EQ(r.result(6), 0u);
}

TEST(Peripherals, ACrystalThatNeverStartsNeverSetsHserdy) {
    BoardOptions o;
    o.hse_never_ready = true;
    // The same program as in the test before. Its waits are bounded, so it still reaches its end
    // without a crystal, just after more virtual time, hence the longer limit.
    ImageRun r("peripherals", 4, o);
    expect_finished(r, r.run(1000 * kMs));
    EXPECT_GE(r.result(5), 400000u) << "both waits ran out";
}

// ---- power-on: RAM, oscillator, the sensor's start-up ----

TEST(PowerOn, RamHoldsItsPowerOnPatternUntilWritten) {
    // Each call builds a fresh board with the given fill, runs the same program and returns the
    // two unwritten words, one per RAM. They are handed back as a pair because the board is gone
    // once the call returns.
    auto run = [](std::optional<uint64_t> seed) {
        BoardOptions o;
        o.ram_fill_seed = seed;
        ImageRun r("mistakes", 0, o);
        expect_finished(r, r.run(10 * kMs));
        EXPECT_EQ(r.result(3), 0u) << "the start-up zeroes .bss whatever RAM held";
        return std::pair{r.result(1), r.result(2)};
    };
    const auto by_default = run(BoardOptions::kDefaultRamFillSeed);
    EXPECT_NE(by_default.first, 0u) << "an uninitialised variable in SRAM";
    EXPECT_NE(by_default.second, 0u) << "CCM SRAM";
    EXPECT_NE(by_default.first, by_default.second);
    EXPECT_EQ(run(BoardOptions::kDefaultRamFillSeed), by_default) << "the same seed, the same garbage";
    // Pairs differ as soon as one word does, so this asks for a change in at least one of the
    // RAMs.
    EXPECT_NE(run(7), by_default);
    EXPECT_EQ(run(std::nullopt), (std::pair<uint32_t, uint32_t>{0, 0})) << "zero fill";
}

// Bypass mode expects a ready-made clock on the input pin and does not drive a crystal, so HSERDY
// stays clear and the program's poll limit of 100000 ends the wait.
TEST(PowerOn, HseInBypassWithACrystalOnThePinsNeverBecomesReady) {
    ImageRun r("mistakes", 20);
    expect_finished(r, r.run(1000 * kMs));
    EXPECT_EQ(r.result(1), 0u);
    EXPECT_EQ(r.result(2), 100000u) << "the wait ran out";
    EXPECT_EQ(r.board().diagnostics().find(Category::Fidelity, "bypass").size(), 1u);
}

TEST(PowerOn, TheSensorFloatsUntilItsStartUpTimeThenAnswers) {
    kx::sim::Icm20649 sensor;
    ImageRun r("mistakes", 21, {}, &sensor);
    expect_finished(r, r.run(100 * kMs));
    EXPECT_EQ(r.result(1), sensor.params().miso_undriven) << "read at once after power-on";
    EXPECT_EQ(r.result(2), 0xE1u) << "read 20 ms later";
    // Exactly one frame came too early: the first read. The later one must not count.
    EXPECT_EQ(sensor.counters().frames_before_startup, 1u);
}

// ---- the sensor's SPI: modes, bit order, clock ----

TEST(SensorSpi, OnlyModes0And3AtUpTo7MHzGiveTheSensorsAnswers) {
    struct Case {
        uint32_t mode;
        const char* what;
        uint32_t identity;           // WHO_AM_I as read
        uint32_t read_back;          // INT_PIN_CFG after writing 0x22
        // Inclusive bounds; 64/64 and 0/0 demand an exact result. Taking bit errors as
        // independent, one wrong bit in seven leaves a byte intact with (6/7)^8, about 0.29, or
        // some 19 of 64 reads. With half the bits wrong it is 1/256, far less than one read. Hence
        // the wide 4 to 40 and the narrow 0 to 2.
        uint32_t right_low, right_high;  // of 64 identity reads
        bool clean;                  // no bus rule broken
    };
    // An answer that is one bit late reads as its value shifted right: in mode 2, 0xE1 becomes
    // 0x70 and 0x22 becomes 0x11.
    const Case cases[] = {
        {1, "mode 0", 0xE1, 0x22, 64, 64, true},
        {2, "mode 3", 0xE1, 0x22, 64, 64, true},
        // The sensor gets 0x80 as 0x40 (a write): MISO carries its write-frame 0x00.
        {3, "mode 1", 0x00, 0x00, 0, 0, false},
        // The sensor gets every byte right; its answers arrive a bit late.
        {4, "mode 2", 0x70, 0x11, 0, 0, false},
        // 0x80 arrives as 0x01, a write to an address bank 0 does not define.
        {5, "LSB first", 0x00, 0x00, 0, 0, false},
        {6, "PLL from HSI, 4 MHz", 0xE1, 0x22, 64, 64, true},
        {7, "31.25 kHz", 0xE1, 0x22, 64, 64, true},
        // Above 7 MHz: bits read wrong, one in seven at 8 MHz, every other at 16.
        {8, "8 MHz", 0, 0, 4, 40, false},
        {9, "16 MHz", 0, 0, 0, 2, false},
    };
    for (const Case& c : cases) {
        kx::sim::Icm20649Params p;
        p.register_startup_ns = 0;  // powered long before: this is about the bus
        kx::sim::Icm20649 sensor(p);
        ImageRun r("mistakes", c.mode, {}, &sensor);
        expect_finished(r, r.run(300 * kMs));
        // Above 7 MHz a single read comes out by chance, so the zeroes in those two rows are
        // fillers and are not compared. The other rows have bounds of 64 or 0 and give fixed
        // values.
        if (c.right_high == 64 || c.right_high == 0) {
            EXPECT_EQ(r.result(1), c.identity) << c.what;
            EXPECT_EQ(r.result(2), c.read_back) << c.what;
        }
        EXPECT_GE(r.result(3), c.right_low) << c.what;
        EXPECT_LE(r.result(3), c.right_high) << c.what;
        EXPECT_EQ(sensor.violations().empty(), c.clean) << c.what;
        // Two independent witnesses must agree with the row: the sensor's list of broken rules
        // above, and the wire's count of bytes it changed here.
        EXPECT_EQ(r.board().spi_wire().bytes_altered() == 0, c.clean) << c.what;
        // The frames show what SPI1 sent: the firmware's own bytes.
        ASSERT_GE(r.rec.bytes.size(), 2u) << c.what;
        EXPECT_EQ(r.rec.bytes[0].mosi, 0x80) << c.what;
        // The answer is recorded as SPI1 received it, so it equals what the program read, 0x70 in
        // mode 2, and not the 0xE1 the sensor holds.
        EXPECT_EQ(r.rec.bytes[1].miso, r.result(1)) << c.what;
    }
}

// A poll whose every call moves a counter, in SRAM or in CCM SRAM, which
// stores reach on the emulator's counted path: no call repeats the one before
// in full, so none may be replayed, and PA0 changes exactly as when every
// call runs.
TEST(FastForward, ACounterThatMovesEveryCallKeepsEveryCallRunning) {
    for (const uint32_t mode : {0u, 1u}) {
        // Runs the image once with fast-forward on or off and returns PA0's changes with their
        // times, so the comparison below covers when the pin moved as well as how.
        const auto pa0 = [&](bool fast_forward) {
            BoardOptions o;
            o.fast_forward = fast_forward;
            ImageRun r("polls", mode, o);
            // Fast-forward needs the address of the function whose calls it may replay, set before
            // the run starts. The image must therefore keep a function named poll.
            r.board().set_fast_forward_entry(r.image().find("poll")->address);
            r.run(2 * kMs);
            EXPECT_EQ(r.board().stats().iterations_replayed, 0u) << "mode " << mode;
            std::vector<std::pair<uint64_t, bool>> levels;
            for (const PinEvent& p : r.rec.pins) {
                if (p.port == 'A' && p.pin == 0) levels.emplace_back(p.t_ns, p.level);
            }
            return levels;
        };
        const auto fast = pa0(true);
        const auto slow = pa0(false);
        // Without this, two empty lists would compare equal and the test would prove nothing.
        EXPECT_GT(slow.size(), 10u) << "mode " << mode;
        EXPECT_EQ(fast, slow) << "mode " << mode;
    }
}

// The same poll with its counter standing still is replayed.
TEST(FastForward, APollThatChangesNothingIsReplayed) {
    // No options are passed, so this also relies on fast-forward being on by default.
    ImageRun r("polls", 2);
    r.board().set_fast_forward_entry(r.image().find("poll")->address);
    r.run(2 * kMs);
    EXPECT_GT(r.board().stats().iterations_replayed, 100u);
}

// A tick changes RAM that a poll may or may not read. One that never reads
// the count replays again from the call after the one the tick lands in;
// one that reads it runs every call that may see a new count (its PA0 pulses
// on odd ticks, exactly as when every call runs), and still replays between
// ticks.
TEST(FastForward, ATickReplaysAgainAtOnceUnlessThePollReadsTheCount) {
    for (const uint32_t mode : {3u, 4u}) {
        struct Seen {
            std::vector<std::pair<uint64_t, bool>> pa0;
            BoardStats stats;
        };
        const auto run = [&](bool fast_forward) {
            BoardOptions o;
            o.fast_forward = fast_forward;
            ImageRun r("polls", mode, o);
            r.board().set_fast_forward_entry(r.image().find("poll")->address);
            r.run(20 * kMs);
            Seen seen{{}, r.board().stats()};
            for (const PinEvent& p : r.rec.pins) {
                if (p.port == 'A' && p.pin == 0) seen.pa0.emplace_back(p.t_ns, p.level);
            }
            return seen;
        };
        const Seen fast = run(true);
        const Seen slow = run(false);
        EXPECT_EQ(fast.pa0, slow.pa0) << "mode " << mode;
        EXPECT_EQ(fast.stats.exceptions_taken, slow.stats.exceptions_taken) << "mode " << mode;
        const uint64_t ticks = slow.stats.exceptions_taken;
        EXPECT_GE(ticks, 39u) << "mode " << mode;
        EXPECT_GT(fast.stats.iterations_replayed, 40 * ticks) << "mode " << mode;
        if (mode == 3) {
            // One call for each tick, the one it lands in, and a few to learn from.
            EXPECT_LT(fast.stats.polls_run, ticks + ticks / 4);
        } else {
            EXPECT_GT(slow.pa0.size(), 2 * (ticks / 2 - 2)) << "PA0 pulses on odd ticks";
            EXPECT_GE(fast.stats.polls_run, 2 * ticks);
        }
    }
}

// A call replayed after a tick leaves in RAM what it writes: the next tick
// finds the mark the poll writes (and never reads) where the tick before
// left its own.
TEST(FastForward, ACallReplayedAfterATickLeavesItsWrites) {
    const auto marks = [](bool fast_forward) {
        BoardOptions o;
        o.fast_forward = fast_forward;
        ImageRun r("polls", 5, o);
        r.board().set_fast_forward_entry(r.image().find("poll")->address);
        r.run(20 * kMs);
        if (fast_forward) {
            EXPECT_LT(r.board().stats().polls_run, r.board().stats().exceptions_taken * 5 / 4);
        }
        return std::pair{r.result(0), r.result(1)};
    };
    const auto slow = marks(false);
    EXPECT_GE(slow.first, 39u);
    EXPECT_EQ(slow.second, 0u);
    EXPECT_EQ(marks(true), slow);
}

}  // namespace
}  // namespace kx::board::test
