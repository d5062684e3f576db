// Clock tree on the chip: oscillators and PLL, SYSCLK switch with flash wait
// states, bus prescalers and peripheral kernel clocks. Every wait for a ready
// flag has a time limit counted in HAL ticks (HAL_Init starts the tick first).
#include "kx_clock_tree.h"
#include "kx_target.h"
#include "stm32f3xx_hal.h"

namespace {
// Time limits in ms. A crystal takes a few ms to start; the PLL locks in well
// under a millisecond, so 2 ms (at least one full tick) is a generous limit.
constexpr uint32_t kHseStartupMs = 100u;
constexpr uint32_t kHsiStartupMs = 2u;
constexpr uint32_t kPllLockMs = 2u;
constexpr uint32_t kClockSwitchMs = 5000u;

// Waits until (reg & mask) == want, for at most limit_ms.
HAL_StatusTypeDef wait_for(volatile uint32_t& reg, uint32_t mask, uint32_t want,
                           uint32_t limit_ms) {
    const uint32_t start = HAL_GetTick();
    while ((reg & mask) != want) {
        if (HAL_GetTick() - start > limit_ms) {
            return HAL_TIMEOUT;
        }
    }
    return HAL_OK;
}

uint32_t sysclk_source() { return (RCC->CFGR & RCC_CFGR_SWS_Msk) >> RCC_CFGR_SWS_Pos; }

bool pll_is_sysclk() { return sysclk_source() == RCC_CFGR_SW_PLL; }

// The oscillator feeds SYSCLK, directly or through the PLL.
bool hse_in_use() {
    return sysclk_source() == RCC_CFGR_SW_HSE ||
           (pll_is_sysclk() && (RCC->CFGR & RCC_CFGR_PLLSRC_Msk) != 0u);
}

bool hsi_in_use() {
    return sysclk_source() == RCC_CFGR_SW_HSI ||
           (pll_is_sysclk() && (RCC->CFGR & RCC_CFGR_PLLSRC_Msk) == 0u);
}

HAL_StatusTypeDef config_hse(uint32_t state) {
    if (state != RCC_HSE_OFF && state != RCC_HSE_ON && state != RCC_HSE_BYPASS) {
        return HAL_ERROR;
    }
    const uint32_t bits = RCC_CR_HSEON_Msk | RCC_CR_HSEBYP_Msk;
    if ((RCC->CR & bits) == state) {
        return (state == RCC_HSE_OFF || (RCC->CR & RCC_CR_HSERDY_Msk) != 0u)
                   ? HAL_OK
                   : wait_for(RCC->CR, RCC_CR_HSERDY_Msk, RCC_CR_HSERDY_Msk, kHseStartupMs);
    }
    if (hse_in_use()) {
        return HAL_ERROR;  // the running clock cannot be stopped or changed
    }
    // The bypass bit may change only while the oscillator is off.
    RCC->CR &= ~RCC_CR_HSEON_Msk;
    HAL_StatusTypeDef status = wait_for(RCC->CR, RCC_CR_HSERDY_Msk, 0u, kHseStartupMs);
    if (status != HAL_OK || state == RCC_HSE_OFF) {
        RCC->CR &= ~RCC_CR_HSEBYP_Msk;
        return status;
    }
    RCC->CR = (RCC->CR & ~RCC_CR_HSEBYP_Msk) | (state & RCC_CR_HSEBYP_Msk);
    RCC->CR |= RCC_CR_HSEON_Msk;
    return wait_for(RCC->CR, RCC_CR_HSERDY_Msk, RCC_CR_HSERDY_Msk, kHseStartupMs);
}

HAL_StatusTypeDef config_hsi(uint32_t state, uint32_t calibration) {
    if (state == RCC_HSI_OFF) {
        if (hsi_in_use()) {
            return HAL_ERROR;
        }
        RCC->CR &= ~RCC_CR_HSION_Msk;
        return wait_for(RCC->CR, RCC_CR_HSIRDY_Msk, 0u, kHsiStartupMs);
    }
    if (state != RCC_HSI_ON || calibration > (RCC_CR_HSITRIM_Msk >> RCC_CR_HSITRIM_Pos)) {
        return HAL_ERROR;
    }
    RCC->CR |= RCC_CR_HSION_Msk;
    const HAL_StatusTypeDef status =
        wait_for(RCC->CR, RCC_CR_HSIRDY_Msk, RCC_CR_HSIRDY_Msk, kHsiStartupMs);
    if (status == HAL_OK) {
        RCC->CR = (RCC->CR & ~RCC_CR_HSITRIM_Msk) | (calibration << RCC_CR_HSITRIM_Pos);
    }
    return status;
}

// The PLL input divider (HSEPredivValue) is programmed with the PLL, because
// it can change only while the PLL is off.
HAL_StatusTypeDef config_pll(const RCC_PLLInitTypeDef& pll, uint32_t prediv) {
    const uint32_t cfgr_bits = RCC_CFGR_PLLSRC_Msk | RCC_CFGR_PLLMUL_Msk;
    const uint32_t cfgr_want = (pll.PLLSource | pll.PLLMUL);
    if ((pll.PLLState != RCC_PLL_ON && pll.PLLState != RCC_PLL_OFF) ||
        (cfgr_want & ~cfgr_bits) != 0u || (prediv & ~RCC_CFGR2_PREDIV_Msk) != 0u) {
        return HAL_ERROR;
    }
    if (pll_is_sysclk()) {
        // Running as SYSCLK: only a request for what already runs succeeds.
        const bool same = pll.PLLState == RCC_PLL_ON && (RCC->CFGR & cfgr_bits) == cfgr_want &&
                          (pll.PLLSource == RCC_PLLSOURCE_HSI ||
                           (RCC->CFGR2 & RCC_CFGR2_PREDIV_Msk) == prediv);
        return same ? HAL_OK : HAL_ERROR;
    }
    RCC->CR &= ~RCC_CR_PLLON_Msk;
    HAL_StatusTypeDef status = wait_for(RCC->CR, RCC_CR_PLLRDY_Msk, 0u, kPllLockMs);
    if (status != HAL_OK || pll.PLLState == RCC_PLL_OFF) {
        return status;
    }
    RCC->CFGR2 = (RCC->CFGR2 & ~RCC_CFGR2_PREDIV_Msk) | prediv;
    RCC->CFGR = (RCC->CFGR & ~(cfgr_bits | RCC_CFGR_PLLXTPRE_Msk)) | cfgr_want;
    RCC->CR |= RCC_CR_PLLON_Msk;
    return wait_for(RCC->CR, RCC_CR_PLLRDY_Msk, RCC_CR_PLLRDY_Msk, kPllLockMs);
}

// Sets the flash wait states and confirms the interface took them.
bool set_flash_latency(uint32_t latency) {
    FLASH->ACR = (FLASH->ACR & ~FLASH_ACR_LATENCY_Msk) | latency;
    return (FLASH->ACR & FLASH_ACR_LATENCY_Msk) == latency;
}

uint32_t ready_flag_of(uint32_t source) {
    switch (source) {
        case RCC_SYSCLKSOURCE_HSI:
            return RCC_CR_HSIRDY_Msk;
        case RCC_SYSCLKSOURCE_HSE:
            return RCC_CR_HSERDY_Msk;
        case RCC_SYSCLKSOURCE_PLLCLK:
            return RCC_CR_PLLRDY_Msk;
        default:
            return 0u;
    }
}
}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct) {
    if (RCC_OscInitStruct == nullptr) {
        return HAL_ERROR;
    }
    const RCC_OscInitTypeDef& osc = *RCC_OscInitStruct;
    // The low-speed oscillators sit in the backup domain, which this
    // platform does not manage: asking for them is an error, not a no-op.
    if ((osc.OscillatorType & (RCC_OSCILLATORTYPE_LSE | RCC_OSCILLATORTYPE_LSI)) != 0u) {
        return HAL_ERROR;
    }
    HAL_StatusTypeDef status = HAL_OK;
    if ((osc.OscillatorType & RCC_OSCILLATORTYPE_HSE) != 0u) {
        status = config_hse(osc.HSEState);
    }
    if (status == HAL_OK && (osc.OscillatorType & RCC_OSCILLATORTYPE_HSI) != 0u) {
        status = config_hsi(osc.HSIState, osc.HSICalibrationValue);
    }
    if (status == HAL_OK && osc.PLL.PLLState != RCC_PLL_NONE) {
        status = config_pll(osc.PLL, osc.HSEPredivValue);
    }
    return status;
}

// Wait states go up before the clock does and down only after it went down,
// so the flash is never read faster than its setting allows. A latency too
// small for the resulting HCLK is refused before anything changes.
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct, uint32_t FLatency) {
    if (RCC_ClkInitStruct == nullptr || FLatency > FLASH_LATENCY_2) {
        return HAL_ERROR;
    }
    const RCC_ClkInitTypeDef& clk = *RCC_ClkInitStruct;
    const uint32_t type = clk.ClockType;
    if ((clk.AHBCLKDivider & ~RCC_CFGR_HPRE_Msk) != 0u ||
        (clk.APB1CLKDivider & ~RCC_CFGR_PPRE1_Msk) != 0u ||
        (clk.APB2CLKDivider & ~RCC_CFGR_PPRE1_Msk) != 0u) {
        return HAL_ERROR;
    }

    // The clock the core will run at once this call is done.
    uint32_t cfgr_after = RCC->CFGR;
    if ((type & RCC_CLOCKTYPE_SYSCLK) != 0u) {
        const uint32_t ready = ready_flag_of(clk.SYSCLKSource);
        if (ready == 0u || (RCC->CR & ready) == 0u) {
            return HAL_ERROR;  // not a source, or the source is not running
        }
        cfgr_after = (cfgr_after & ~RCC_CFGR_SWS_Msk) | (clk.SYSCLKSource << RCC_CFGR_SWS_Pos);
    }
    if ((type & RCC_CLOCKTYPE_HCLK) != 0u) {
        cfgr_after = (cfgr_after & ~RCC_CFGR_HPRE_Msk) | clk.AHBCLKDivider;
    }
    const uint32_t hclk_after = kx_hclk_hz(kx_sysclk_hz(cfgr_after, RCC->CFGR2, HSE_VALUE), cfgr_after);
    if (kx_flash_latency_needed(hclk_after) > FLatency) {
        return HAL_ERROR;
    }

    const uint32_t latency_before = FLASH->ACR & FLASH_ACR_LATENCY_Msk;
    if (FLatency > latency_before && !set_flash_latency(FLatency)) {
        return HAL_ERROR;
    }

    if ((type & RCC_CLOCKTYPE_HCLK) != 0u) {
        // Slowest APB clocks while HCLK changes, so neither bus runs past its
        // limit in between; the requested dividers follow below.
        if ((type & RCC_CLOCKTYPE_PCLK1) != 0u) {
            RCC->CFGR |= RCC_CFGR_PPRE1_Msk;
        }
        if ((type & RCC_CLOCKTYPE_PCLK2) != 0u) {
            RCC->CFGR |= RCC_CFGR_PPRE2_Msk;
        }
        RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_HPRE_Msk) | clk.AHBCLKDivider;
    }

    HAL_StatusTypeDef status = HAL_OK;
    if ((type & RCC_CLOCKTYPE_SYSCLK) != 0u) {
        RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_SW_Msk) | clk.SYSCLKSource;
        status = wait_for(RCC->CFGR, RCC_CFGR_SWS_Msk, clk.SYSCLKSource << RCC_CFGR_SWS_Pos,
                          kClockSwitchMs);
    }

    if (status == HAL_OK && FLatency < latency_before && !set_flash_latency(FLatency)) {
        status = HAL_ERROR;
    }

    if ((type & RCC_CLOCKTYPE_PCLK1) != 0u) {
        RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_PPRE1_Msk) | clk.APB1CLKDivider;
    }
    if ((type & RCC_CLOCKTYPE_PCLK2) != 0u) {
        RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_PPRE2_Msk) |
                    ((clk.APB2CLKDivider >> RCC_CFGR_PPRE1_Pos) << RCC_CFGR_PPRE2_Pos);
    }

    // Whatever happened above, the tick follows the clock the core runs at.
    SystemCoreClock = kx_hclk_hz(HAL_RCC_GetSysClockFreq(), RCC->CFGR);
    const HAL_StatusTypeDef tick = HAL_InitTick(kx_tick_priority());
    return status != HAL_OK ? status : tick;
}

// Kernel clocks of I2C1 and I2C2 (HSI or SYSCLK). Any other selection is
// refused as a whole before anything is written.
HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef* PeriphClkInit) {
    if (PeriphClkInit == nullptr) {
        return HAL_ERROR;
    }
    const RCC_PeriphCLKInitTypeDef& p = *PeriphClkInit;
    const uint32_t select = p.PeriphClockSelection;
    if ((select & ~(RCC_PERIPHCLK_I2C1 | RCC_PERIPHCLK_I2C2)) != 0u ||
        (p.I2c1ClockSelection & ~RCC_CFGR3_I2C1SW_Msk) != 0u ||
        (p.I2c2ClockSelection & ~RCC_CFGR3_I2C2SW_Msk) != 0u) {
        return HAL_ERROR;
    }
    uint32_t cfgr3 = RCC->CFGR3;
    if ((select & RCC_PERIPHCLK_I2C1) != 0u) {
        cfgr3 = (cfgr3 & ~RCC_CFGR3_I2C1SW_Msk) | p.I2c1ClockSelection;
    }
    if ((select & RCC_PERIPHCLK_I2C2) != 0u) {
        cfgr3 = (cfgr3 & ~RCC_CFGR3_I2C2SW_Msk) | p.I2c2ClockSelection;
    }
    RCC->CFGR3 = cfgr3;
    return HAL_OK;
}

uint32_t HAL_RCC_GetSysClockFreq(void) {
    return kx_sysclk_hz(RCC->CFGR, RCC->CFGR2, HSE_VALUE);
}

uint32_t HAL_RCC_GetHCLKFreq(void) { return SystemCoreClock; }

uint32_t HAL_RCC_GetPCLK1Freq(void) { return kx_pclk1_hz(SystemCoreClock, RCC->CFGR); }

uint32_t HAL_RCC_GetPCLK2Freq(void) { return kx_pclk2_hz(SystemCoreClock, RCC->CFGR); }

void KX_RCC_EnableClock(volatile uint32_t* enableRegister, uint32_t mask) {
    *enableRegister |= mask;
    (void)*enableRegister;
}

}  // extern "C"
