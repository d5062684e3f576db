// SPI1, the bus to the sensor: master, 8-bit frames, mode 0, 2.25 MHz.
#pragma once

#include "stm32f3xx_hal.h"

extern SPI_HandleTypeDef hspi1;

extern "C" {
void MX_SPI1_Init(void);
}
