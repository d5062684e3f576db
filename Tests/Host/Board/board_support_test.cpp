// Board support and application start-up on the simulated board: the clock
// tree, pins and SPI1 as main() sets them up before the sensor is touched,
// the order of that set-up, and the stops in Error_Handler.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "kx_host.h"
#include "main.h"
#include "stm32f3xx_it.h"

namespace {

using kx::host::Board;
using kx::host::Call;
using kx::host::ClockStep;
using kx::host::Event;

// One millisecond in nanoseconds, the unit of the board's virtual time.
constexpr uint64_t kMs = 1'000'000;

// Runs main() until its first blocking call (the driver's first wait or
// transfer) plus `extra_ns` of virtual time.
void run_main_for(uint64_t extra_ns) {
    Board& board = Board::instance();
    // main() has no normal way out in these tests, so the time budget ends it with an exception.
    // With 0 it stops at the first blocking call, when set-up is complete but no byte has moved.
    // The expectation names the exception type, so a stop in Error_Handler fails here.
    board.stop_at(extra_ns);
    EXPECT_THROW(kx_firmware_main(), kx::host::TimeBudgetExhausted);
}

// Runs main() expecting it to stop in Error_Handler during set-up. Set-up
// makes no blocking call, so reaching one means the firmware carried on: the
// budget stops it there and the expectation fails instead of running for ever.
void expect_stops_in_error_handler() {
    Board::instance().stop_at(0);
    EXPECT_THROW(kx_firmware_main(), kx::host::ErrorHandlerReached);
    // The exception shows that the handler was reached; these two show that it masked the
    // interrupts, once, and left them masked.
    EXPECT_EQ(Board::instance().count_of(Call::DisableIrq), 1u);
    EXPECT_TRUE(Board::instance().irq_disabled());
}

// Returns the one event of a call that should happen exactly once. Any other number records a
// failure, yet the test goes on: with several events it gets the first, with none an empty Event,
// because front() on an empty vector is undefined.
Event single(Call call) {
    const std::vector<Event> found = Board::instance().events_of(call);
    EXPECT_EQ(found.size(), 1u) << kx::host::to_string(call);
    return found.empty() ? Event{} : found.front();
}

// Name, actual and expected value of one structure member, so that a mismatch names the member and
// not just two numbers.
struct Field {
    const char* name;
    uint32_t actual;
    uint32_t expected;
};
// The expectations are not fatal, so one run lists every member that differs.
void expect_fields(const std::vector<Field>& fields) {
    for (const Field& f : fields) {
        EXPECT_EQ(f.actual, f.expected) << f.name;
    }
}

// Finds the letter by comparing addresses: GPIOC is at index 2, and 'A' + 2 gives "C". A pointer
// that matches none of the six, null included, gives "?".
std::string port_name(const GPIO_TypeDef* port) {
    const GPIO_TypeDef* ports[] = {GPIOA, GPIOB, GPIOC, GPIOD, GPIOE, GPIOF};
    for (int i = 0; i < 6; ++i) {
        if (ports[i] == port) {
            return std::string(1, static_cast<char>('A' + i));
        }
    }
    return "?";
}

// Turns an event into the text that the set-up order is compared in. Clock and pin events carry
// their mask, since the call name alone would not tell one port from another; other calls are
// reduced to their name.
std::string describe(const Event& e) {
    char text[64];
    switch (e.call) {
        case Call::ClockEnable: {
            // The register is recognised by its address; one outside these three shows as "?" and
            // so cannot match an expected line.
            const char* reg = e.clock_register == &RCC->AHBENR    ? "AHBENR"
                              : e.clock_register == &RCC->APB1ENR ? "APB1ENR"
                              : e.clock_register == &RCC->APB2ENR ? "APB2ENR"
                                                                  : "?";
            std::snprintf(text, sizeof text, "clock %s 0x%08x", reg, e.clock_mask);
            return text;
        }
        case Call::GpioInit:
            // PC13 gives "pins C 0x2000"; PA3 and PA8 set in one call give "pins A 0x0108".
            std::snprintf(text, sizeof text, "pins %s 0x%04x", port_name(e.port).c_str(), e.gpio.Pin);
            return text;
        default:
            return kx::host::to_string(e.call);
    }
}

// Selects what counts as set-up in the order test. Pin writes and bus transfers are left out and
// have position checks of their own there; a new kind of set-up call must be added here, or the
// test will not notice it.
bool is_setup_call(Call call) {
    switch (call) {
        case Call::HalInit:
        case Call::ClockEnable:
        case Call::RccOscConfig:
        case Call::RccClockConfig:
        case Call::RccPeriphClkConfig:
        case Call::GpioInit:
        case Call::SpiInit:
            return true;
        default:
            return false;
    }
}

// Builds the expected text for one clock bit: bit("AHBENR", 19) gives "clock AHBENR 0x00080000".
// The format must stay the same as in describe(), because the two strings are compared directly.
std::string bit(const char* reg, unsigned n) {
    char text[48];
    std::snprintf(text, sizeof text, "clock %s 0x%08x", reg, 1u << n);
    return text;
}

class BoardSupport : public ::testing::Test {
protected:
    // The board is one instance shared by all tests in the program, so events, registers and
    // faults of an earlier test must be cleared first.
    void SetUp() override { board.reset(); }
    Board& board = Board::instance();
};

TEST_F(BoardSupport, ClockStructuresCarryEveryFieldAsListed) {
    run_main_for(0);
    const RCC_OscInitTypeDef osc = single(Call::RccOscConfig).osc;
    // Members that main() does not use are listed as well, with 0: a structure passed on without
    // being cleared would carry leftover stack contents in them.
    expect_fields({{"OscillatorType", osc.OscillatorType, 0x1},
                   {"HSEState", osc.HSEState, 0x00010000},
                   {"HSEPredivValue", osc.HSEPredivValue, 0},
                   {"LSEState", osc.LSEState, 0},
                   {"HSIState", osc.HSIState, 1},
                   {"HSICalibrationValue", osc.HSICalibrationValue, 0},
                   {"LSIState", osc.LSIState, 0},
                   {"PLL.PLLState", osc.PLL.PLLState, 2},
                   {"PLL.PLLSource", osc.PLL.PLLSource, 0x00010000},
                   {"PLL.PLLMUL", osc.PLL.PLLMUL, 0x001C0000}});

    // The flash latency is a separate argument of HAL_RCC_ClockConfig, not a member of the
    // structure, so it is read from the event itself.
    const Event clock = single(Call::RccClockConfig);
    expect_fields({{"ClockType", clock.clk.ClockType, 0xF},
                   {"SYSCLKSource", clock.clk.SYSCLKSource, 2},
                   {"AHBCLKDivider", clock.clk.AHBCLKDivider, 0},
                   {"APB1CLKDivider", clock.clk.APB1CLKDivider, 0x400},
                   {"APB2CLKDivider", clock.clk.APB2CLKDivider, 0},
                   {"flash latency", clock.flash_latency, 2}});

    const RCC_PeriphCLKInitTypeDef p = single(Call::RccPeriphClkConfig).periph;
    // Only I2C1 has a non-zero source here; the zeros for the other peripherals show that nothing
    // else was filled in by accident.
    expect_fields({{"PeriphClockSelection", p.PeriphClockSelection, 0x20},
                   {"RTCClockSelection", p.RTCClockSelection, 0},
                   {"Usart1ClockSelection", p.Usart1ClockSelection, 0},
                   {"Usart2ClockSelection", p.Usart2ClockSelection, 0},
                   {"Usart3ClockSelection", p.Usart3ClockSelection, 0},
                   {"Uart4ClockSelection", p.Uart4ClockSelection, 0},
                   {"Uart5ClockSelection", p.Uart5ClockSelection, 0},
                   {"I2c1ClockSelection", p.I2c1ClockSelection, 0x10},
                   {"I2c2ClockSelection", p.I2c2ClockSelection, 0},
                   {"Adc12ClockSelection", p.Adc12ClockSelection, 0},
                   {"Adc34ClockSelection", p.Adc34ClockSelection, 0},
                   {"I2sClockSelection", p.I2sClockSelection, 0},
                   {"Tim1ClockSelection", p.Tim1ClockSelection, 0},
                   {"Tim8ClockSelection", p.Tim8ClockSelection, 0},
                   {"USBClockSelection", p.USBClockSelection, 0}});
}

TEST_F(BoardSupport, PinStructuresCarryEveryFieldAsListed) {
    run_main_for(0);
    struct PinSetup {
        GPIO_TypeDef* port;
        uint32_t pins, mode, pull;
        // An empty value means that the speed is not compared for this entry.
        std::optional<uint32_t> speed;  // inputs have none
        uint32_t alternate;
    };
    // In the order of the calls, since entries are matched by index. The SPI1 pins come last
    // because they are set from within the SPI initialisation, after the general pin set-up.
    const std::vector<PinSetup> expected = {
        {GPIOC, 1u << 13, 1, 1, 0, 0},                 // chip select
        {GPIOA, (1u << 3) | (1u << 8), 0, 0, {}, 0},   // unused inputs
        {GPIOB, 1u << 2, 0, 0, {}, 0},
        {GPIOB, 1u << 6, 1, 0, 1, 0},
        {GPIOB, (1u << 3) | (1u << 4) | (1u << 5), 2, 0, 3, 5},  // SPI1 SCK, MISO, MOSI
    };
    const std::vector<Event> inits = board.events_of(Call::GpioInit);
    // Fatal, because the loop below indexes both lists with the same counter.
    ASSERT_EQ(inits.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const PinSetup& want = expected[i];
        const GPIO_InitTypeDef& got = inits[i].gpio;
        SCOPED_TRACE(describe(inits[i]));
        EXPECT_EQ(port_name(inits[i].port), port_name(want.port));
        expect_fields({{"Pin", got.Pin, want.pins},
                       {"Mode", got.Mode, want.mode},
                       {"Pull", got.Pull, want.pull},
                       {"Alternate", got.Alternate, want.alternate}});
        if (want.speed) {
            EXPECT_EQ(got.Speed, *want.speed);
        }
        // A pin set-up made while the port's clock is off has no effect on the chip, so correct
        // fields alone would not be enough.
        EXPECT_TRUE(inits[i].applied) << "port clock was off";
    }
}

TEST_F(BoardSupport, SpiInitCarriesEveryFieldAsListed) {
    run_main_for(0);
    const Event init = single(Call::SpiInit);
    // The structure could be right and still go to the wrong peripheral, so the instance is
    // checked apart from its fields.
    EXPECT_EQ(init.spi_instance, SPI1);
    const SPI_InitTypeDef& s = init.spi_init;
    expect_fields({{"Mode", s.Mode, 0x104},
                   {"Direction", s.Direction, 0},
                   {"DataSize", s.DataSize, 0x700},
                   {"CLKPolarity", s.CLKPolarity, 0},
                   {"CLKPhase", s.CLKPhase, 0},
                   {"NSS", s.NSS, 0x200},
                   {"BaudRatePrescaler", s.BaudRatePrescaler, 0x20},
                   {"FirstBit", s.FirstBit, 0},
                   {"TIMode", s.TIMode, 0},
                   {"CRCCalculation", s.CRCCalculation, 0},
                   {"CRCPolynomial", s.CRCPolynomial, 7},
                   {"CRCLength", s.CRCLength, 0},
                   {"NSSPMode", s.NSSPMode, 0x8}});
}

TEST_F(BoardSupport, MainSetsUpClocksPinsAndSpiInOrderBeforeTheSensor) {
    // Unlike the tests that stop at the first blocking call, this one needs 10 ms more, so that
    // the log also holds the sensor's first transfers.
    run_main_for(10 * kMs);
    std::vector<std::string> setup;
    // Index of the last set-up event; the log before it must hold no transfer.
    std::size_t last_setup = 0;
    const std::vector<Event>& log = board.events();
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (is_setup_call(log[i].call)) {
            setup.push_back(describe(log[i]));
            last_setup = i;
        }
    }
    // HAL_SPI_Init stands before the SPI1 clock and pins because it calls HAL_SPI_MspInit, which
    // makes those calls: the outer call is logged first. Port B's clock appears twice because both
    // the pin set-up and the SPI set-up turn it on.
    const std::vector<std::string> expected = {
        "HAL_Init",
        bit("APB2ENR", 0),   // SYSCFG
        bit("APB1ENR", 28),  // power controller
        "HAL_RCC_OscConfig",
        "HAL_RCC_ClockConfig",
        "HAL_RCCEx_PeriphCLKConfig",
        bit("AHBENR", 19),  // port C
        bit("AHBENR", 22),  // port F
        bit("AHBENR", 17),  // port A
        bit("AHBENR", 18),  // port B
        "pins C 0x2000",
        "pins A 0x0108",
        "pins B 0x0004",
        "pins B 0x0040",
        "HAL_SPI_Init",
        bit("APB2ENR", 12),  // SPI1
        bit("AHBENR", 18),   // port B
        "pins B 0x0038",
    };
    EXPECT_EQ(setup, expected);

    // Both output levels are written, with the port clocked, before the
    // first pin is configured.
    std::size_t first_init = log.size();
    // log.size() stands for "not found yet", so the loop ends at the first pin set-up.
    for (std::size_t i = 0; i < log.size() && first_init == log.size(); ++i) {
        first_init = log[i].call == Call::GpioInit ? i : first_init;
    }
    // Position of the first write of this level to this pin. When there is none it returns
    // log.size(), which cannot be below first_init, so a missing write fails the comparisons below
    // as a late one does.
    auto write_index = [&](GPIO_TypeDef* port, uint16_t pin, GPIO_PinState level) {
        for (std::size_t i = 0; i < log.size(); ++i) {
            const Event& e = log[i];
            if (e.call == Call::GpioWritePin && e.port == port && e.pin == pin && e.level == level) {
                // A write while the port's clock is off would be lost, even in the right place.
                EXPECT_TRUE(e.applied);
                return i;
            }
        }
        return log.size();
    };
    // A pin takes its output level as soon as it becomes an output, so the level has to be in
    // place first; otherwise chip select would start low and select the sensor.
    EXPECT_LT(write_index(GPIOC, GPIO_PIN_13, GPIO_PIN_SET), first_init);
    EXPECT_LT(write_index(GPIOB, GPIO_PIN_6, GPIO_PIN_RESET), first_init);

    // Nothing moves on the bus before SPI1's pins are set; then the first
    // frame is the sensor's, opening with the read of REG_BANK_SEL.
    for (std::size_t i = 0; i < last_setup; ++i) {
        EXPECT_NE(log[i].call, Call::SpiTransmitReceive) << "transfer during set-up";
    }
    // Fatal, because the next line reads the first frame.
    ASSERT_FALSE(board.frames().empty());
    // Two bytes: the read command, then a zero that clocks the answer out.
    EXPECT_EQ(board.frames()[0].mosi, (std::vector<uint8_t>{0xFF, 0x00}));
    EXPECT_TRUE(board.stray_transfers().empty());
}

TEST_F(BoardSupport, ChipSelectIsHighBeforeItsPinBecomesAnOutput) {
    run_main_for(0);
    std::vector<kx::host::PinEdge> cs;
    for (const kx::host::PinEdge& edge : board.pin_edges()) {
        if (edge.port == GPIOC && edge.pin == GPIO_PIN_13) {
            cs.push_back(edge);
        }
    }
    // A single edge means that the line rose once and did not fall again during set-up. The next
    // two lines show that it rose while the pin was not yet an output.
    ASSERT_EQ(cs.size(), 1u);
    EXPECT_TRUE(cs[0].high);
    EXPECT_FALSE(cs[0].is_output);
    // MODER has two bits per pin, so pin 13 starts at bit 26 and pin 6 at bit 12; the value 1
    // means output.
    EXPECT_EQ((GPIOC->MODER >> 26) & 3u, 1u);  // PC13 is an output now
    EXPECT_FALSE(board.chip_select_low());
    EXPECT_TRUE(board.frames().empty()) << "chip select was low during set-up";
    EXPECT_EQ((GPIOB->MODER >> 12) & 3u, 1u);  // PB6 output, driving low
    EXPECT_EQ(GPIOB->ODR & GPIO_PIN_6, 0u);
}

TEST_F(BoardSupport, SetUpLeavesTheDocumentedClocksTickAndBus) {
    run_main_for(0);
    EXPECT_EQ(board.core_clock_hz(), 72'000'000u);
    EXPECT_EQ(SystemCoreClock, 72'000'000u);
    // APB1 runs at half the core clock, APB2 at the full 72 MHz; the bus rate of SPI1 below
    // derives from the latter.
    EXPECT_EQ(HAL_RCC_GetPCLK1Freq(), 36'000'000u);
    EXPECT_EQ(HAL_RCC_GetPCLK2Freq(), 72'000'000u);
    EXPECT_EQ(FLASH->ACR & FLASH_ACR_LATENCY_Msk, 2u);
    EXPECT_NE(FLASH->ACR & FLASH_ACR_PRFTBE_Msk, 0u);
    EXPECT_NE(RCC->CFGR3 & RCC_CFGR3_I2C1SW_Msk, 0u);  // I2C1 kernel clock from SYSCLK
    // 1 ms SysTick at 72 MHz, priority 15, 4 bits of pre-emption priority.
    EXPECT_EQ(SysTick->LOAD + 1u, 72'000u);
    // SHP begins at exception 4, so SysTick, exception 15, has index 11. The priority sits in the
    // upper four bits: 15 << 4 is 0xF0.
    EXPECT_EQ(SCB->SHP[11], 0xF0u);
    EXPECT_EQ((SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos, 3u);
    const kx::sim::SpiBusConfig bus = board.spi_bus();
    // The 72 MHz of APB2 divided by 32.
    EXPECT_EQ(bus.bit_rate_hz, 2'250'000u);
    EXPECT_FALSE(bus.cpol);
    EXPECT_FALSE(bus.cpha);
    EXPECT_FALSE(bus.lsb_first);
    EXPECT_EQ(bus.bits, 8u);
}

TEST_F(BoardSupport, SpiMspInitForAnotherInstanceTouchesNothing) {
    // Copies the registers of the clock controller, six ports and three SPI blocks byte by byte.
    // Comparing two such copies also finds a direct register write that left no event in the log.
    auto image = [] {
        std::vector<uint8_t> bytes;
        // The source is volatile, so it is read through a volatile pointer, one byte at a time;
        // memcpy does not accept one.
        auto add = [&](const volatile void* block, std::size_t size) {
            const auto* p = static_cast<const volatile uint8_t*>(block);
            for (std::size_t i = 0; i < size; ++i) {
                bytes.push_back(static_cast<uint8_t>(p[i]));
            }
        };
        add(RCC, sizeof *RCC);
        for (const GPIO_TypeDef* port : {GPIOA, GPIOB, GPIOC, GPIOD, GPIOE, GPIOF}) {
            add(port, sizeof *port);
        }
        for (const SPI_TypeDef* spi : {SPI1, SPI2, SPI3}) {
            add(spi, sizeof *spi);
        }
        return bytes;
    };
    for (SPI_TypeDef* instance : {SPI2, SPI3}) {
        // Each instance starts from the reset state, so a change made for SPI2 cannot hide in the
        // starting image for SPI3.
        board.reset();
        const std::vector<uint8_t> before = image();
        SPI_HandleTypeDef other{};
        other.Instance = instance;
        HAL_SPI_MspInit(&other);
        // No event and no changed byte: together they cover HAL calls as well as plain register
        // writes.
        EXPECT_TRUE(board.events().empty());
        EXPECT_EQ(image(), before);
    }
}

// Nine runs, three steps with three failing statuses each. HAL_BUSY and HAL_TIMEOUT count as much
// as HAL_ERROR, so a firmware check for HAL_ERROR alone would fail here.
TEST_F(BoardSupport, FailingClockStepStopsBeforeAnyPinIsTouched) {
    struct Case {
        ClockStep step;
        Call call;
        // The clock steps that come after the failing one; the last step has none.
        std::vector<Call> never_reached;
    };
    const std::vector<Case> cases = {
        {ClockStep::OscConfig, Call::RccOscConfig, {Call::RccClockConfig, Call::RccPeriphClkConfig}},
        {ClockStep::ClockConfig, Call::RccClockConfig, {Call::RccPeriphClkConfig}},
        {ClockStep::PeriphClkConfig, Call::RccPeriphClkConfig, {}},
    };
    for (const Case& c : cases) {
        for (const HAL_StatusTypeDef status : {HAL_ERROR, HAL_BUSY, HAL_TIMEOUT}) {
            SCOPED_TRACE(std::string(kx::host::to_string(c.call)) + " -> " + std::to_string(status));
            // Comes before the fault is set, because the previous run left interrupts masked and
            // its events in the log.
            board.reset();
            board.faults().clock_step = c.step;
            board.faults().clock_step_status = status;
            expect_stops_in_error_handler();
            // Shows that the planned status really came out of this step, so the stop is not due
            // to something else.
            EXPECT_EQ(single(c.call).result, status);
            for (const Call later : c.never_reached) {
                EXPECT_EQ(board.count_of(later), 0u) << kx::host::to_string(later);
            }
            EXPECT_EQ(board.count_of(Call::GpioInit), 0u);
            // Output levels are written before the pins are configured, so looking at the pin
            // set-up alone would miss a run that got part of the way.
            EXPECT_EQ(board.count_of(Call::GpioWritePin), 0u);
            EXPECT_EQ(board.count_of(Call::SpiInit), 0u);
            EXPECT_TRUE(board.pin_edges().empty());
            EXPECT_EQ(board.transfers_made(), 0u);
            // The tick stopped with the interrupts.
            const uint32_t tick = HAL_GetTick();
            // With interrupts on, 5 ms would add five ticks at one per millisecond; with them
            // masked the count must stay the same.
            board.advance_ns(5 * kMs);
            EXPECT_EQ(HAL_GetTick(), tick);
        }
    }
}

TEST_F(BoardSupport, FailingSpiInitStopsWithPinsSetAndChipSelectHigh) {
    // The failure is reported only after the SPI pin set-up has run, which is why five pin set-ups
    // are expected below and not four.
    board.faults().spi_init = true;
    expect_stops_in_error_handler();
    EXPECT_EQ(single(Call::SpiInit).result, HAL_ERROR);
    EXPECT_EQ(board.count_of(Call::GpioInit), 5u);  // MX_GPIO_Init's four and SPI1's pins
    EXPECT_EQ((GPIOC->MODER >> 26) & 3u, 1u);
    // The output register still holds the high level, so the sensor stays deselected while the
    // firmware loops in its error handler.
    EXPECT_NE(GPIOC->ODR & GPIO_PIN_13, 0u);
    EXPECT_FALSE(board.chip_select_low());
    EXPECT_TRUE(board.frames().empty());
    EXPECT_EQ(board.transfers_made(), 0u);
    EXPECT_EQ(board.count_of(Call::Delay), 0u);  // the sensor was never started
}

TEST_F(BoardSupport, SysTickHandlerAdvancesTheTickByOne) {
    const uint32_t tick = HAL_GetTick();
    // Called as a plain function without main() having run, so the difference comes from the
    // handler alone and not from the passing of virtual time.
    SysTick_Handler();
    EXPECT_EQ(HAL_GetTick(), tick + 1u);
}

}  // namespace
