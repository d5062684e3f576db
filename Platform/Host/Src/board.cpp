// The simulated board: register images, virtual clock, chip-select line,
// logs and the test-facing kx::host::Board.
#include <cstring>

#include "host_state.h"
#include "kx_clock_tree.h"
#include "kx_spi_encoding.h"

// Register blocks the firmware reaches through RCC, GPIOx, SPIx, ... on host.
RCC_TypeDef kx_host_RCC;
// Objects with static storage start all zero; the non-zero reset values arrive only with
// reset_registers().
FLASH_TypeDef kx_host_FLASH;
GPIO_TypeDef kx_host_GPIOA, kx_host_GPIOB, kx_host_GPIOC, kx_host_GPIOD, kx_host_GPIOE,
    kx_host_GPIOF;
SPI_TypeDef kx_host_SPI1, kx_host_SPI2, kx_host_SPI3;
SysTick_Type kx_host_SysTick;
SCB_Type kx_host_SCB;
NVIC_Type kx_host_NVIC;


namespace kx::host {
namespace detail {

namespace {
constexpr uint64_t kNsPerMs = 1'000'000;
constexpr uint64_t kNsPerS = 1'000'000'000;


// Zeroes a whole register block. Callers clear first and then write the registers whose reset
// value is not zero; the reverse order would wipe those.
template <typename Block>
void clear(Block& block) {
    std::memset(const_cast<Block*>(&block), 0, sizeof block);
}

void reset_gpio(GPIO_TypeDef& port, uint32_t moder, uint32_t ospeedr, uint32_t pupdr) {
    clear(port);
    port.MODER = moder;
    port.OSPEEDR = ospeedr;
    port.PUPDR = pupdr;
}

void reset_spi(SPI_TypeDef& spi) {
    clear(spi);
    spi.CR2 = SPI_CR2_RESET;
    spi.SR = SPI_SR_RESET;
    spi.CRCPR = SPI_CRCPR_RESET;
}

// Shared sink for calls logged past the event capacity, so callers can fill in an entry without
// checking whether it is stored. Each such call overwrites the previous one's contents.
Event scratch_event;
}  // namespace

State& state() {
    // Never destroyed: free() may still be called while the process exits.
    static State* const s = new State;
    return *s;
}

// Writes the images directly, so nothing here is logged and the chip-select state is not
// recomputed. Board::reset() therefore replaces the State as well; calling this alone could leave
// cs_asserted out of step with PC13.
void reset_registers() {
    clear(kx_host_RCC);
    kx_host_RCC.CR = RCC_CR_RESET;
    kx_host_RCC.AHBENR = RCC_AHBENR_RESET;
    kx_host_RCC.CSR = RCC_CSR_RESET;

    clear(kx_host_FLASH);
    kx_host_FLASH.ACR = FLASH_ACR_RESET;

    // Ports A and B have their own reset constants because their debug pins do not come out of
    // reset as plain inputs; the other ports start with all pins as inputs.
    reset_gpio(kx_host_GPIOA, GPIOA_MODER_RESET, GPIOA_OSPEEDR_RESET, GPIOA_PUPDR_RESET);
    reset_gpio(kx_host_GPIOB, GPIOB_MODER_RESET, GPIOB_OSPEEDR_RESET, GPIOB_PUPDR_RESET);
    for (GPIO_TypeDef* port : {&kx_host_GPIOC, &kx_host_GPIOD, &kx_host_GPIOE, &kx_host_GPIOF}) {
        reset_gpio(*port, 0u, 0u, 0u);
    }

    for (SPI_TypeDef* spi : {&kx_host_SPI1, &kx_host_SPI2, &kx_host_SPI3}) {
        reset_spi(*spi);
    }

    clear(kx_host_SysTick);
    clear(kx_host_SCB);
    kx_host_SCB.CPUID = SCB_CPUID_VALUE;
    // The key field of AIRCR reads back a different value from the one a write must carry; the
    // image holds the read value.
    kx_host_SCB.AIRCR = SCB_AIRCR_VECTKEY_READ << SCB_AIRCR_VECTKEY_Pos;
    clear(kx_host_NVIC);
}

// Looks the event up by index on every access, because a later log() call may reallocate the
// vector and would leave a stored pointer dangling. SIZE_MAX marks an entry that was not stored.
Event* Entry::operator->() const {
    return index_ == SIZE_MAX ? &scratch_event : &state().events[index_];
}

// Counts the call before checking capacity, so count_of() stays exact when the log is full. The
// caller fills in the remaining members through the returned Entry.
Entry log(Call call) {
    State& s = state();
    ++s.counts[static_cast<std::size_t>(call)];
    std::size_t index = SIZE_MAX;
    Event* e = &scratch_event;
    if (s.events.size() < s.event_capacity) {
        index = s.events.size();
        e = &s.events.emplace_back();
    } else {
        *e = Event{};
    }
    e->call = call;
    e->t_ns = s.now_ns;
    return Entry(index);
}

// Virtual time moves on regardless, but the tick only while interrupts are enabled. The residual
// carries part milliseconds between calls: 1.5 ms gives one tick and keeps 500,000 ns, and a
// further 0.7 ms makes 1,200,000 ns, so a second tick with 200,000 ns left.
void advance(uint64_t dt_ns) {
    State& s = state();
    s.now_ns += dt_ns;
    if (!s.irq_disabled) {
        s.tick_residual_ns += dt_ns;
        s.tick_ms += s.tick_residual_ns / kNsPerMs;
        s.tick_residual_ns %= kNsPerMs;
    }
}

// Converts bit times to nanoseconds without drift by carrying the division remainder. At 2.25 MHz
// one byte is 8,000,000,000 / 2,250,000 = 3555 ns, remainder 1,250,000; the next byte then takes
// 3556 ns, and nine bytes take exactly 32,000 ns. rate_hz must not be 0, as it is the divisor.
void advance_bits(uint64_t bits, uint32_t rate_hz) {
    State& s = state();
    // The remainder is in units of 1/rate_hz ns, so it means nothing at another rate and is
    // dropped when the rate changes.
    if (rate_hz != s.bus_remainder_rate) {
        s.bus_remainder = 0;
        s.bus_remainder_rate = rate_hz;
    }
    const uint64_t numerator = bits * kNsPerS + s.bus_remainder;
    s.bus_remainder = numerator % rate_hz;
    advance(numerator / rate_hz);
}

void enter_blocking_call() {
    // The call budget is counted down through s (cppcheck takes it for const).
    // cppcheck-suppress constVariable
    State& s = state();
    // Reaching the limit exactly already stops. Time is checked first, so a call stopped here does
    // not use up the call budget.
    if (s.stop_at_ns && s.now_ns >= *s.stop_at_ns) {
        throw TimeBudgetExhausted();
    }
    // With a budget of 2, two calls pass and the third throws. The count stays at 0, so further
    // calls keep throwing.
    if (s.calls_left) {
        if (*s.calls_left == 0) {
            throw CallBudgetExhausted();
        }
        --*s.calls_left;
    }
}

// Null when chip select is high or the current frame was not stored for lack of capacity. The
// pointer is good only until another frame is appended.
Frame* open_frame() {
    State& s = state();
    return s.cs_asserted && s.cs_frame_stored ? &s.frames.back() : nullptr;
}

// Derives the line from the port registers, so it has to run after a change to either PC13's mode
// or its output latch. Only a real change of state goes further; repeated writes of the same level
// make no new frame.
void update_chip_select() {
    State& s = state();
    constexpr uint32_t pin = 13u;
    static_assert(kChipSelectPin == (1u << pin));
    const GPIO_TypeDef& port = *kChipSelectPort;
    // MODER holds two bits per pin, so pin 13 sits in bits 26 and 27.
    const bool output = ((port.MODER >> (2u * pin)) & 3u) == GPIO_MODER_OUTPUT;
    const bool asserted = output && (port.ODR & kChipSelectPin) == 0u;
    if (asserted == s.cs_asserted) {
        return;
    }
    s.cs_asserted = asserted;
    if (s.device != nullptr) {
        // The device is brought up to the present before it sees the edge, so whatever it does
        // with elapsed time happens under the old chip-select level.
        s.device->advance_to(s.now_ns);
        s.device->chip_select(asserted, s.now_ns);
    }
    if (asserted) {
        // Remembered for the whole frame: if the falling edge was not stored, the rising edge must
        // not close an older frame at the back of the vector.
        s.cs_frame_stored = s.frames.size() < s.frame_capacity;
        if (s.cs_frame_stored) {
            Frame& f = s.frames.emplace_back();
            f.start_ns = s.now_ns;
        }
    } else if (s.cs_frame_stored) {
        s.frames.back().end_ns = s.now_ns;
        s.frames.back().open = false;
        s.cs_frame_stored = false;
    }
}

// A port that is not in the table counts as unclocked.
bool port_clocked(const GPIO_TypeDef* port) {
    struct PortClock {
        const GPIO_TypeDef* port;
        uint32_t enable;
    };
    const PortClock clocks[] = {
        {GPIOA, RCC_AHBENR_GPIOAEN_Msk}, {GPIOB, RCC_AHBENR_GPIOBEN_Msk},
        {GPIOC, RCC_AHBENR_GPIOCEN_Msk}, {GPIOD, RCC_AHBENR_GPIODEN_Msk},
        {GPIOE, RCC_AHBENR_GPIOEEN_Msk}, {GPIOF, RCC_AHBENR_GPIOFEN_Msk},
    };
    for (const PortClock& c : clocks) {
        if (c.port == port) {
            return (RCC->AHBENR & c.enable) != 0u;
        }
    }
    return false;
}

// SPI1 is enabled on APB2, SPI2 and SPI3 on APB1; spi_kernel_clock_hz() follows the same split.
bool spi_clocked(const SPI_TypeDef* spi) {
    if (spi == SPI1) {
        return (RCC->APB2ENR & RCC_APB2ENR_SPI1EN_Msk) != 0u;
    }
    if (spi == SPI2) {
        return (RCC->APB1ENR & RCC_APB1ENR_SPI2EN_Msk) != 0u;
    }
    if (spi == SPI3) {
        return (RCC->APB1ENR & RCC_APB1ENR_SPI3EN_Msk) != 0u;
    }
    return false;
}

uint32_t spi_kernel_clock_hz(const SPI_TypeDef* spi) {
    if (spi == SPI1) {
        return HAL_RCC_GetPCLK2Freq();
    }
    if (spi == SPI2 || spi == SPI3) {
        return HAL_RCC_GetPCLK1Freq();
    }
    return 0u;
}

// Reads the settings back from the registers, not from a HAL handle. A rate of 0 means no bit
// clock: the peripheral is unclocked, in which case the other fields keep their defaults, or it is
// not in master mode.
kx::sim::SpiBusConfig bus_config(const SPI_TypeDef* spi) {
    kx::sim::SpiBusConfig bus;
    if (!spi_clocked(spi)) {
        bus.bit_rate_hz = 0u;
        return bus;
    }
    const uint32_t cr1 = spi->CR1;
    bus.cpol = (cr1 & SPI_CR1_CPOL_Msk) != 0u;
    bus.cpha = (cr1 & SPI_CR1_CPHA_Msk) != 0u;
    bus.lsb_first = (cr1 & SPI_CR1_LSBFIRST_Msk) != 0u;
    // The DS field holds the frame length minus one: 7 means 8 bits.
    bus.bits = static_cast<uint8_t>(((spi->CR2 & SPI_CR2_DS_Msk) >> SPI_CR2_DS_Pos) + 1u);
    bus.bit_rate_hz = (cr1 & SPI_CR1_MSTR_Msk) != 0u
                          ? kx_spi_bit_rate_hz(spi_kernel_clock_hz(spi), cr1)
                          : 0u;
    return bus;
}

}  // namespace detail

// There is no default case, so the compiler can warn about an enumerator without a name. The final
// return covers values outside the enumeration.
const char* to_string(Call call) {
    switch (call) {
        case Call::HalInit: return "HAL_Init";
        case Call::NvicSetPriorityGrouping: return "HAL_NVIC_SetPriorityGrouping";
        case Call::InitTick: return "HAL_InitTick";
        case Call::RccOscConfig: return "HAL_RCC_OscConfig";
        case Call::RccClockConfig: return "HAL_RCC_ClockConfig";
        case Call::RccPeriphClkConfig: return "HAL_RCCEx_PeriphCLKConfig";
        case Call::ClockEnable: return "KX_RCC_EnableClock";
        case Call::GpioInit: return "HAL_GPIO_Init";
        case Call::GpioWritePin: return "HAL_GPIO_WritePin";
        case Call::SpiInit: return "HAL_SPI_Init";
        case Call::SpiTransmitReceive: return "HAL_SPI_TransmitReceive";
        case Call::SpiGetState: return "HAL_SPI_GetState";
        case Call::Delay: return "HAL_Delay";
        case Call::DisableIrq: return "__disable_irq";
        case Call::EnableIrq: return "__enable_irq";
    }
    return "?";
}

using detail::state;

Board& Board::instance() {
    static Board board;
    return board;
}

// Assigns into the existing State, so references from faults(), events() or frames() still refer
// to live objects, but pointers to their elements dangle. The device is dropped without being told
// of a chip-select edge.
void Board::reset() {
    detail::State& s = state();
    s = detail::State{};
    detail::reset_registers();
    detail::reset_heap();
    // The address can be null only for a weak symbol that nothing in the link defines; the check
    // keeps the write from going through it.
    if (&SystemCoreClock != nullptr) {
        SystemCoreClock = HSI_VALUE;
    }
}

// The board does not own the device, which must outlive its attachment. One attached while chip
// select is low gets no falling edge until the line has gone high and low again.
void Board::attach(kx::sim::SpiDevice* device) { state().device = device; }
FaultPlan& Board::faults() { return state().faults; }

uint64_t Board::now_ns() const { return state().now_ns; }
// detail::advance() moves only the clock and tick, so the device is told of the new time
// separately.
void Board::advance_ns(uint64_t dt_ns) {
    detail::advance(dt_ns);
    if (state().device != nullptr) {
        state().device->advance_to(state().now_ns);
    }
}
// Takes an absolute virtual time: to run 5 ms more, pass now_ns() + 5,000,000.
void Board::stop_at(uint64_t t_ns) { state().stop_at_ns = t_ns; }
void Board::stop_after_calls(uint64_t blocking_calls) { state().calls_left = blocking_calls; }

const std::vector<Event>& Board::events() const { return state().events; }
// Returns copies, which outlive reset(), but only of stored events, so there may be fewer than
// count_of() reports.
std::vector<Event> Board::events_of(Call call) const {
    std::vector<Event> out;
    for (const Event& e : state().events) {
        if (e.call == call) {
            out.push_back(e);
        }
    }
    return out;
}
uint64_t Board::count_of(Call call) const {
    return state().counts[static_cast<std::size_t>(call)];
}
// Limits later additions only; entries already stored beyond the new capacity stay.
void Board::set_log_capacity(std::size_t events, std::size_t frames) {
    state().event_capacity = events;
    state().frame_capacity = frames;
}

const std::vector<Frame>& Board::frames() const { return state().frames; }
const std::vector<Frame>& Board::stray_transfers() const { return state().strays; }
const std::vector<PinEdge>& Board::pin_edges() const { return state().edges; }
bool Board::chip_select_low() const { return state().cs_asserted; }
// Worked out from the registers at each call, so it follows later changes to the clock tree.
uint32_t Board::spi_bit_rate_hz() const { return detail::bus_config(SPI1).bit_rate_hz; }
kx::sim::SpiBusConfig Board::spi_bus() const { return detail::bus_config(SPI1); }
uint32_t Board::transfers_made() const { return state().transfers; }
uint32_t Board::core_clock_hz() const { return HAL_RCC_GetHCLKFreq(); }
bool Board::irq_disabled() const { return state().irq_disabled; }

size_t Board::heap_in_use() const { return state().heap.in_use; }
size_t Board::heap_allocations() const { return state().heap.allocations; }
size_t Board::heap_peak() const { return state().heap.peak; }
size_t Board::heap_refusals() const { return state().heap.refusals; }

}  // namespace kx::host
