// Peripheral rules: clock gating, SPI1 data packing by access width and
// FRXTH, the mode fault, and GPIO set/reset.
#include "runtime.h"

namespace {

volatile uint8_t& dr8() { return mmio<uint8_t>(SPI1_BASE + 0x0Cu); }
volatile uint16_t& dr16() { return mmio<uint16_t>(SPI1_BASE + 0x0Cu); }

void wait_idle() {
    while (SPI1->SR & SPI_SR_BSY_Msk) {
    }
}

constexpr uint32_t kMaster = SPI_CR1_MSTR_Msk | SPI_CR1_SSM_Msk | SPI_CR1_SSI_Msk |
                             (4u << SPI_CR1_BR_Pos);

}  // namespace

int main() {
    switch (g_mode) {
        case 0: {  // clock off: writes ignored, reads 0; then with the clock on
            SPI1->CR1 = kMaster;
            GPIOC->MODER = 0x5u;
            g_result[1] = SPI1->CR1;
            g_result[2] = GPIOC->MODER;
            RCC->APB2ENR |= RCC_APB2ENR_SPI1EN_Msk;
            RCC->AHBENR |= RCC_AHBENR_GPIOCEN_Msk;
            SPI1->CR1 = kMaster;
            GPIOC->MODER = 0x5u;
            g_result[3] = SPI1->CR1;
            g_result[4] = GPIOC->MODER;
            g_result[5] = SPI1->CR2;
            break;
        }
        case 1: {  // packing: byte = 1 frame, halfword = 2 frames low byte first
            spi1_pins_and_chip_select();
            SPI1->CR2 = (7u << SPI_CR2_DS_Pos) | SPI_CR2_FRXTH_Msk;
            SPI1->CR1 = kMaster | SPI_CR1_SPE_Msk;
            GPIOC->BSRR = 1u << (13 + 16);
            dr8() = 0xA5;
            wait_idle();
            g_result[1] = (SPI1->SR & SPI_SR_FRLVL_Msk) >> SPI_SR_FRLVL_Pos;
            g_result[2] = dr8();
            dr16() = 0x1234;
            wait_idle();
            g_result[3] = (SPI1->SR & SPI_SR_FRLVL_Msk) >> SPI_SR_FRLVL_Pos;
            SPI1->CR2 = 7u << SPI_CR2_DS_Pos;  // FRXTH = 0: RXNE needs two frames
            g_result[4] = SPI1->SR & SPI_SR_RXNE_Msk;
            g_result[5] = dr16();
            dr8() = 0x5A;
            wait_idle();
            g_result[6] = SPI1->SR & SPI_SR_RXNE_Msk;  // one frame, FRXTH = 0: not yet
            SPI1->CR2 = (7u << SPI_CR2_DS_Pos) | SPI_CR2_FRXTH_Msk;
            g_result[7] = SPI1->SR & SPI_SR_RXNE_Msk;
            g_result[8] = dr8();
            GPIOC->BSRR = 1u << 13;
            break;
        }
        case 2: {  // mode fault: master with SSM = 1 and SSI = 0
            spi1_pins_and_chip_select();
            SPI1->CR2 = (7u << SPI_CR2_DS_Pos) | SPI_CR2_FRXTH_Msk;
            SPI1->CR1 = SPI_CR1_MSTR_Msk | SPI_CR1_SSM_Msk | SPI_CR1_SPE_Msk;
            g_result[1] = SPI1->CR1;
            g_result[2] = SPI1->SR;  // MODF set; this read is the first half of clearing it
            SPI1->CR1 = kMaster | SPI_CR1_SPE_Msk;
            g_result[3] = SPI1->CR1;
            g_result[4] = SPI1->SR;
            break;
        }
        case 3: {  // GPIO: set wins over reset in BSRR; BRR resets; reset values
            RCC->AHBENR |= RCC_AHBENR_GPIOAEN_Msk | RCC_AHBENR_GPIOBEN_Msk | RCC_AHBENR_GPIOCEN_Msk;
            g_result[1] = GPIOA->MODER;
            g_result[2] = GPIOB->MODER;
            g_result[3] = GPIOA->PUPDR;
            g_result[4] = GPIOB->OSPEEDR;
            GPIOC->BSRR = (1u << 6) | (1u << (6 + 16)) | (1u << (7 + 16));
            g_result[5] = GPIOC->ODR;
            GPIOC->ODR = 0xFFu;
            GPIOC->BRR = 0x0Fu;
            g_result[6] = GPIOC->ODR;
            break;
        }
        case 4: {  // oscillator start-up, timed with SysTick counting the 8 MHz core clock
            SysTick->LOAD = 0xFFFFFFu;
            SysTick->VAL = 0;
            SysTick->CTRL = SysTick_CTRL_ENABLE_Msk | SysTick_CTRL_CLKSOURCE_Msk;
            g_result[1] = RCC->CR & RCC_CR_HSERDY_Msk;
            const uint32_t t0 = SysTick->VAL;
            RCC->CR |= RCC_CR_HSEON_Msk;
            g_result[2] = RCC->CR & RCC_CR_HSERDY_Msk;  // not yet
            uint32_t polls = 0;
            while (!(RCC->CR & RCC_CR_HSERDY_Msk) && ++polls < 200000u) {
            }
            const uint32_t t1 = SysTick->VAL;
            RCC->CFGR = RCC_CFGR_PLLSRC_Msk | (7u << RCC_CFGR_PLLMUL_Pos);
            RCC->CR |= RCC_CR_PLLON_Msk;
            while (!(RCC->CR & RCC_CR_PLLRDY_Msk) && ++polls < 400000u) {
            }
            const uint32_t t2 = SysTick->VAL;
            g_result[3] = t0 - t1;  // cycles to HSERDY
            g_result[4] = t1 - t2;  // cycles to PLLRDY
            g_result[5] = polls;
            g_result[6] = RCC->CFGR & RCC_CFGR_SWS_Msk;  // still HSI: SW not written
            break;
        }
        default:
            break;
    }
    return 0;
}
