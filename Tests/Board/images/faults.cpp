// What the chip faults on, and what the board cannot run past: reserved
// addresses, stores to flash, FP use without CPACR access, undefined
// instructions, a peripheral the board has no model of, too few flash wait
// states, and accesses that reach no register.
#include "runtime.h"

namespace {

// HSE 8 MHz, PLL x9: 72 MHz with the given number of flash wait states.
void clock_72mhz(uint32_t latency) {
    FLASH->ACR = (FLASH->ACR & ~FLASH_ACR_LATENCY_Msk) | (latency << FLASH_ACR_LATENCY_Pos);
    RCC->CR |= RCC_CR_HSEON_Msk;
    while (!(RCC->CR & RCC_CR_HSERDY_Msk)) {
    }
    RCC->CFGR = RCC_CFGR_PLLSRC_Msk | (7u << RCC_CFGR_PLLMUL_Pos) | (4u << RCC_CFGR_PPRE1_Pos);
    RCC->CR |= RCC_CR_PLLON_Msk;
    while (!(RCC->CR & RCC_CR_PLLRDY_Msk)) {
    }
    RCC->CFGR |= RCC_CFGR_SW_PLL;
    while (((RCC->CFGR & RCC_CFGR_SWS_Msk) >> RCC_CFGR_SWS_Pos) != RCC_CFGR_SW_PLL) {
    }
}

}  // namespace

extern "C" __attribute__((noinline)) uint32_t probe_reserved() { return mmio<uint32_t>(0x60000000u); }
extern "C" __attribute__((noinline)) void store_to_flash() { mmio<uint32_t>(0x08001000u) = 1; }
extern "C" __attribute__((noinline)) uint32_t use_fpu(uint32_t x) {
    volatile float y = static_cast<float>(x);
    return static_cast<uint32_t>(y * 3.0f);
}

// Loops like the default one, except in the mode that faults inside it.
extern "C" void HardFault_Handler() {
    if (g_mode == 10) g_result[2] = probe_reserved();
    for (;;) {
    }
}

int main() {
    switch (g_mode) {
        case 0:
            g_result[1] = probe_reserved();
            break;
        case 1:
            store_to_flash();
            break;
        case 2:  // FP with CPACR still denying access
            g_result[1] = use_fpu(2);
            break;
        case 3:  // the same with access granted
            SCB->CPACR |= SCB_CPACR_FULL;
            __DSB();
            __ISB();
            g_result[1] = use_fpu(2);
            break;
        case 4:  // TIM2: a peripheral of the chip the board does not model
            mmio<uint32_t>(0x40000000u) = 1;
            break;
        case 5:
            clock_72mhz(0);
            break;
        case 6:
            clock_72mhz(2);
            g_result[1] = RCC->CFGR;
            break;
        case 7: {  // accesses that reach no register
            RCC->AHBENR |= RCC_AHBENR_GPIOCEN_Msk;
            mmio<uint32_t>(GPIOC_BASE + 0x2Cu) = 0x1234u;  // past the last register
            GPIOC->IDR = 0xFFFFu;                          // read-only
            SCB->AIRCR = 3u << SCB_AIRCR_PRIGROUP_Pos;     // no key
            g_result[1] = mmio<uint32_t>(GPIOC_BASE + 0x2Cu);
            g_result[2] = (SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos;
            break;
        }
        case 8:
            asm volatile("udf #7");
            break;
        case 9:  // an enabled device interrupt with no handler of its own
            NVIC->ISER[0] = 1u << 1;
            NVIC->ISPR[0] = 1u << 1;
            __DSB();
            __ISB();
            break;
        case 10:  // a fault in the hard fault handler
            g_result[1] = probe_reserved();
            break;
        default:
            break;
    }
    return 0;
}
