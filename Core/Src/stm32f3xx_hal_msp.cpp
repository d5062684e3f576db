// Low-level set-up that HAL_Init calls back: the system-configuration and
// power-controller clocks.
#include "stm32f3xx_hal.h"

extern "C" void HAL_MspInit(void) {
    __HAL_RCC_SYSCFG_CLK_ENABLE();
    __HAL_RCC_PWR_CLK_ENABLE();
}
