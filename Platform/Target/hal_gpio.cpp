// GPIO on the chip. Each pin gets its alternate function, speed, output type
// and pull before its mode changes, so a pin that becomes an output or an
// alternate function drives correctly from its first instant.
#include "stm32f3xx_hal.h"

namespace {
// Writes value into the width-bit field at pos of reg.
inline void put(volatile uint32_t& reg, uint32_t width, uint32_t pos, uint32_t value) {
    const uint32_t mask = ((1u << width) - 1u) << pos;
    reg = (reg & ~mask) | ((value << pos) & mask);
}
}  // namespace

extern "C" {

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init) {
    const uint32_t pins = GPIO_Init->Pin & GPIO_PIN_All;
    for (uint32_t pin = 0u; pin < 16u; ++pin) {
        if ((pins & (1u << pin)) == 0u) {
            continue;
        }
        put(GPIOx->AFR[pin >> 3u], 4u, 4u * (pin & 7u), GPIO_Init->Alternate);
        put(GPIOx->OSPEEDR, 2u, 2u * pin, GPIO_Init->Speed);
        put(GPIOx->OTYPER, 1u, pin, GPIO_Init->Mode >> 4u);  // bit 4 of Mode: open drain
        put(GPIOx->PUPDR, 2u, 2u * pin, GPIO_Init->Pull);
        put(GPIOx->MODER, 2u, 2u * pin, GPIO_Init->Mode);
    }
}

// Through BSRR only: one write, no read-modify-write of ODR that an
// interrupt could tear.
void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState) {
    GPIOx->BSRR = PinState != GPIO_PIN_RESET ? uint32_t{GPIO_Pin} : uint32_t{GPIO_Pin} << 16u;
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
    return (GPIOx->IDR & GPIO_Pin) != 0u ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

}  // extern "C"
