// Ways for an image to end, one per build (KX_STOP picks it, since vboard's
// command line cannot choose a mode in RAM): what `vboard run` must tell its
// caller through the exit status.
//   0 keeps running (polls a pin for ever)      4 sits in a fault handler that keeps working
//   1 Error_Handler: interrupts masked, a loop   5 locks up: a fault in the fault handler
//   2 an endless loop in main                    6 uses a peripheral the board does not model
//   3 a bus fault, then HardFault_Handler's loop
#include "runtime.h"

#ifndef KX_STOP
#error "KX_STOP selects how the image ends"
#endif

extern "C" {

__attribute__((noinline)) uint32_t probe_reserved() { return mmio<uint32_t>(0x60000000u); }

[[noreturn]] __attribute__((noinline)) void Error_Handler() {
    __disable_irq();
    for (;;) {
    }
}

// Mode 4 toggles a pin here for ever: no endless loop the board can see,
// yet the firmware has stopped doing its work.
void HardFault_Handler() {
    if (KX_STOP == 5) (void)probe_reserved();
    for (;;) {
        if (KX_STOP == 4) GPIOA->ODR ^= 1u;
    }
}

}  // extern "C"

int main() {
    RCC->AHBENR |= RCC_AHBENR_GPIOAEN_Msk;
    GPIOA->MODER = (GPIOA->MODER & ~3u) | 1u;  // PA0 an output
    switch (KX_STOP) {
        case 1:
            Error_Handler();
        case 2:
            for (;;) {
            }
        case 3:
        case 4:
        case 5:
            g_result[0] = probe_reserved();
            break;
        case 6:
            mmio<uint32_t>(0x40000000u) = 1;  // TIM2
            break;
        default:
            break;
    }
    for (;;) g_result[1] = GPIOA->IDR;
}
