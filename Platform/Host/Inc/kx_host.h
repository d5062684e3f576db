// The simulated board behind the host platform: what host tests drive and
// observe. The firmware's own code (driver, board support, main) calls the
// ordinary platform API of stm32f3xx_hal.h; this header is for tests only.
//
// - A virtual clock in nanoseconds. HAL_Delay advances it by whole ticks; an
//   SPI transfer advances it by 8 bit times per byte at the bit clock that
//   hspi1 was configured for (PCLK2 / prescaler of the simulated clock tree).
// - The chip-select line (PC13) with its edges, and an SPI bus that hands every
//   byte exchanged while chip select is low to the attached device.
// - A log of every platform call with its arguments and the SPI frames
//   (one frame per chip-select-low period).
// - A fault plan: fail the n-th SPI transfer with a chosen status, fail a clock
//   step or HAL_SPI_Init, exhaust the heap.
// - Stops: Error_Handler (seen through __disable_irq) and a virtual-time
//   budget unwind to the test as C++ exceptions instead of hanging.
//
// Finer points a test may rely on:
// - The HAL tick is the virtual clock in whole milliseconds, as if SysTick
//   fired every 1 ms from power-on, plus one per HAL_IncTick. It stops while
//   interrupts are masked (after __disable_irq), as the chip's tick does.
// - The clock tree starts on the 8 MHz HSI; the RCC calls program the RCC and
//   FLASH register images and the frequencies are computed from those images
//   (HSE is an 8 MHz crystal: it starts when switched on, but gives nothing in
//   bypass mode, which expects an external clock signal).
// - The chip-select line counts as asserted only while PC13 is a
//   general-purpose output driving low: a pin still in input mode selects
//   nothing, whatever its output latch holds.
// - Writes to a GPIO port or SPI peripheral whose RCC clock is off are
//   ignored, as on the chip; the log entry is kept with applied == false.
// - HAL_SPI_Init always calls HAL_SPI_MspInit, also for a handle that an
//   earlier test left READY (reset() does not touch the firmware's hspi1).
// - Bytes moved while chip select is high reach no device; each such transfer
//   is kept in stray_transfers(), never in frames().
// - Blocking calls are HAL_Delay, HAL_SPI_TransmitReceive and
//   HAL_SPI_GetState. The budgets of stop_at() and stop_after_calls() are
//   checked on entry to one of them, before it does anything or is logged,
//   and stay armed until reset() or a new budget.
// - The Timeout of HAL_SPI_TransmitReceive is logged but not enforced: a
//   transfer always completes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kx_memory_layout.h"
#include "spi_device.h"
#include "stm32f3xx_hal.h"

// The firmware's main(), compiled under this name into the host board library
// (kx_board_host). It never returns: it ends by throwing one of the stops below.
int kx_firmware_main();

namespace kx::host {

// The sensor's chip-select line.
inline GPIO_TypeDef* const kChipSelectPort = GPIOC;
inline constexpr uint16_t kChipSelectPin = GPIO_PIN_13;

// The firmware's heap reservation. malloc on the host refuses a request that
// would not fit in it, counting each block as its size rounded up to 8 bytes
// plus 8 bytes of allocator bookkeeping (close to newlib-nano's chunks).
inline constexpr std::size_t kFirmwareHeapBytes = KX_HEAP_BYTES;

// Which platform operation a log entry records.
enum class Call : uint8_t {
    HalInit,
    NvicSetPriorityGrouping,
    InitTick,
    RccOscConfig,
    RccClockConfig,
    RccPeriphClkConfig,
    ClockEnable,      // KX_RCC_EnableClock
    GpioInit,
    GpioWritePin,
    SpiInit,
    SpiTransmitReceive,
    SpiGetState,
    Delay,
    DisableIrq,
    EnableIrq,
};
inline constexpr std::size_t kCallKinds = static_cast<std::size_t>(Call::EnableIrq) + 1;

const char* to_string(Call call);

// One platform call. Only the members that belong to `call` are meaningful.
struct Event {
    Call call{};
    uint64_t t_ns = 0;                 // virtual time when the call was made
    HAL_StatusTypeDef result = HAL_OK; // for calls that return a status
    bool applied = true;               // GpioInit, GpioWritePin: false if the port was unclocked

    RCC_OscInitTypeDef osc{};          // RccOscConfig
    RCC_ClkInitTypeDef clk{};          // RccClockConfig
    uint32_t flash_latency = 0;        // RccClockConfig
    RCC_PeriphCLKInitTypeDef periph{}; // RccPeriphClkConfig
    volatile uint32_t* clock_register = nullptr;  // ClockEnable
    uint32_t clock_mask = 0;                      // ClockEnable
    GPIO_TypeDef* port = nullptr;      // GpioInit, GpioWritePin
    GPIO_InitTypeDef gpio{};           // GpioInit
    uint16_t pin = 0;                  // GpioWritePin
    GPIO_PinState level = GPIO_PIN_RESET;  // GpioWritePin
    SPI_HandleTypeDef* hspi = nullptr; // SpiInit, SpiTransmitReceive, SpiGetState
    SPI_TypeDef* spi_instance = nullptr;   // SpiInit
    SPI_InitTypeDef spi_init{};        // SpiInit
    uint16_t size = 0;                 // SpiTransmitReceive
    uint32_t timeout = 0;              // SpiTransmitReceive
    uint32_t value = 0;                // Delay ms, NvicSetPriorityGrouping group, InitTick priority
    HAL_SPI_StateTypeDef spi_state = HAL_SPI_STATE_RESET;  // SpiGetState result
};

// Everything exchanged during one chip-select-low period (or, in
// stray_transfers(), during one transfer made with chip select high).
struct Frame {
    uint64_t start_ns = 0;             // chip select falling edge
    uint64_t end_ns = 0;               // chip select rising edge
    bool open = true;                  // no rising edge yet
    std::vector<uint8_t> mosi;
    std::vector<uint8_t> miso;
    // Status of each HAL_SPI_TransmitReceive made inside the frame.
    std::vector<HAL_StatusTypeDef> transfer_status;
};

// One edge of a GPIO output level (any port, any pin).
struct PinEdge {
    uint64_t t_ns = 0;
    GPIO_TypeDef* port = nullptr;
    uint16_t pin = 0;
    bool high = false;
    bool is_output = false;            // the pin's mode when the level changed
};

enum class ClockStep : uint8_t { OscConfig, ClockConfig, PeriphClkConfig };

struct FaultPlan {
    // Fail the n-th (0-based, counted since reset()) HAL_SPI_TransmitReceive
    // with this status; no byte reaches the device, the receive buffer is
    // left as it was, the clock does not advance and the handle stays READY.
    struct TransferFault {
        uint32_t index;
        HAL_StatusTypeDef status;
    };
    std::vector<TransferFault> transfers;
    // Fail every transfer from this index on (an unplugged bus).
    std::optional<uint32_t> fail_all_from;
    HAL_StatusTypeDef fail_all_status = HAL_ERROR;

    std::optional<ClockStep> clock_step;        // that step returns...
    HAL_StatusTypeDef clock_step_status = HAL_TIMEOUT;  // ...this, applying nothing
    bool spi_init = false;                      // HAL_SPI_Init returns HAL_ERROR
    bool heap_exhausted = false;                // malloc returns null
    // The n-th (0-based, since reset()) malloc/calloc call returns null.
    std::optional<uint32_t> heap_fail_allocation;
    // After each completed transfer the handle reports HAL_SPI_STATE_BUSY to
    // this many HAL_SPI_GetState calls before it reports READY again.
    uint32_t busy_polls_after_transfer = 0;
};

// Thrown out of the firmware's code when it stops in Error_Handler.
struct ErrorHandlerReached : std::runtime_error {
    ErrorHandlerReached() : std::runtime_error("firmware stopped in Error_Handler") {}
};
// Thrown from the next blocking platform call once virtual time passes the
// budget set with stop_at(): lets a test run the endless main loop for a while.
struct TimeBudgetExhausted : std::runtime_error {
    TimeBudgetExhausted() : std::runtime_error("virtual-time budget exhausted") {}
};
// Thrown from the blocking call after the number allowed by stop_after_calls():
// a guard for runs in which virtual time stands still (every transfer failing).
struct CallBudgetExhausted : std::runtime_error {
    CallBudgetExhausted() : std::runtime_error("blocking-call budget exhausted") {}
};

class Board {
public:
    static Board& instance();

    // Power-on state: clock 0, registers at their reset values, empty log,
    // no faults, no device, no budget, HAL tick 0, SystemCoreClock 8 MHz,
    // interrupts unmasked, heap accounting empty. Leaves hspi1 alone.
    void reset();

    void attach(kx::sim::SpiDevice* device);  // nullptr: MISO reads 0xFF
    FaultPlan& faults();

    uint64_t now_ns() const;
    void advance_ns(uint64_t dt_ns);           // lets time pass outside the firmware
    void stop_at(uint64_t t_ns);               // see TimeBudgetExhausted
    void stop_after_calls(uint64_t blocking_calls);  // see CallBudgetExhausted

    const std::vector<Event>& events() const;
    std::vector<Event> events_of(Call call) const;
    // Calls of this kind since reset(), also those past the log capacity.
    uint64_t count_of(Call call) const;
    // Long runs: keep at most this many events / frames / pin edges; later
    // ones are counted (count_of) but not stored. Unlimited after reset().
    void set_log_capacity(std::size_t events, std::size_t frames);

    const std::vector<Frame>& frames() const;
    const std::vector<Frame>& stray_transfers() const;
    const std::vector<PinEdge>& pin_edges() const;
    bool chip_select_low() const;
    uint32_t spi_bit_rate_hz() const;           // 0 until hspi1 is initialised
    kx::sim::SpiBusConfig spi_bus() const;      // SPI1 as CR1/CR2 and the clock tree set it
    uint32_t transfers_made() const;            // HAL_SPI_TransmitReceive calls since reset
    uint32_t core_clock_hz() const;             // HCLK from the RCC registers
    bool irq_disabled() const;

    // Heap accounting of the host malloc/free used by the firmware code.
    size_t heap_in_use() const;       // bytes requested by the blocks still live
    size_t heap_allocations() const;  // blocks handed out since reset()
    size_t heap_peak() const;         // highest heap_in_use() since reset()
    size_t heap_refusals() const;     // requests answered with null since reset()

    // The board as main() leaves it just before the sensor is touched: clock
    // tree (SystemClock_Config), pins (MX_GPIO_Init) and SPI1 (MX_SPI1_Init).
    // Defined in the host board library (kx_board_host), not the platform.
    void bring_up_spi();
};

}  // namespace kx::host
