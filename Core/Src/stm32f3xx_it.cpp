// Exception handlers. A fault stops the firmware in its own handler's loop
// (a debugger sees which one); SVC, debug monitor and PendSV are not used and
// return at once; SysTick drives the millisecond tick.
#include "stm32f3xx_it.h"

#include "stm32f3xx_hal.h"

extern "C" {

void NMI_Handler(void) {
    for (;;) {
    }
}

void HardFault_Handler(void) {
    for (;;) {
    }
}

void MemManage_Handler(void) {
    for (;;) {
    }
}

void BusFault_Handler(void) {
    for (;;) {
    }
}

void UsageFault_Handler(void) {
    for (;;) {
    }
}

void SVC_Handler(void) {}

void DebugMon_Handler(void) {}

void PendSV_Handler(void) {}

void SysTick_Handler(void) { HAL_IncTick(); }

}  // extern "C"
