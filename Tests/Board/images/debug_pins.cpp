// Firmware that takes a debug pin: PA13 (SWDIO) becomes an output, then the
// core reads its port for ever.
#include "runtime.h"

int main() {
    RCC->AHBENR |= RCC_AHBENR_GPIOAEN_Msk;
    GPIOA->MODER = (GPIOA->MODER & ~(3u << 26)) | (1u << 26);
    for (;;) g_result[0] = GPIOA->IDR;
}
