// The board brought up as main() does before it first touches the sensor, for
// tests that drive the driver directly.
#include "gpio.h"
#include "kx_host.h"
#include "main.h"
#include "spi.h"

namespace kx::host {

void Board::bring_up_spi() {
    SystemClock_Config();
    MX_GPIO_Init();
    MX_SPI1_Init();
}

}  // namespace kx::host
