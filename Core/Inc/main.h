// Application entry of the sensor board: the module record that holds the
// firmware's results, and the trap the firmware stops in when the board
// cannot be set up.
#pragma once

#include "Korvex_ICM20649.h"
#include "stm32f3xx_hal.h"

// The one module record; every driver call of the main loop updates it.
extern Korvex_ICM20649 ICM20649_Module;

extern "C" {
// Masks interrupts (the millisecond tick stops with them) and loops until reset.
[[noreturn]] void Error_Handler(void);
// HSE 8 MHz -> PLL x9 -> 72 MHz core and APB2, 36 MHz APB1, I2C1 on SYSCLK.
void SystemClock_Config(void);
}
