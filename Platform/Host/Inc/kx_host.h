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
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "spi_device.h"
#include "stm32f3xx_hal.h"

namespace kx::host {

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

const char* to_string(Call call);

// One platform call. Only the members that belong to `call` are meaningful.
struct Event {
    Call call{};
    uint64_t t_ns = 0;                 // virtual time when the call was made
    HAL_StatusTypeDef result = HAL_OK; // for calls that return a status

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

// Everything exchanged during one chip-select-low period.
struct Frame {
    uint64_t start_ns = 0;             // chip select falling edge
    uint64_t end_ns = 0;               // chip select rising edge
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
    // with this status; no byte reaches the device and the receive buffer is
    // left as it was.
    struct TransferFault {
        uint32_t index;
        HAL_StatusTypeDef status;
    };
    std::vector<TransferFault> transfers;
    // Fail every transfer from this index on (an unplugged bus).
    std::optional<uint32_t> fail_all_from;
    HAL_StatusTypeDef fail_all_status = HAL_ERROR;

    std::optional<ClockStep> clock_step;        // that step returns...
    HAL_StatusTypeDef clock_step_status = HAL_TIMEOUT;
    bool spi_init = false;                      // HAL_SPI_Init returns HAL_ERROR
    bool heap_exhausted = false;                // malloc returns null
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

class Board {
public:
    static Board& instance();

    // Power-on state: clock 0, registers at their reset values, empty log,
    // no faults, no device, no budget, HAL tick 0, SystemCoreClock 8 MHz.
    void reset();

    void attach(kx::sim::SpiDevice* device);  // nullptr: MISO reads 0xFF
    FaultPlan& faults();

    uint64_t now_ns() const;
    void advance_ns(uint64_t dt_ns);           // lets time pass outside the firmware
    void stop_at(uint64_t t_ns);               // see TimeBudgetExhausted

    const std::vector<Event>& events() const;
    std::vector<Event> events_of(Call call) const;
    const std::vector<Frame>& frames() const;
    const std::vector<PinEdge>& pin_edges() const;
    bool chip_select_low() const;
    uint32_t spi_bit_rate_hz() const;           // 0 until hspi1 is initialised
    uint32_t transfers_made() const;            // HAL_SPI_TransmitReceive calls since reset
    uint32_t core_clock_hz() const;
    bool irq_disabled() const;

    // Heap accounting of the host malloc/free used by the firmware code.
    size_t heap_in_use() const;
    size_t heap_allocations() const;
};

}  // namespace kx::host
