// The RCC alone: clock gates, oscillator start-up in virtual time, the switch
// to the PLL and what it tells the board, the board's faults, and the reset
// lines, against a fake board.
#include <gtest/gtest.h>

#include <algorithm>

#include "Stm32f303/rcc.h"
#include "stm32f303xc.h"
#include "tests/fake_board_services.h"

namespace kx::board::test {
namespace {

// Byte offsets from the RCC's base. The reset registers place a peripheral at the same bit as its
// enable register does, so the tests below write the AHBENR and APB2ENR masks to kAhbrstr and
// kApb2rstr as well.
constexpr uint32_t kCr = 0x00, kCfgr = 0x04, kAhbenr = 0x14, kApb2enr = 0x18, kAhbrstr = 0x28,
                   kApb2rstr = 0x0C;
constexpr uint64_t kMs = 1'000'000;

struct GateCase {
    ClockGate gate;
    uint32_t offset, bit;
};

TEST(RccModelAlone, EachGateFollowsItsEnableBit) {
    const GateCase cases[] = {
        {ClockGate::GpioA, kAhbenr, RCC_AHBENR_GPIOAEN_Msk}, {ClockGate::GpioB, kAhbenr, RCC_AHBENR_GPIOBEN_Msk},
        {ClockGate::GpioC, kAhbenr, RCC_AHBENR_GPIOCEN_Msk}, {ClockGate::GpioD, kAhbenr, RCC_AHBENR_GPIODEN_Msk},
        {ClockGate::GpioE, kAhbenr, RCC_AHBENR_GPIOEEN_Msk}, {ClockGate::GpioF, kAhbenr, RCC_AHBENR_GPIOFEN_Msk},
        {ClockGate::Spi1, kApb2enr, RCC_APB2ENR_SPI1EN_Msk},
    };
    for (const GateCase& c : cases) {
        // A fresh board and model for each case leave exactly one listed gate enabled, so the
        // inner loop also catches a bit that opens a second gate.
        FakeBoardServices board;
        RccModel rcc(board, {});
        EXPECT_FALSE(rcc.clock_on(c.gate)) << "on at reset: " << static_cast<int>(c.gate);
        // Or-ing into the value read keeps the enable bits that are already set at reset.
        board.write(rcc, c.offset, board.read(rcc, c.offset) | c.bit);
        for (const GateCase& other : cases) {
            EXPECT_EQ(rcc.clock_on(other.gate), other.gate == c.gate)
                << static_cast<int>(other.gate) << " after enabling " << static_cast<int>(c.gate);
        }
    }
}

TEST(RccModelAlone, TheSpi1ClockFaultIgnoresItsEnableBit) {
    FakeBoardServices board;
    RccModel rcc(board, {.spi1_clock_ignored = true});
    // SYSCFGEN goes out in the same write to show that the register still takes other bits: only
    // SPI1EN is dropped, and it reads back as 0.
    board.write(rcc, kApb2enr, RCC_APB2ENR_SPI1EN_Msk | RCC_APB2ENR_SYSCFGEN_Msk);
    EXPECT_FALSE(rcc.clock_on(ClockGate::Spi1));
    EXPECT_EQ(board.read(rcc, kApb2enr), RCC_APB2ENR_SYSCFGEN_Msk);
}

struct StartCase {
    const char* what;
    RccModel::Config config;
    bool bypass;
    uint64_t ready_after_ns;  // 0: never
};

TEST(RccModelAlone, TheCrystalIsReadyAfterItsStartUpTime) {
    const StartCase cases[] = {
        {"crystal", {.hse_startup_ns = 2 * kMs}, false, 2 * kMs},
        {"slow crystal", {.hse_startup_ns = 5 * kMs}, false, 5 * kMs},
        // Bypass wants a clock on OSC_IN; the board has a crystal there and
        // nothing drives the pin.
        {"bypass with a crystal", {.hse_startup_ns = 2 * kMs}, true, 0},
        {"crystal that never starts", {.hse_startup_ns = 2 * kMs, .hse_never_ready = true}, false, 0},
        // An oscillator's clock on OSC_IN: taken in bypass after 6 of its
        // cycles (750 ns at 8 MHz), not by the crystal oscillator.
        {"bypass with an external clock", {.hse_external_clock = true, .hse_startup_ns = 2 * kMs}, true, 750},
        {"external clock without bypass", {.hse_external_clock = true, .hse_startup_ns = 2 * kMs}, false, 0},
    };
    for (const StartCase& c : cases) {
        FakeBoardServices board;
        RccModel rcc(board, c.config);
        // The oscillator is switched on at a time other than zero, so a start-up counted from the
        // board's start instead of from the HSEON write would show as ready too early.
        board.run_ns(kMs);
        const uint32_t on = RCC_CR_HSION_Msk | RCC_CR_HSEON_Msk | (c.bypass ? RCC_CR_HSEBYP_Msk : 0u);
        // The hardware accepts HSEBYP only while the HSE is off, so bypass is set in a write of
        // its own before HSEON.
        if (c.bypass) board.write(rcc, kCr, RCC_CR_HSION_Msk | RCC_CR_HSEBYP_Msk);
        board.write(rcc, kCr, on);
        const uint64_t t_on = board.now_ns();
        if (c.ready_after_ns > 1) {
            // The early check comes 1000 ns before the due time, or at half of it when that is
            // shorter: at 1,999,000 ns for a 2 ms start-up, at 375 ns for the 750 ns bypass case.
            const uint64_t margin = std::min<uint64_t>(1000, c.ready_after_ns / 2);
            board.run_ns(c.ready_after_ns - margin - (board.now_ns() - t_on));
            EXPECT_FALSE(board.read(rcc, kCr) & RCC_CR_HSERDY_Msk) << c.what << ": ready early";
        }
        // This runs on top of the early stretch, so a 2 ms crystal is read about 4 ms after HSEON.
        // The cases that never start get 100 ms, fifty times their configured start-up.
        board.run_ns(c.ready_after_ns ? c.ready_after_ns + 1000 : 100 * kMs);
        EXPECT_EQ((board.read(rcc, kCr) & RCC_CR_HSERDY_Msk) != 0, c.ready_after_ns != 0) << c.what;
    }
}

TEST(RccModelAlone, SwitchesToThePllWhenItLocksAndTellsTheBoardTheNewCoreClock) {
    FakeBoardServices board;
    RccModel rcc(board, {.hse_hz = 8'000'000, .hse_startup_ns = 2 * kMs, .pll_lock_ns = 200'000});
    EXPECT_EQ(rcc.hclk_hz(), 8'000'000u);
    board.write(rcc, kCr, RCC_CR_HSION_Msk | RCC_CR_HSEON_Msk);
    // Longer than the 2 ms start-up, so the HSE is ready before the PLL is set to run from it.
    board.run_ns(3 * kMs);
    // HSE x9 on the PLL, APB1 at HCLK/2, APB2 at HCLK.
    board.write(rcc, kCfgr, RCC_CFGR_PLLSRC_Msk | (7u << RCC_CFGR_PLLMUL_Pos) | (4u << RCC_CFGR_PPRE1_Pos));
    // PLLON comes after the source and multiplier, which the hardware lets change only while the
    // PLL is off.
    board.write(rcc, kCr, RCC_CR_HSION_Msk | RCC_CR_HSEON_Msk | RCC_CR_PLLON_Msk);
    const uint64_t lock_at = board.now_ns() + 200'000;
    const uint64_t events_before = board.next_event_changes;
    // The switch is requested while the PLL is still locking. It has to stay pending, with SWS
    // still showing HSI and no new core clock reported.
    board.write(rcc, kCfgr, board.read(rcc, kCfgr) | RCC_CFGR_SW_PLL);
    EXPECT_GT(board.next_event_changes, events_before) << "the pending switch is an event the board must know of";
    EXPECT_TRUE(board.core_clocks.empty()) << "switched before the PLL locked";
    EXPECT_EQ((board.read(rcc, kCfgr) & RCC_CFGR_SWS_Msk) >> RCC_CFGR_SWS_Pos, RCC_CFGR_SW_HSI);
    // The switch completes at the lock, when the board calls on_time.
    const uint64_t due = rcc.next_event_ns();
    EXPECT_GE(due, lock_at - 2);
    EXPECT_LE(due, lock_at + 2);
    board.run_ns(due - board.now_ns());
    // The test plays the board's part here: it moves the time to the due event, then calls on_time
    // itself.
    rcc.on_time(board.now_ns());
    // Fatal on failure, because the next line indexes the first element.
    ASSERT_EQ(board.core_clocks.size(), 1u);
    // Multiplier code 7 means x9, so 8 MHz gives 72 MHz; PPRE1 code 4 halves that to 36 MHz for
    // APB1.
    EXPECT_EQ(board.core_clocks[0], 72'000'000u);
    EXPECT_EQ(rcc.hclk_hz(), 72'000'000u);
    EXPECT_EQ(rcc.pclk1_hz(), 36'000'000u);
    EXPECT_EQ(rcc.pclk2_hz(), 72'000'000u);
    EXPECT_EQ(rcc.next_event_ns(), VirtualClock::kNever);
    EXPECT_EQ((board.read(rcc, kCfgr) & RCC_CFGR_SWS_Msk) >> RCC_CFGR_SWS_Pos, RCC_CFGR_SW_PLL);
    // The PLL in use cannot be switched off.
    board.write(rcc, kCr, RCC_CR_HSION_Msk | RCC_CR_HSEON_Msk);
    EXPECT_TRUE(board.read(rcc, kCr) & RCC_CR_PLLON_Msk);
    // The count covers the whole test, so the refused PLLON write is the only access reported in
    // this category.
    EXPECT_EQ(board.reports_of(Category::Nowhere), 1u);
}

TEST(RccModelAlone, PllxtpreIsPredivBitZero) {
    constexpr uint32_t kCfgr2 = 0x2C;
    FakeBoardServices board;
    RccModel rcc(board, {});
    // 3 is binary 11. Clearing PLLXTPRE must take away bit 0 alone and leave 2, and setting it
    // must bring back 3, so the upper PREDIV bits survive writes made through CFGR.
    board.write(rcc, kCfgr2, 3u);
    EXPECT_TRUE(board.read(rcc, kCfgr) & RCC_CFGR_PLLXTPRE_Msk) << "PREDIV odd: PLLXTPRE reads 1";
    board.write(rcc, kCfgr, board.read(rcc, kCfgr) & ~RCC_CFGR_PLLXTPRE_Msk);
    EXPECT_EQ(board.read(rcc, kCfgr2) & RCC_CFGR2_PREDIV_Msk, 2u) << "clearing PLLXTPRE clears PREDIV[0]";
    board.write(rcc, kCfgr, board.read(rcc, kCfgr) | RCC_CFGR_PLLXTPRE_Msk);
    EXPECT_EQ(board.read(rcc, kCfgr2) & RCC_CFGR2_PREDIV_Msk, 3u);
    EXPECT_EQ(board.reports_of(Category::Nowhere), 0u);
}

// A peripheral with one register, to see a reset line act.
class OneRegister final : public Peripheral {
public:
    explicit OneRegister(BoardServices& b) : Peripheral(b, "ONE", 0x40000000u, 0x10) {
        // The reset value 0x11 differs from the 0x99 and 0x77 written below, so a peek tells
        // whether a reset took place.
        define({.offset = 0, .name = "R", .reset = 0x11, .writable = 0xFF});
    }
};

TEST(RccModelAlone, AResetBitResetsThePeripheralWiredToItOnItsRisingEdge) {
    FakeBoardServices board;
    RccModel rcc(board, {});
    OneRegister port_b(board), spi(board);
    rcc.wire_reset(ClockGate::GpioB, port_b);
    rcc.wire_reset(ClockGate::Spi1, spi);
    board.write(port_b, 0, 0x99);
    board.write(spi, 0, 0x77);
    board.write(rcc, kAhbrstr, RCC_AHBENR_GPIOAEN_Msk);  // another port's bit
    EXPECT_EQ(port_b.peek(0), 0x99u);
    board.write(rcc, kAhbrstr, RCC_AHBENR_GPIOBEN_Msk);
    EXPECT_EQ(port_b.peek(0), 0x11u);
    EXPECT_EQ(spi.peek(0), 0x77u) << "SPI1 sits on APB2";
    // GPIOBEN stays set in this write, so port B sees no new edge while SPI1's bit position is
    // tried on the AHB register.
    board.write(rcc, kAhbrstr, RCC_APB2ENR_SPI1EN_Msk | RCC_AHBENR_GPIOBEN_Msk);  // SPI1's bit, on the wrong bus
    EXPECT_EQ(spi.peek(0), 0x77u);
    // Port B's reset bit is still set, yet the write lands: the line acts when it rises and does
    // not hold the register at its reset value.
    board.write(port_b, 0, 0x99);
    board.write(rcc, kAhbrstr, RCC_AHBENR_GPIOBEN_Msk);  // held, not raised again
    EXPECT_EQ(port_b.peek(0), 0x99u);
    // The same mask that did nothing in AHBRSTR now raises SPI1's own line, and the register falls
    // from 0x77 to 0x11.
    board.write(rcc, kApb2rstr, RCC_APB2ENR_SPI1EN_Msk);
    EXPECT_EQ(spi.peek(0), 0x11u);
}

}  // namespace
}  // namespace kx::board::test
