// Internal state of the simulated board, shared by the HAL sources of the host
// platform. Tests see it only through kx::host::Board.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kx_host.h"

// The firmware defines the core-clock variable (system_stm32f3xx); a test
// of the platform alone may link without it, so the platform refers to it
// weakly and checks its address before use.
extern "C" __attribute__((weak)) uint32_t SystemCoreClock;  // NOLINT(readability-redundant-declaration)

namespace kx::host::detail {

struct HeapState {
    std::unordered_map<void*, std::size_t> blocks;  // live blocks handed out: requested size
    std::size_t in_use = 0;
    std::size_t cost = 0;      // in_use as the firmware heap would spend it
    std::size_t peak = 0;
    std::size_t allocations = 0;
    std::size_t refusals = 0;
    uint32_t requests = 0;     // malloc/calloc calls, for heap_fail_allocation
};

struct State {
    uint64_t now_ns = 0;
    // Sub-nanosecond part of the bus time: numerator over bit_rate_hz.
    uint64_t bus_remainder = 0;
    uint32_t bus_remainder_rate = 0;

    uint64_t tick_ms = 0;
    uint64_t tick_residual_ns = 0;
    uint32_t tick_priority = TICK_INT_PRIORITY;
    bool irq_disabled = false;

    std::optional<uint64_t> stop_at_ns;
    std::optional<uint64_t> calls_left;

    kx::sim::SpiDevice* device = nullptr;
    FaultPlan faults;

    std::vector<Event> events;
    std::array<uint64_t, kCallKinds> counts{};
    std::size_t event_capacity = SIZE_MAX;
    std::size_t frame_capacity = SIZE_MAX;

    std::vector<Frame> frames;
    std::vector<Frame> strays;
    std::vector<PinEdge> edges;
    bool cs_asserted = false;
    bool cs_frame_stored = false;  // the open chip-select period has an entry in frames

    uint32_t transfers = 0;
    uint32_t busy_polls_left = 0;

    HeapState heap;
};

State& state();

// A log entry that stays valid while further calls are logged (the firmware's
// callbacks log their own calls before the outer call knows its result).
class Entry {
public:
    explicit Entry(std::size_t index) : index_(index) {}
    Event* operator->() const;
private:
    std::size_t index_;  // SIZE_MAX: past the log capacity, a scratch entry
};

// Appends an entry for `call` at the current time, for the caller to fill in
// with the arguments and, later, the result.
Entry log(Call call);

// Lets virtual time pass; the HAL tick follows unless interrupts are masked.
void advance(uint64_t dt_ns);
// Clocks `bits` bit times at `rate_hz` without losing the fractions of a
// nanosecond between bytes.
void advance_bits(uint64_t bits, uint32_t rate_hz);

// Entry of a blocking call: throws when a budget is used up.
void enter_blocking_call();

// Recomputes the chip-select line after a change of PC13's mode or latch.
void update_chip_select();

// The open frame, or nullptr when chip select is high or the frame is beyond
// the log capacity.
Frame* open_frame();

bool port_clocked(const GPIO_TypeDef* port);
bool spi_clocked(const SPI_TypeDef* spi);
// PCLK feeding an SPI instance (PCLK2 for SPI1, PCLK1 for SPI2/3), 0 if unknown.
uint32_t spi_kernel_clock_hz(const SPI_TypeDef* spi);
kx::sim::SpiBusConfig bus_config(const SPI_TypeDef* spi);

void reset_registers();
void reset_heap();

}  // namespace kx::host::detail
