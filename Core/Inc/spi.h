// SPI1, the bus to the sensor: master, 8-bit frames, mode 0, 2.25 MHz.
#pragma once

#include "Korvex_ICM20649.h"  // declares hspi1, the handle the driver transfers through
#include "stm32f3xx_hal.h"

extern "C" {
void MX_SPI1_Init(void);
}
