// Pins of the sensor board (SPI1's own pins are set up with the peripheral).
#pragma once

#include "stm32f3xx_hal.h"

extern "C" {
// Port clocks C, F, A, B; the sensor chip select PC13 (driven high before it
// becomes an output), PB6 output low, and the unused inputs PA3, PA8, PB2.
void MX_GPIO_Init(void);
}
