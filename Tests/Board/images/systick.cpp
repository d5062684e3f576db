// SysTick: clock source, COUNTFLAG, the counter itself, and a WFI that
// sleeps until the next tick.
#include "runtime.h"

namespace {
volatile uint32_t ticks;
}

extern "C" void SysTick_Handler() { ticks = ticks + 1; }

int main() {
    switch (g_mode) {
        case 0:  // core clock: a wrap every LOAD + 1 cycles
        case 1:  // core clock / 8
            SysTick->LOAD = 999;
            SysTick->VAL = 0;
            SysTick->CTRL = SysTick_CTRL_ENABLE_Msk | SysTick_CTRL_TICKINT_Msk |
                            (g_mode == 0 ? SysTick_CTRL_CLKSOURCE_Msk : 0u);
            while (ticks < 6) {
            }
            SysTick->CTRL = 0;
            break;
        case 2: {  // COUNTFLAG without the interrupt
            SysTick->LOAD = 99;
            SysTick->VAL = 0;
            SysTick->CTRL = SysTick_CTRL_ENABLE_Msk | SysTick_CTRL_CLKSOURCE_Msk;
            const uint32_t v1 = SysTick->VAL;
            const uint32_t v2 = SysTick->VAL;
            g_result[1] = v1;
            g_result[2] = v2;
            uint32_t polls = 0;
            uint32_t ctrl = 0;
            do {
                ctrl = SysTick->CTRL;
                ++polls;
            } while (!(ctrl & SysTick_CTRL_COUNTFLAG_Msk) && polls < 100000);
            g_result[3] = polls;
            g_result[4] = SysTick->CTRL & SysTick_CTRL_COUNTFLAG_Msk;  // cleared by the read above
            SysTick->CTRL = 0;
            g_result[5] = SysTick->CALIB;
            g_result[6] = ticks;
            break;
        }
        case 3:  // WFI sleeps to the tick one second later (8 MHz after reset)
            SysTick->LOAD = 7999999;
            SysTick->VAL = 0;
            SysTick->CTRL = SysTick_CTRL_ENABLE_Msk | SysTick_CTRL_TICKINT_Msk |
                            SysTick_CTRL_CLKSOURCE_Msk;
            asm volatile("wfi");
            g_result[1] = ticks;
            SysTick->CTRL = 0;
            break;
        default:
            break;
    }
    return 0;
}
