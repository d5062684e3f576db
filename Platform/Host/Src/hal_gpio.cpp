// GPIO of the host platform: pin configuration and output levels on the port
// register images, with the edges of every output level recorded.
#include "host_state.h"

using kx::host::Call;
namespace detail = kx::host::detail;

namespace {

constexpr uint32_t kOpenDrainFlag = 0x10u;  // GPIO_MODE_x: bit 4 selects open drain

uint32_t pin_mode(const GPIO_TypeDef* port, uint32_t pin) { return (port->MODER >> (2u * pin)) & 3u; }

void set_field(volatile uint32_t& reg, uint32_t pos, uint32_t width, uint32_t value) {
    const uint32_t mask = ((1u << width) - 1u) << pos;
    reg = (reg & ~mask) | ((value << pos) & mask);
}

}  // namespace

extern "C" {

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init) {
    auto e = detail::log(Call::GpioInit);
    e->port = GPIOx;
    if (GPIOx == nullptr || GPIO_Init == nullptr) {
        e->applied = false;
        return;
    }
    e->gpio = *GPIO_Init;
    if (!detail::port_clocked(GPIOx)) {
        e->applied = false;  // an unclocked port ignores register writes
        return;
    }
    const GPIO_InitTypeDef& init = *GPIO_Init;
    for (uint32_t pin = 0; pin < 16u; ++pin) {
        if ((init.Pin & (1u << pin)) == 0u) {
            continue;
        }
        // Alternate function and output settings first, so the pin never
        // shows its new mode with stale driver settings.
        set_field(GPIOx->AFR[pin / 8u], 4u * (pin % 8u), 4u, init.Alternate);
        set_field(GPIOx->OTYPER, pin, 1u, (init.Mode & kOpenDrainFlag) != 0u ? 1u : 0u);
        set_field(GPIOx->OSPEEDR, 2u * pin, 2u, init.Speed);
        set_field(GPIOx->PUPDR, 2u * pin, 2u, init.Pull);
        set_field(GPIOx->MODER, 2u * pin, 2u, init.Mode & 3u);
    }
    if (GPIOx == kx::host::kChipSelectPort) {
        detail::update_chip_select();
    }
}

void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState) {
    auto e = detail::log(Call::GpioWritePin);
    e->port = GPIOx;
    e->pin = GPIO_Pin;
    e->level = PinState;
    if (GPIOx == nullptr || !detail::port_clocked(GPIOx)) {
        e->applied = false;
        return;
    }
    detail::State& s = detail::state();
    const bool high = PinState != GPIO_PIN_RESET;
    for (uint32_t pin = 0; pin < 16u; ++pin) {
        const uint32_t bit = 1u << pin;
        if ((GPIO_Pin & bit) == 0u || ((GPIOx->ODR & bit) != 0u) == high) {
            continue;
        }
        if (s.edges.size() < s.event_capacity) {
            s.edges.push_back({s.now_ns, GPIOx, static_cast<uint16_t>(bit), high,
                               pin_mode(GPIOx, pin) == GPIO_MODER_OUTPUT});
        }
    }
    if (high) {
        GPIOx->ODR = GPIOx->ODR | GPIO_Pin;
    } else {
        GPIOx->ODR = GPIOx->ODR & ~static_cast<uint32_t>(GPIO_Pin);
    }
    if (GPIOx == kx::host::kChipSelectPort && (GPIO_Pin & kx::host::kChipSelectPin) != 0u) {
        detail::update_chip_select();
    }
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
    // Nothing outside drives the board's pins: an output reads its own
    // level, an input reads its pull (high only with the pull-up).
    uint32_t idr = 0;
    for (uint32_t pin = 0; pin < 16u; ++pin) {
        const uint32_t bit = 1u << pin;
        const bool level = pin_mode(GPIOx, pin) == GPIO_MODER_OUTPUT
                               ? (GPIOx->ODR & bit) != 0u
                               : ((GPIOx->PUPDR >> (2u * pin)) & 3u) == GPIO_PULLUP;
        idr |= level ? bit : 0u;
    }
    GPIOx->IDR = idr;
    return (idr & GPIO_Pin) != 0u ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

}  // extern "C"
