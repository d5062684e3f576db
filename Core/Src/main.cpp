// Application entry: bring up the platform, the clock tree, the pins and
// SPI1, put the sensor into its working configuration, then collect every
// full FIFO batch into the module record for ever.
#include "main.h"

#include "gpio.h"
#include "spi.h"

// Zero-initialised: every field reads 0 until the driver fills it.
Korvex_ICM20649 ICM20649_Module;

namespace {
// The image collects FIFO batches. A test image built with
// KX_LOOP_FROM_REGISTER leaves the FIFO off and reads single samples from the
// data registers instead, so that the register path runs on a board too.
#ifdef KX_LOOP_FROM_REGISTER
constexpr ICM20649_FIFO_Ability kFifo = FIFO_DISABLE;
constexpr ICM20649_Get_DATA kPath = FROM_REGISTER;
#else
constexpr ICM20649_FIFO_Ability kFifo = FIFO_ENABLE;
constexpr ICM20649_Get_DATA kPath = FROM_FIFO;
#endif
}  // namespace

int main(void) {
    HAL_Init();
    SystemClock_Config();
    MX_GPIO_Init();
    MX_SPI1_Init();
    KX_ICM20649_initialize(&ICM20649_Module);
    KX_ICM20649_Configuration(&ICM20649_Module, kFifo);
    for (;;) {
        KX_ICM20649_Get_Data(&ICM20649_Module, kPath);
    }
}

extern "C" void SystemClock_Config(void) {
    RCC_OscInitTypeDef osc = {};
    osc.OscillatorType = RCC_OSCILLATORTYPE_HSE;
    osc.HSEState = RCC_HSE_ON;
    osc.HSEPredivValue = RCC_HSE_PREDIV_DIV1;
    osc.LSEState = RCC_LSE_OFF;
    osc.HSIState = RCC_HSI_ON;
    osc.HSICalibrationValue = 0u;
    osc.LSIState = RCC_LSI_OFF;
    osc.PLL.PLLState = RCC_PLL_ON;
    osc.PLL.PLLSource = RCC_PLLSOURCE_HSE;
    osc.PLL.PLLMUL = RCC_PLL_MUL9;
    if (HAL_RCC_OscConfig(&osc) != HAL_OK) {
        Error_Handler();
    }

    RCC_ClkInitTypeDef clk = {};
    clk.ClockType = RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1 |
                    RCC_CLOCKTYPE_PCLK2;
    clk.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
    clk.AHBCLKDivider = RCC_SYSCLK_DIV1;
    clk.APB1CLKDivider = RCC_HCLK_DIV2;
    clk.APB2CLKDivider = RCC_HCLK_DIV1;
    if (HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_2) != HAL_OK) {
        Error_Handler();
    }

    RCC_PeriphCLKInitTypeDef periph = {};
    periph.PeriphClockSelection = RCC_PERIPHCLK_I2C1;
    periph.I2c1ClockSelection = RCC_I2C1CLKSOURCE_SYSCLK;
    if (HAL_RCCEx_PeriphCLKConfig(&periph) != HAL_OK) {
        Error_Handler();
    }
}

// Kept out of line so that a stopped core is found in Error_Handler itself,
// not in whichever set-up step failed.
extern "C" __attribute__((noinline)) void Error_Handler(void) {
    __disable_irq();
    for (;;) {
    }
}
