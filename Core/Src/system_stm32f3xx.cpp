// Device layer: the core-clock variable and the set-up the reset entry runs
// before the C runtime.
#include "stm32f3xx_hal.h"

// After reset the core runs from the 8 MHz HSI; the clock configuration
// keeps this current.
uint32_t SystemCoreClock = 8000000u;

// Full access to the floating-point coprocessors CP10 and CP11. Nothing else:
// the clocks are set up later by the application, and the vector table stays
// where the device boots from.
extern "C" void SystemInit(void) {
    SCB->CPACR = SCB->CPACR | SCB_CPACR_CP10_Msk | SCB_CPACR_CP11_Msk;
    __DSB();
    __ISB();
}
