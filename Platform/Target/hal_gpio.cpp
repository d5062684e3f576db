// GPIO on the chip. A pin's output type, speed, pull and alternate function
// are in place before its mode changes, so a pin that becomes an output or
// alternate function drives correctly from its first instant.
#include "stm32f3xx_hal.h"

namespace {
// Replaces the bits of mask in reg with value.
inline void modify(volatile uint32_t& reg, uint32_t mask, uint32_t value) {
    reg = (reg & ~mask) | value;
}
}  // namespace

extern "C" {

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init) {
    const uint32_t pins = GPIO_Init->Pin & GPIO_PIN_All;
    const uint32_t mode = GPIO_Init->Mode & 3u;
    const uint32_t open_drain = (GPIO_Init->Mode >> 4u) & 1u;
    const uint32_t pull = GPIO_Init->Pull & 3u;
    const uint32_t speed = GPIO_Init->Speed & 3u;
    const uint32_t af = GPIO_Init->Alternate & 0xFu;

    // Field masks and values of all selected pins, so that each register is
    // written once.
    uint32_t mask2 = 0u, mode2 = 0u, pull2 = 0u, speed2 = 0u, type1 = 0u;
    uint32_t mask4[2] = {0u, 0u}, af4[2] = {0u, 0u};
    for (uint32_t pin = 0u; pin < 16u; ++pin) {
        if ((pins & (1u << pin)) == 0u) {
            continue;
        }
        const uint32_t shift2 = 2u * pin;
        const uint32_t shift4 = 4u * (pin & 7u);
        mask2 |= 3u << shift2;
        mode2 |= mode << shift2;
        pull2 |= pull << shift2;
        speed2 |= speed << shift2;
        type1 |= open_drain << pin;
        mask4[pin >> 3u] |= 0xFu << shift4;
        af4[pin >> 3u] |= af << shift4;
    }

    modify(GPIOx->AFR[0], mask4[0], af4[0]);
    modify(GPIOx->AFR[1], mask4[1], af4[1]);
    modify(GPIOx->OSPEEDR, mask2, speed2);
    modify(GPIOx->OTYPER, pins, type1);
    modify(GPIOx->PUPDR, mask2, pull2);
    modify(GPIOx->MODER, mask2, mode2);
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
