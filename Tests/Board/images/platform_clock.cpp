// The platform layer's clock set-up on the board: HSE through the PLL input
// divider. g_mode is HSEPredivValue (0 divides by 1, 1 by 2); the PLL
// multiplies by 9 and the flash gets the wait states the expected clock
// needs (2 for 72 MHz, 1 for 36 MHz), so a divider undone after it was set
// runs the core faster than its wait states allow.
#include "runtime.h"
#include "stm32f3xx_hal.h"

extern "C" {
uint32_t SystemCoreClock = 8000000u;
void HAL_MspInit(void) {}
void SysTick_Handler() { HAL_IncTick(); }
// The structures' zero fill.
void* memset(void* dst, int c, unsigned n) {
    auto* p = static_cast<volatile unsigned char*>(dst);
    for (unsigned i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(c);
    return dst;
}
}

int main() {
    HAL_Init();
    RCC_OscInitTypeDef osc = {};
    osc.OscillatorType = RCC_OSCILLATORTYPE_HSE;
    osc.HSEState = RCC_HSE_ON;
    osc.HSEPredivValue = g_mode;
    osc.HSIState = RCC_HSI_ON;
    osc.PLL.PLLState = RCC_PLL_ON;
    osc.PLL.PLLSource = RCC_PLLSOURCE_HSE;
    osc.PLL.PLLMUL = RCC_PLL_MUL9;
    g_result[1] = HAL_RCC_OscConfig(&osc);
    RCC_ClkInitTypeDef clk = {};
    clk.ClockType = RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
    clk.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
    clk.AHBCLKDivider = RCC_SYSCLK_DIV1;
    clk.APB1CLKDivider = RCC_HCLK_DIV2;
    clk.APB2CLKDivider = RCC_HCLK_DIV1;
    g_result[2] = HAL_RCC_ClockConfig(&clk, g_mode ? FLASH_LATENCY_1 : FLASH_LATENCY_2);
    g_result[3] = HAL_RCC_GetSysClockFreq();
    g_result[4] = RCC->CFGR2;
    return 0;
}
