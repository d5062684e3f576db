// The chip's platform layer (Platform/Target, linked in as the firmware links
// it) in the branches the firmware's own run never takes. Each mode drives
// one: the call under test, then, where there is one, the call that shows
// the peripheral is usable again. What every mode leaves, in g_result:
//   [0] status of the call under test   [1] the SPI handle's ErrorCode
//   [2] status of the set-up before it, then of the follow-up after it
//       (HAL_OK when both were)          [3] RCC CR   [4] RCC CFGR
//   [5] FLASH ACR   [6] SPI1 CR1   [7] SPI1 SR   [8] ticks the call took
//   [9] SystemCoreClock   [10] the SPI handle's state
//   [11] follow-up frames that came back as the bus device answered them
#include "runtime.h"
#include "stm32f3xx_hal.h"

uint32_t SystemCoreClock = HSI_VALUE;

namespace {

SPI_HandleTypeDef spi;
uint8_t tx[4096];
uint8_t rx[4096];

// Frames an interrupt pushes into SPI1 behind the exchange's back (a second
// user of the bus in an interrupt handler), on the next tick.
volatile uint32_t frames_from_tick;

enum Mode : uint32_t {
    kPllReprogrammedWhileItRuns,
    kHseBypassOnTheCrystal,
    kHseBypassWithAnExternalClock,
    kHseBypassWhileItFeedsTheClock,
    kFlashLatencyStepsDown,
    kFlashLatencyTooSmall,
    kSpiModeFault,
    kSpiOverrun,
    kSpiTransferTimeLimit,
};

HAL_StatusTypeDef oscillators(uint32_t hse_state, uint32_t pll_mul) {
    RCC_OscInitTypeDef osc = {};
    osc.OscillatorType = RCC_OSCILLATORTYPE_HSE;
    osc.HSEState = hse_state;
    osc.HSEPredivValue = RCC_HSE_PREDIV_DIV1;
    osc.PLL.PLLState = RCC_PLL_ON;
    osc.PLL.PLLSource = RCC_PLLSOURCE_HSE;
    osc.PLL.PLLMUL = pll_mul;
    return HAL_RCC_OscConfig(&osc);
}

HAL_StatusTypeDef clocks(uint32_t source, uint32_t latency) {
    RCC_ClkInitTypeDef clk = {};
    clk.ClockType = RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
    clk.SYSCLKSource = source;
    clk.AHBCLKDivider = RCC_SYSCLK_DIV1;
    clk.APB1CLKDivider = RCC_HCLK_DIV2;
    clk.APB2CLKDivider = RCC_HCLK_DIV1;
    return HAL_RCC_ClockConfig(&clk, latency);
}

// The firmware's clock tree: 72 MHz from the PLL, x9 on HSE, two wait states.
HAL_StatusTypeDef run_at_72_mhz(uint32_t hse_state) {
    const HAL_StatusTypeDef s = oscillators(hse_state, RCC_PLL_MUL9);
    return s != HAL_OK ? s : clocks(RCC_SYSCLKSOURCE_PLLCLK, FLASH_LATENCY_2);
}

// SPI1 as the firmware sets it up, at HCLK / 32.
void spi_init() {
    spi.Instance = SPI1;
    spi.Init.Mode = SPI_MODE_MASTER;
    spi.Init.Direction = SPI_DIRECTION_2LINES;
    spi.Init.DataSize = SPI_DATASIZE_8BIT;
    spi.Init.CLKPolarity = SPI_POLARITY_LOW;
    spi.Init.CLKPhase = SPI_PHASE_1EDGE;
    spi.Init.NSS = SPI_NSS_SOFT;
    spi.Init.BaudRatePrescaler = SPI_BAUDRATEPRESCALER_32;
    spi.Init.FirstBit = SPI_FIRSTBIT_MSB;
    spi.Init.CRCPolynomial = 7u;
    g_result[2] = HAL_SPI_Init(&spi);
}

HAL_StatusTypeDef exchange(uint16_t size, uint32_t timeout) {
    GPIOC->BSRR = 1u << (13 + 16);
    const HAL_StatusTypeDef s = HAL_SPI_TransmitReceive(&spi, tx, rx, size, timeout);
    GPIOC->BSRR = 1u << 13;
    return s;
}

// The follow-up: a short exchange that must come back whole.
void follow_up() {
    if (g_result[2] != HAL_OK) return;
    for (uint32_t i = 0; i < 16; ++i) tx[i] = static_cast<uint8_t>(0x30 + i);
    g_result[2] = exchange(16, 100);
    uint32_t answered = 0;
    for (uint32_t i = 0; i < 16; ++i) answered += rx[i] == static_cast<uint8_t>(~tx[i]);
    g_result[11] = answered;
}

}  // namespace

extern "C" {
// The images have no C library; the compiler clears the HAL's init structs with this.
__attribute__((optimize("no-tree-loop-distribute-patterns"))) void* memset(void* to, int value, __SIZE_TYPE__ size) {
    auto* p = static_cast<volatile uint8_t*>(to);
    for (__SIZE_TYPE__ i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(value);
    return to;
}

void HAL_MspInit(void) {}
void HAL_SPI_MspInit(SPI_HandleTypeDef*) { spi1_pins_and_chip_select(); }

void SysTick_Handler() {
    HAL_IncTick();
    if (frames_from_tick != 0u) {
        // Into the transmit FIFO as fast as it takes them, then clocked out:
        // none of them is read.
        for (uint32_t n = frames_from_tick; n != 0u; --n) {
            while ((SPI1->SR & SPI_SR_TXE_Msk) == 0u) {
            }
            mmio<uint8_t>(SPI1_BASE + 0x0Cu) = 0xEE;
        }
        while ((SPI1->SR & SPI_SR_BSY_Msk) != 0u) {
        }
        frames_from_tick = 0u;
    }
}
}

int main() {
    (void)HAL_Init();
    uint32_t start = 0;
    auto timed = [&start](HAL_StatusTypeDef s) {
        g_result[8] = HAL_GetTick() - start;
        g_result[0] = s;
    };
    switch (g_mode) {
        case kPllReprogrammedWhileItRuns:
            // The PLL is SYSCLK: another multiplier is refused and changes
            // nothing; the same settings again are accepted.
            g_result[2] = run_at_72_mhz(RCC_HSE_ON);
            g_result[0] = oscillators(RCC_HSE_ON, RCC_PLL_MUL2);
            if (g_result[2] == HAL_OK) g_result[2] = oscillators(RCC_HSE_ON, RCC_PLL_MUL9);
            break;
        case kHseBypassOnTheCrystal:
        case kHseBypassWithAnExternalClock: {
            RCC_OscInitTypeDef osc = {};
            osc.OscillatorType = RCC_OSCILLATORTYPE_HSE;
            osc.HSEState = RCC_HSE_BYPASS;
            start = HAL_GetTick();
            timed(HAL_RCC_OscConfig(&osc));
            if (g_result[0] == HAL_OK) g_result[2] = run_at_72_mhz(RCC_HSE_BYPASS);
            break;
        }
        case kHseBypassWhileItFeedsTheClock:
            // HSE through the PLL is SYSCLK: it cannot be stopped to change
            // the bypass.
            g_result[2] = run_at_72_mhz(RCC_HSE_ON);
            g_result[0] = oscillators(RCC_HSE_BYPASS, RCC_PLL_MUL9);
            break;
        case kFlashLatencyStepsDown:
            // Down to the HSI at 8 MHz: the switch first, then no wait states.
            g_result[2] = run_at_72_mhz(RCC_HSE_ON);
            g_result[0] = clocks(RCC_SYSCLKSOURCE_HSI, FLASH_LATENCY_0);
            break;
        case kFlashLatencyTooSmall:
            // 72 MHz with one wait state: refused before anything changes.
            g_result[2] = oscillators(RCC_HSE_ON, RCC_PLL_MUL9);
            g_result[0] = clocks(RCC_SYSCLKSOURCE_PLLCLK, FLASH_LATENCY_1);
            break;
        case kSpiModeFault:
            // SSI low under software NSS: the master faults (MSTR and SPE
            // cleared); SSI back high does not clear the flag. The next
            // exchange finds it, restores the master and fails.
            spi_init();
            SPI1->CR1 = SPI1->CR1 & ~SPI_CR1_SSI_Msk;
            SPI1->CR1 = SPI1->CR1 | SPI_CR1_SSI_Msk;
            g_result[0] = exchange(16, 100);
            g_result[1] = spi.ErrorCode;
            follow_up();
            break;
        case kSpiOverrun:
            // Five frames no one reads, pushed in by the tick's handler in
            // the middle of a 64-frame exchange (2 ms at 250 kHz).
            spi_init();
            // Just after a tick, so that the next one comes 1 ms into the exchange.
            for (const uint32_t t = HAL_GetTick(); HAL_GetTick() == t;) {
            }
            frames_from_tick = 5u;
            g_result[0] = exchange(64, 100);
            g_result[1] = spi.ErrorCode;
            follow_up();
            break;
        case kSpiTransferTimeLimit:
            // 4096 frames take 131 ms at 250 kHz: a 10 ms limit ends the
            // exchange part-way.
            spi_init();
            start = HAL_GetTick();
            timed(exchange(4096, 10));
            g_result[1] = spi.ErrorCode;
            follow_up();
            break;
        default:
            return 0;
    }
    g_result[3] = RCC->CR;
    g_result[4] = RCC->CFGR;
    g_result[5] = FLASH->ACR;
    if (g_mode >= kSpiModeFault) {
        g_result[6] = SPI1->CR1;
        g_result[7] = SPI1->SR;
    }
    g_result[9] = SystemCoreClock;
    g_result[10] = spi.State;
    return 0;
}
