// The simulated board's own behaviour that the driver and board tests build
// on: bus timing, frames, transfer faults, stray bytes, the heap, the tick and
// the stops. Linked against the platform alone; the set-up here is written
// out independently of the board support.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "kx_host.h"

namespace {

using kx::host::Board;
using kx::host::Call;

// Answers the complement of every byte and remembers what it saw.
struct RecordingDevice : kx::sim::SpiDevice {
    // The bus settings are kept by value with each byte, so a test can check the configuration
    // under which that byte travelled.
    struct Byte {
        uint8_t mosi;
        uint64_t t_ns;
        kx::sim::SpiBusConfig bus;
    };
    std::vector<Byte> bytes;
    // One entry per call, in order, so comparing the whole vector also catches a repeated or
    // spurious edge.
    std::vector<std::pair<bool, uint64_t>> selects;
    uint64_t latest_ns = 0;

    // Equal times are allowed, since several calls may fall on the same nanosecond. Assigning a
    // fresh device puts latest_ns back to 0, so times from before a board reset are not held
    // against those after it.
    void advance_to(uint64_t t_ns) override {
        EXPECT_GE(t_ns, latest_ns) << "device time went backwards";
        latest_ns = t_ns;
    }
    void chip_select(bool selected, uint64_t t_ns) override { selects.emplace_back(selected, t_ns); }
    uint8_t exchange(uint8_t mosi, const kx::sim::SpiBusConfig& bus, uint64_t t_ns) override {
        bytes.push_back({mosi, t_ns, bus});
        // The complement is computed as an int, so the cast trims it back to a byte: 0x80 answers
        // 0x7F, 0x01 answers 0xFE.
        return static_cast<uint8_t>(~mosi);
    }
    uint64_t next_event_ns() const override { return kx::sim::kNoEvent; }
};

constexpr double kBitRateHz = 2.25e6;  // 72 MHz APB2 / 32

// The board is one shared instance, while the SPI handle and the device are new for each test.
// SetUp therefore resets the board first and attaches this test's device last.
class HostPlatform : public ::testing::Test {
protected:
    void SetUp() override {
        board.reset();
        // 8 MHz crystal x9 = 72 MHz, APB1 /2, APB2 /1, 2 wait states.
        RCC_OscInitTypeDef osc{};
        osc.OscillatorType = RCC_OSCILLATORTYPE_HSE;
        osc.HSEState = RCC_HSE_ON;
        osc.PLL = {RCC_PLL_ON, RCC_PLLSOURCE_HSE, RCC_PLL_MUL9};
        ASSERT_EQ(HAL_RCC_OscConfig(&osc), HAL_OK);
        RCC_ClkInitTypeDef clk{RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1 |
                                   RCC_CLOCKTYPE_PCLK2,
                               RCC_SYSCLKSOURCE_PLLCLK, RCC_SYSCLK_DIV1, RCC_HCLK_DIV2,
                               RCC_HCLK_DIV1};
        // Two wait states are required at 72 MHz; with one, the call returns HAL_ERROR and the
        // core stays at 8 MHz.
        ASSERT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_2), HAL_OK);
        // The expected bit times in the tests are derived from this frequency, so a wrong clock
        // should fail here and not as a timing error later.
        ASSERT_EQ(board.core_clock_hz(), 72'000'000u);

        // The port clock has to come first, because pin writes and pin set-up on an unclocked port
        // are ignored.
        KX_RCC_EnableClock(&RCC->AHBENR, RCC_AHBENR_GPIOCEN_Msk);
        KX_RCC_EnableClock(&RCC->APB2ENR, RCC_APB2ENR_SPI1EN_Msk);
        // The latch is set high while the pin is still an input. Once HAL_GPIO_Init makes it an
        // output it drives that latch, so a low one would select the chip during set-up.
        HAL_GPIO_WritePin(GPIOC, GPIO_PIN_13, GPIO_PIN_SET);
        GPIO_InitTypeDef cs{GPIO_PIN_13, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0};
        HAL_GPIO_Init(GPIOC, &cs);

        spi.Instance = SPI1;
        // The values are positional and must follow the field order of the HAL's SPI_InitTypeDef.
        // Low polarity with the first edge is what the tests read back as cpol and cpha both
        // false.
        spi.Init = {SPI_MODE_MASTER,      SPI_DIRECTION_2LINES,     SPI_DATASIZE_8BIT,
                    SPI_POLARITY_LOW,     SPI_PHASE_1EDGE,          SPI_NSS_SOFT,
                    SPI_BAUDRATEPRESCALER_32, SPI_FIRSTBIT_MSB,     SPI_TIMODE_DISABLE,
                    SPI_CRCCALCULATION_DISABLE, 7u,                 SPI_CRC_LENGTH_DATASIZE,
                    SPI_NSS_PULSE_DISABLE};
        ASSERT_EQ(HAL_SPI_Init(&spi), HAL_OK);
        board.attach(&device);
    }

    // Leaves chip select alone, so a test can put several transfers in one frame or none. The
    // length is passed as 16 bits, which limits tx to 65535 bytes. Resizing rx keeps its old
    // contents, so after a failed transfer it may still hold earlier bytes.
    HAL_StatusTypeDef transfer(std::vector<uint8_t> tx, std::vector<uint8_t>& rx) {
        rx.resize(tx.size());
        return HAL_SPI_TransmitReceive(&spi, tx.data(), rx.data(), static_cast<uint16_t>(tx.size()),
                                       HAL_MAX_DELAY);
    }
    // Chip select goes high again even when the transfer returns an error, so the frame is closed.
    // If the transfer throws, as it does on an exhausted budget, the line stays low.
    HAL_StatusTypeDef frame(std::vector<uint8_t> tx, std::vector<uint8_t>& rx) {
        HAL_GPIO_WritePin(GPIOC, GPIO_PIN_13, GPIO_PIN_RESET);
        const HAL_StatusTypeDef status = transfer(std::move(tx), rx);
        HAL_GPIO_WritePin(GPIOC, GPIO_PIN_13, GPIO_PIN_SET);
        return status;
    }

    Board& board = Board::instance();
    SPI_HandleTypeDef spi{};
    RecordingDevice device;
};

TEST_F(HostPlatform, EveryByteTakesEightBitTimesAtTheConfiguredBitClock) {
    const kx::sim::SpiBusConfig bus = board.spi_bus();
    EXPECT_EQ(bus.bit_rate_hz, 2'250'000u);
    EXPECT_FALSE(bus.cpol);
    EXPECT_FALSE(bus.cpha);
    EXPECT_FALSE(bus.lsb_first);
    EXPECT_EQ(bus.bits, 8u);

    const uint64_t start = board.now_ns();
    constexpr int kFrames = 9;
    std::vector<uint8_t> rx;
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_EQ(frame({0x12, 0x34}, rx), HAL_OK);
    }
    // Two bytes are 16 bits at 2.25 MHz, about 7111.11 ns. Nine such frames make exactly 64000 ns,
    // whereas cutting each byte to 3555 ns would give 63990.
    const double frame_ns = 2 * 8 / kBitRateHz * 1e9;
    for (const kx::host::Frame& f : board.frames()) {
        // Start and end are whole nanoseconds while the frame length is not, hence the tolerance
        // of 1 ns.
        EXPECT_NEAR(static_cast<double>(f.end_ns - f.start_ns), frame_ns, 1.0);
    }
    // The fractions of a nanosecond are carried, not dropped per byte.
    EXPECT_EQ(board.now_ns() - start, static_cast<uint64_t>(std::llround(kFrames * frame_ns)));

    ASSERT_EQ(device.bytes.size(), 2u * kFrames);
    EXPECT_NEAR(static_cast<double>(device.bytes[1].t_ns - device.bytes[0].t_ns), frame_ns / 2, 1.0);
    EXPECT_EQ(device.bytes[0].bus.bit_rate_hz, 2'250'000u);
}

TEST_F(HostPlatform, FrameIsOneChipSelectLowPeriodWithEveryTransferInIt) {
    std::vector<uint8_t> rx;
    // Moves the clock on, so that the falling edge has a time of its own, distinct from the end of
    // set-up.
    board.advance_ns(1000);
    HAL_GPIO_WritePin(GPIOC, GPIO_PIN_13, GPIO_PIN_RESET);
    const uint64_t fall = board.now_ns();
    ASSERT_EQ(transfer({0x80, 0x00}, rx), HAL_OK);
    EXPECT_EQ(rx, (std::vector<uint8_t>{0x7F, 0xFF}));
    ASSERT_EQ(transfer({0x01}, rx), HAL_OK);
    ASSERT_TRUE(board.chip_select_low());
    ASSERT_EQ(board.frames().size(), 1u);
    // A frame is listed from its falling edge on, so whoever reads frames() while chip select is
    // low sees an unfinished entry.
    EXPECT_TRUE(board.frames()[0].open);
    HAL_GPIO_WritePin(GPIOC, GPIO_PIN_13, GPIO_PIN_SET);
    const uint64_t rise = board.now_ns();

    ASSERT_EQ(board.frames().size(), 1u);
    const kx::host::Frame& f = board.frames()[0];
    EXPECT_FALSE(f.open);
    EXPECT_EQ(f.start_ns, fall);
    EXPECT_EQ(f.end_ns, rise);
    EXPECT_EQ(f.mosi, (std::vector<uint8_t>{0x80, 0x00, 0x01}));
    EXPECT_EQ(f.miso, (std::vector<uint8_t>{0x7F, 0xFF, 0xFE}));
    // The bytes of both transfers are joined in one frame, but each transfer keeps its own status.
    EXPECT_EQ(f.transfer_status, (std::vector<HAL_StatusTypeDef>{HAL_OK, HAL_OK}));
    EXPECT_EQ(device.selects,
              (std::vector<std::pair<bool, uint64_t>>{{true, fall}, {false, rise}}));
}

TEST_F(HostPlatform, MisoReadsFFWithoutDevice) {
    board.attach(nullptr);
    std::vector<uint8_t> rx;
    // The transfer succeeds all the same, so its status does not tell that no device is attached.
    // The recording device would have answered 0x7F to the first byte.
    ASSERT_EQ(frame({0x80, 0x00, 0x00}, rx), HAL_OK);
    EXPECT_EQ(rx, (std::vector<uint8_t>{0xFF, 0xFF, 0xFF}));
}

TEST_F(HostPlatform, ChipSelectOnlySelectsOncePinIsAnOutput) {
    board.reset();
    // Assigns in place, so the device keeps its address while its records from before the reset
    // are dropped.
    device = RecordingDevice{};
    board.attach(&device);
    KX_RCC_EnableClock(&RCC->AHBENR, RCC_AHBENR_GPIOCEN_Msk);
    HAL_GPIO_WritePin(GPIOC, GPIO_PIN_13, GPIO_PIN_RESET);  // still an input: nothing selected
    EXPECT_FALSE(board.chip_select_low());
    GPIO_InitTypeDef cs{GPIO_PIN_13, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0};
    HAL_GPIO_Init(GPIOC, &cs);  // now it drives its latch, which is low
    EXPECT_TRUE(board.chip_select_low());
    EXPECT_EQ(board.frames().size(), 1u);
    // The single entry comes from HAL_GPIO_Init; the earlier write to the input pin reached no
    // device.
    EXPECT_EQ(device.selects.size(), 1u);
}

TEST_F(HostPlatform, PlannedTransferFaultMovesNoByteAndTakesNoTime) {
    for (const HAL_StatusTypeDef status : {HAL_ERROR, HAL_BUSY, HAL_TIMEOUT}) {
        SCOPED_TRACE(status);
        // The device is cleared before SetUp resets the board, so every status starts with empty
        // records and the counts below hold in each round.
        device = RecordingDevice{};
        SetUp();
        // Transfers are counted from 0, so index 1 hits the second: the first and third go
        // through.
        board.faults().transfers.push_back({1, status});
        std::vector<uint8_t> rx;
        ASSERT_EQ(frame({0x01, 0x02}, rx), HAL_OK);

        HAL_GPIO_WritePin(GPIOC, GPIO_PIN_13, GPIO_PIN_RESET);
        const uint64_t before = board.now_ns();
        std::vector<uint8_t> tx{0x03, 0x04};
        // The filler differs from what the device would answer, 0xFC and 0xFB, and from the 0xFF
        // of an empty bus, so any write to the buffer shows.
        uint8_t untouched[2] = {0x5A, 0x5A};
        EXPECT_EQ(HAL_SPI_TransmitReceive(&spi, tx.data(), untouched, 2, HAL_MAX_DELAY), status);
        EXPECT_EQ(board.now_ns(), before);
        EXPECT_EQ(untouched[0], 0x5A);
        EXPECT_EQ(untouched[1], 0x5A);
        EXPECT_EQ(device.bytes.size(), 2u);
        // The handle is ready again after the fault, so the next transfer can start without a new
        // HAL_SPI_Init.
        EXPECT_EQ(HAL_SPI_GetState(&spi), HAL_SPI_STATE_READY);
        HAL_GPIO_WritePin(GPIOC, GPIO_PIN_13, GPIO_PIN_SET);

        ASSERT_EQ(frame({0x05}, rx), HAL_OK);  // the next one goes through
        EXPECT_EQ(device.bytes.size(), 3u);
        ASSERT_EQ(board.frames().size(), 3u);
        // The failed transfer still leaves a frame, with its status but without bytes, and it
        // counts in transfers_made().
        EXPECT_TRUE(board.frames()[1].mosi.empty());
        EXPECT_EQ(board.frames()[1].transfer_status, std::vector<HAL_StatusTypeDef>{status});
        EXPECT_EQ(board.transfers_made(), 3u);
    }
}

TEST_F(HostPlatform, BytesWithChipSelectHighReachNoDeviceAndAreKeptAsStray) {
    std::vector<uint8_t> rx;
    const uint64_t before = board.now_ns();
    ASSERT_EQ(transfer({0xAA, 0x55}, rx), HAL_OK);
    EXPECT_TRUE(device.bytes.empty());
    EXPECT_TRUE(board.frames().empty());
    EXPECT_EQ(rx, (std::vector<uint8_t>{0xFF, 0xFF}));
    ASSERT_EQ(board.stray_transfers().size(), 1u);
    const kx::host::Frame& stray = board.stray_transfers()[0];
    EXPECT_EQ(stray.mosi, (std::vector<uint8_t>{0xAA, 0x55}));
    EXPECT_EQ(stray.start_ns, before);
    EXPECT_GT(stray.end_ns, before);  // the bus still clocked them
}

TEST_F(HostPlatform, SpiInitFailsWhenThePeripheralHasNoClock) {
    RCC->APB2ENR = 0u;
    // SetUp left the state at READY, so it is put back first; otherwise the check below could not
    // tell a failed init from the earlier good one.
    spi.State = HAL_SPI_STATE_RESET;
    EXPECT_EQ(HAL_SPI_Init(&spi), HAL_ERROR);
    EXPECT_NE(spi.State, HAL_SPI_STATE_READY);
    // The reset also clears the registers, so CR1 still at 0 shows that an init without a clock
    // writes nothing to the peripheral.
    board.reset();
    EXPECT_EQ(HAL_SPI_Init(&spi), HAL_ERROR);
    EXPECT_EQ(SPI1->CR1, 0u);
    EXPECT_EQ(board.spi_bit_rate_hz(), 0u);
}

TEST_F(HostPlatform, ClockSwitchNeedsEnoughFlashWaitStates) {
    board.reset();
    RCC_OscInitTypeDef osc{};
    osc.OscillatorType = RCC_OSCILLATORTYPE_HSE;
    osc.HSEState = RCC_HSE_ON;
    osc.PLL = {RCC_PLL_ON, RCC_PLLSOURCE_HSE, RCC_PLL_MUL9};
    ASSERT_EQ(HAL_RCC_OscConfig(&osc), HAL_OK);
    // Only SYSCLK is selected, so the divider fields left at 0 are not applied.
    RCC_ClkInitTypeDef clk{RCC_CLOCKTYPE_SYSCLK, RCC_SYSCLKSOURCE_PLLCLK, 0, 0, 0};
    EXPECT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_1), HAL_ERROR);
    EXPECT_EQ(board.core_clock_hz(), 8'000'000u);
    EXPECT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_2), HAL_OK);
    EXPECT_EQ(board.core_clock_hz(), 72'000'000u);
    // 72 MHz over 1000 ticks a second is 72000 counts, and SysTick counts from LOAD down to 0,
    // hence one less.
    EXPECT_EQ(SysTick->LOAD, 72'000u - 1u);  // the tick re-timed to the new clock
}

TEST_F(HostPlatform, UnclockedPortIgnoresPinWrites) {
    board.reset();
    GPIO_InitTypeDef out{GPIO_PIN_6, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0};
    // Read first and compared later, so the test does not depend on the register's reset value.
    const uint32_t moder = GPIOB->MODER;
    HAL_GPIO_Init(GPIOB, &out);
    HAL_GPIO_WritePin(GPIOB, GPIO_PIN_6, GPIO_PIN_SET);
    EXPECT_EQ(GPIOB->MODER, moder);
    EXPECT_EQ(GPIOB->ODR, 0u);
    EXPECT_TRUE(board.pin_edges().empty());
    // Ignored calls are still logged, marked as not applied.
    for (const kx::host::Event& e : board.events()) {
        EXPECT_FALSE(e.applied) << kx::host::to_string(e.call);
    }
    KX_RCC_EnableClock(&RCC->AHBENR, RCC_AHBENR_GPIOBEN_Msk);
    HAL_GPIO_Init(GPIOB, &out);
    // MODER holds two bits per pin, so pin 6 sits at bits 12 and 13, where 1 means output.
    EXPECT_EQ((GPIOB->MODER >> 12) & 3u, 1u);
}

// Keeps the compiler from pairing a malloc with its free and dropping both.
void* volatile g_sink;

TEST_F(HostPlatform, HeapAccountsBlocksAndRefusesWhatTheFirmwareHeapCannotHold) {
    void* a = std::malloc(4097);
    void* b = std::malloc(4097);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    g_sink = a;
    // The count is of the bytes asked for, without any overhead per block: 8194 here.
    EXPECT_EQ(board.heap_in_use(), 2u * 4097u);
    EXPECT_EQ(std::malloc(4097), nullptr);  // a third FIFO-sized block does not fit
    EXPECT_EQ(board.heap_refusals(), 1u);
    std::free(a);
    std::free(b);
    EXPECT_EQ(board.heap_in_use(), 0u);
    EXPECT_EQ(board.heap_peak(), 2u * 4097u);
    // The refused third request counts neither here nor in the peak.
    EXPECT_EQ(board.heap_allocations(), 2u);
    EXPECT_EQ(std::malloc(kx::host::kFirmwareHeapBytes + 1), nullptr);

    board.faults().heap_exhausted = true;
    EXPECT_EQ(std::malloc(1), nullptr);
    EXPECT_EQ(std::calloc(1, 1), nullptr);

    board.reset();
    // Counted from 0 after the reset, so the first malloc succeeds and the second fails.
    board.faults().heap_fail_allocation = 1;
    void* first = std::malloc(8);
    g_sink = first;
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(std::malloc(8), nullptr);
    std::free(first);
    EXPECT_EQ(board.heap_in_use(), 0u);
}

TEST_F(HostPlatform, DelayAdvancesClockAndTickExactlyAndMaskedInterruptsStopTheTick) {
    const uint64_t t0 = board.now_ns();
    const uint32_t tick0 = HAL_GetTick();
    HAL_Delay(5);
    // The simulated delay is exact and adds no extra tick to the 5 asked for.
    EXPECT_EQ(board.now_ns() - t0, 5'000'000u);
    EXPECT_EQ(HAL_GetTick() - tick0, 5u);
    EXPECT_EQ(board.events().back().call, Call::Delay);
    EXPECT_EQ(board.events().back().value, 5u);
    HAL_IncTick();
    EXPECT_EQ(HAL_GetTick() - tick0, 6u);

    // The mask takes effect before the exception leaves the call, so the board can still be
    // examined afterwards.
    EXPECT_THROW(__disable_irq(), kx::host::ErrorHandlerReached);
    EXPECT_TRUE(board.irq_disabled());
    board.advance_ns(10'000'000);
    EXPECT_EQ(HAL_GetTick() - tick0, 6u);
}

TEST_F(HostPlatform, BudgetStopsTheNextBlockingCallAtOrAfterItsTime) {
    board.stop_at(board.now_ns() + 2'000'000);
    HAL_Delay(1);
    // The limit is checked on entry: this call starts at 1 ms and may finish exactly at the 2 ms
    // limit, and the next one throws.
    HAL_Delay(1);
    HAL_GPIO_WritePin(GPIOC, GPIO_PIN_13, GPIO_PIN_SET);  // not a blocking call
    EXPECT_THROW(HAL_Delay(1), kx::host::TimeBudgetExhausted);
    EXPECT_THROW(HAL_SPI_GetState(&spi), kx::host::TimeBudgetExhausted);
    std::vector<uint8_t> rx;
    EXPECT_THROW(transfer({0x00}, rx), kx::host::TimeBudgetExhausted);
    // The refused delay is not logged, so only the two completed ones count.
    EXPECT_EQ(board.count_of(Call::Delay), 2u);

    board.reset();
    board.stop_after_calls(2);
    // A delay of 0 takes no time but uses up one call of the budget, so the third is refused.
    HAL_Delay(0);
    HAL_Delay(0);
    EXPECT_THROW(HAL_Delay(0), kx::host::CallBudgetExhausted);
}

TEST_F(HostPlatform, BusyPollsDelayTheReadyState) {
    board.faults().busy_polls_after_transfer = 2;
    std::vector<uint8_t> rx;
    // The transfer itself returns HAL_OK; only the state polls after it report busy, each using up
    // one of the two.
    ASSERT_EQ(frame({0x00}, rx), HAL_OK);
    EXPECT_EQ(HAL_SPI_GetState(&spi), HAL_SPI_STATE_BUSY);
    EXPECT_EQ(HAL_SPI_GetState(&spi), HAL_SPI_STATE_BUSY);
    EXPECT_EQ(HAL_SPI_GetState(&spi), HAL_SPI_STATE_READY);
}

}  // namespace
