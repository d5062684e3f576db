// Bring-up mistakes the chip and the sensor do not survive, and the variants
// they do: RAM read before it is written, the sensor's SPI in each mode, bit
// order and clock, HSE in bypass with a crystal, and the sensor read before
// its start-up time. Each mode leaves what it read in g_result.
#include "runtime.h"

namespace {

// Variables nothing writes before they are read: one the start-up leaves
// alone (like a stack or heap reservation), one in .bss, which it zeroes.
uint32_t g_uninitialised[4] __attribute__((section(".noinit")));
uint32_t g_zeroed[4];

struct SpiSetting {
    bool cpol, cpha, lsb_first;
    uint32_t br;        // SCK = PCLK2 / 2^(BR+1)
    bool pll_64mhz;     // run from the PLL on HSI (64 MHz) instead of HSI (8 MHz)
};
// Mode 1 + index.
constexpr SpiSetting kSpi[] = {
    {false, false, false, 2, false},  // mode 0 at 1 MHz
    {true, true, false, 2, false},    // mode 3
    {false, true, false, 2, false},   // mode 1
    {true, false, false, 2, false},   // mode 2
    {false, false, true, 2, false},   // LSB first
    {false, false, false, 3, true},   // PLL from HSI, 4 MHz
    {false, false, false, 7, false},  // 31.25 kHz
    {false, false, false, 2, true},   // 8 MHz: above the sensor's 7 MHz
    {false, false, false, 1, true},   // 16 MHz
};
constexpr uint32_t kSpiModes = sizeof kSpi / sizeof kSpi[0];

// HSI / 2 x 16 = 64 MHz, with the two wait states it needs.
void clock_pll_from_hsi() {
    FLASH->ACR = (FLASH->ACR & ~FLASH_ACR_LATENCY_Msk) | (2u << FLASH_ACR_LATENCY_Pos);
    RCC->CFGR = (14u << RCC_CFGR_PLLMUL_Pos) | (4u << RCC_CFGR_PPRE1_Pos);
    RCC->CR |= RCC_CR_PLLON_Msk;
    while (!(RCC->CR & RCC_CR_PLLRDY_Msk)) {
    }
    RCC->CFGR |= RCC_CFGR_SW_PLL;
    while (((RCC->CFGR & RCC_CFGR_SWS_Msk) >> RCC_CFGR_SWS_Pos) != RCC_CFGR_SW_PLL) {
    }
}

void spi_start(const SpiSetting& s) {
    spi1_pins_and_chip_select();
    SPI1->CR2 = (7u << SPI_CR2_DS_Pos) | SPI_CR2_FRXTH_Msk;
    SPI1->CR1 = SPI_CR1_MSTR_Msk | SPI_CR1_SSM_Msk | SPI_CR1_SSI_Msk | (s.br << SPI_CR1_BR_Pos) |
                (s.cpol ? SPI_CR1_CPOL_Msk : 0u) | (s.cpha ? SPI_CR1_CPHA_Msk : 0u) |
                (s.lsb_first ? SPI_CR1_LSBFIRST_Msk : 0u) | SPI_CR1_SPE_Msk;
}

uint8_t byte(uint8_t out) {
    mmio<uint8_t>(SPI1_BASE + 0x0Cu) = out;
    while (!(SPI1->SR & SPI_SR_RXNE_Msk)) {
    }
    return mmio<uint8_t>(SPI1_BASE + 0x0Cu);
}

// One frame of two bytes; returns what came back with the second.
uint8_t frame(uint8_t first, uint8_t second) {
    GPIOC->BSRR = 1u << (13 + 16);
    (void)byte(first);
    const uint8_t v = byte(second);
    while (SPI1->SR & SPI_SR_BSY_Msk) {
    }
    GPIOC->BSRR = 1u << 13;
    return v;
}

uint8_t read_who_am_i() { return frame(0x80, 0x00); }

// Waits about `ms` milliseconds on SysTick at the 8 MHz core clock.
void wait_ms(uint32_t ms) {
    SysTick->LOAD = 8000u - 1u;
    SysTick->VAL = 0;
    SysTick->CTRL = SysTick_CTRL_ENABLE_Msk | SysTick_CTRL_CLKSOURCE_Msk;
    for (uint32_t i = 0; i < ms; ++i) {
        while (!(SysTick->CTRL & SysTick_CTRL_COUNTFLAG_Msk)) {
        }
    }
    SysTick->CTRL = 0;
}

}  // namespace

int main() {
    const uint32_t mode = g_mode;
    if (mode == 0) {  // memory nobody wrote
        g_result[1] = g_uninitialised[1];
        g_result[2] = mmio<uint32_t>(CCMSRAM_BASE + 0x100u);
        g_result[3] = g_zeroed[1];
    } else if (mode <= kSpiModes) {  // the sensor's identity, a write and its read-back, 64 identity reads
        const SpiSetting& s = kSpi[mode - 1];
        if (s.pll_64mhz) clock_pll_from_hsi();
        spi_start(s);
        g_result[1] = read_who_am_i();
        (void)frame(0x0F, 0x22);  // INT_PIN_CFG
        g_result[2] = frame(0x8F, 0x00);
        uint32_t right = 0;
        for (int i = 0; i < 64; ++i) right += read_who_am_i() == 0xE1;
        g_result[3] = right;
    } else if (mode == 20) {  // HSE on in bypass, with a crystal on the pins
        RCC->CR |= RCC_CR_HSEBYP_Msk;
        RCC->CR |= RCC_CR_HSEON_Msk;
        uint32_t polls = 0;
        while (!(RCC->CR & RCC_CR_HSERDY_Msk) && ++polls < 100000u) {
        }
        g_result[1] = RCC->CR & RCC_CR_HSERDY_Msk;
        g_result[2] = polls;
    } else if (mode == 21) {  // the sensor straight after power-on, then 20 ms later
        spi_start(kSpi[0]);
        g_result[1] = read_who_am_i();
        wait_ms(20);
        g_result[2] = read_who_am_i();
    }
    return 0;
}
