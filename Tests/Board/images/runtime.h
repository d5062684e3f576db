// The runtime of the board's test images: what every image shares. An image
// defines main() and whichever handlers it needs (they replace the weak
// ones); the test reads its results from the globals below by symbol.
#pragma once

#include <cstdint>

#include "cmsis_core.h"
#include "stm32f303xc.h"

extern "C" {
// Chosen by the test before the run (written into RAM by the board).
extern volatile uint32_t g_mode;
// What the image found; the test reads them after the run.
extern volatile uint32_t g_result[64];
// Set last: the image got to its end.
extern volatile uint32_t g_done;
}

// Halts the image where the test can see it: an endless loop in a function
// of its own, so the board names it.
[[noreturn]] void image_finished();

// SPI1 on PB3/PB4/PB5 (alternate function 5) with its clock on, and the
// sensor's chip select PC13 an output driving high.
void spi1_pins_and_chip_select();

template <typename T>
inline volatile T& mmio(uint32_t address) {
    return *reinterpret_cast<volatile T*>(address);
}
