// Clock tree on the chip: oscillators and PLL, SYSCLK switch with flash wait
// states, bus prescalers and peripheral kernel clocks. Every wait for a ready
// flag has a time limit counted in HAL ticks (HAL_Init starts the tick first).
#include "kx_clock_tree.h"
#include "kx_target.h"
#include "stm32f3xx_hal.h"

namespace {
// Time limits in ms. A crystal takes a few ms to start; the HSI and the PLL
// are ready in well under a millisecond, so 2 ms (at least one whole tick)
// is a generous limit.
constexpr uint32_t kHseStartupMs = 100u;
constexpr uint32_t kHsiStartupMs = 2u;
constexpr uint32_t kPllLockMs = 2u;
constexpr uint32_t kClockSwitchMs = 5000u;

// Waits until (reg & mask) == want, for at most limit_ms.
__attribute__((noinline)) HAL_StatusTypeDef wait_for(volatile uint32_t& reg, uint32_t mask,
                                                     uint32_t want, uint32_t limit_ms) {
    const uint32_t start = HAL_GetTick();
    while ((reg & mask) != want) {
        if (HAL_GetTick() - start > limit_ms) {
            return HAL_TIMEOUT;
        }
    }
    return HAL_OK;
}

// Sets or clears an enable bit of RCC_CR and waits for its ready flag to follow.
__attribute__((noinline)) HAL_StatusTypeDef switch_cr(uint32_t enable, uint32_t ready, bool on,
                                                      uint32_t limit_ms) {
    RCC->CR = on ? (RCC->CR | enable) : (RCC->CR & ~enable);
    return wait_for(RCC->CR, ready, on ? ready : 0u, limit_ms);
}

// Whether SYSCLK runs from the oscillator (SWS code), directly or through
// the PLL (PLLSRC 1 for HSE, 0 for HSI).
bool feeds_sysclk(uint32_t sws_code, uint32_t pllsrc) {
    const uint32_t cfgr = RCC->CFGR;
    const uint32_t sws = (cfgr & RCC_CFGR_SWS_Msk) >> RCC_CFGR_SWS_Pos;
    return sws == sws_code || (sws == RCC_CFGR_SW_PLL && (cfgr & RCC_CFGR_PLLSRC_Msk) == pllsrc);
}

__attribute__((noinline)) uint32_t sysclk_of(uint32_t cfgr) {
    return kx_sysclk_hz(cfgr, RCC->CFGR2, HSE_VALUE);
}

HAL_StatusTypeDef config_hse(uint32_t state) {
    if (state != RCC_HSE_OFF && state != RCC_HSE_ON && state != RCC_HSE_BYPASS) {
        return HAL_ERROR;
    }
    HAL_StatusTypeDef status = HAL_OK;
    if ((RCC->CR & (RCC_CR_HSEON_Msk | RCC_CR_HSEBYP_Msk)) != state) {
        if (feeds_sysclk(RCC_CFGR_SW_HSE, RCC_CFGR_PLLSRC_Msk)) {
            return HAL_ERROR;  // the running clock cannot be stopped or changed
        }
        // The bypass bit may change only while the oscillator is off.
        status = switch_cr(RCC_CR_HSEON_Msk, RCC_CR_HSERDY_Msk, false, kHseStartupMs);
        if (status == HAL_OK) {
            RCC->CR = (RCC->CR & ~RCC_CR_HSEBYP_Msk) | (state & RCC_CR_HSEBYP_Msk);
        }
    }
    if (status == HAL_OK && state != RCC_HSE_OFF) {
        status = switch_cr(RCC_CR_HSEON_Msk, RCC_CR_HSERDY_Msk, true, kHseStartupMs);
    }
    return status;
}

HAL_StatusTypeDef config_hsi(uint32_t state, uint32_t calibration) {
    const bool on = state == RCC_HSI_ON;
    if ((!on && state != RCC_HSI_OFF) ||
        calibration > (RCC_CR_HSITRIM_Msk >> RCC_CR_HSITRIM_Pos) ||
        (!on && feeds_sysclk(RCC_CFGR_SW_HSI, 0u))) {
        return HAL_ERROR;
    }
    const HAL_StatusTypeDef status = switch_cr(RCC_CR_HSION_Msk, RCC_CR_HSIRDY_Msk, on, kHsiStartupMs);
    if (status == HAL_OK && on) {
        RCC->CR = (RCC->CR & ~RCC_CR_HSITRIM_Msk) | (calibration << RCC_CR_HSITRIM_Pos);
    }
    return status;
}

// The PLL input divider (HSEPredivValue) is programmed with the PLL, because
// it can change only while the PLL is off.
HAL_StatusTypeDef config_pll(const RCC_PLLInitTypeDef& pll, uint32_t prediv) {
    constexpr uint32_t kCfgrBits = RCC_CFGR_PLLSRC_Msk | RCC_CFGR_PLLMUL_Msk;
    const uint32_t cfgr_bits = pll.PLLSource | pll.PLLMUL;
    const bool on = pll.PLLState == RCC_PLL_ON;
    if ((!on && pll.PLLState != RCC_PLL_OFF) || (cfgr_bits & ~kCfgrBits) != 0u ||
        (prediv & ~RCC_CFGR2_PREDIV_Msk) != 0u) {
        return HAL_ERROR;
    }
    if (((RCC->CFGR & RCC_CFGR_SWS_Msk) >> RCC_CFGR_SWS_Pos) == RCC_CFGR_SW_PLL) {
        // The PLL is SYSCLK: only a request for what already runs succeeds.
        const bool same = on && (RCC->CFGR & kCfgrBits) == cfgr_bits &&
                          (RCC->CFGR2 & RCC_CFGR2_PREDIV_Msk) == prediv;
        return same ? HAL_OK : HAL_ERROR;
    }
    HAL_StatusTypeDef status = switch_cr(RCC_CR_PLLON_Msk, RCC_CR_PLLRDY_Msk, false, kPllLockMs);
    if (status == HAL_OK && on) {
        // CFGR.PLLXTPRE is PREDIV[0] under another name: the CFGR write
        // leaves it as the divider set it.
        RCC->CFGR2 = (RCC->CFGR2 & ~RCC_CFGR2_PREDIV_Msk) | prediv;
        RCC->CFGR = (RCC->CFGR & ~kCfgrBits) | cfgr_bits;
        status = switch_cr(RCC_CR_PLLON_Msk, RCC_CR_PLLRDY_Msk, true, kPllLockMs);
    }
    return status;
}

// Sets the flash wait states and confirms the interface took them.
bool set_flash_latency(uint32_t latency) {
    FLASH->ACR = (FLASH->ACR & ~FLASH_ACR_LATENCY_Msk) | latency;
    return (FLASH->ACR & FLASH_ACR_LATENCY_Msk) == latency;
}

// Ready flag of each SYSCLK source (RCC_SYSCLKSOURCE_x).
constexpr uint32_t kSourceReady[3] = {RCC_CR_HSIRDY_Msk, RCC_CR_HSERDY_Msk, RCC_CR_PLLRDY_Msk};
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
    const bool set_sysclk = (type & RCC_CLOCKTYPE_SYSCLK) != 0u;
    const bool set_hclk = (type & RCC_CLOCKTYPE_HCLK) != 0u;
    if ((clk.AHBCLKDivider & ~RCC_CFGR_HPRE_Msk) != 0u ||
        (clk.APB1CLKDivider & ~RCC_CFGR_PPRE1_Msk) != 0u ||
        (clk.APB2CLKDivider & ~RCC_CFGR_PPRE1_Msk) != 0u) {
        return HAL_ERROR;
    }

    // The register as it will read once this call is done, for the HCLK the
    // core will run at.
    uint32_t cfgr_after = RCC->CFGR;
    if (set_sysclk) {
        if (clk.SYSCLKSource > RCC_SYSCLKSOURCE_PLLCLK ||
            (RCC->CR & kSourceReady[clk.SYSCLKSource]) == 0u) {
            return HAL_ERROR;  // not a source, or the source is not running
        }
        cfgr_after = (cfgr_after & ~RCC_CFGR_SWS_Msk) | (clk.SYSCLKSource << RCC_CFGR_SWS_Pos);
    }
    if (set_hclk) {
        cfgr_after = (cfgr_after & ~RCC_CFGR_HPRE_Msk) | clk.AHBCLKDivider;
    }
    if (kx_flash_latency_needed(kx_hclk_hz(sysclk_of(cfgr_after), cfgr_after)) > FLatency) {
        return HAL_ERROR;
    }

    const uint32_t latency_before = FLASH->ACR & FLASH_ACR_LATENCY_Msk;
    if (FLatency > latency_before && !set_flash_latency(FLatency)) {
        return HAL_ERROR;
    }

    if (set_hclk) {
        // Slowest APB clocks while HCLK changes, so neither bus runs past its
        // limit in between; the requested dividers follow below.
        uint32_t cfgr = RCC->CFGR;
        if ((type & RCC_CLOCKTYPE_PCLK1) != 0u) {
            cfgr |= RCC_CFGR_PPRE1_Msk;
        }
        if ((type & RCC_CLOCKTYPE_PCLK2) != 0u) {
            cfgr |= RCC_CFGR_PPRE2_Msk;
        }
        RCC->CFGR = cfgr;
        RCC->CFGR = (cfgr & ~RCC_CFGR_HPRE_Msk) | clk.AHBCLKDivider;
    }

    HAL_StatusTypeDef status = HAL_OK;
    if (set_sysclk) {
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
    const uint32_t cfgr = RCC->CFGR;
    SystemCoreClock = kx_hclk_hz(sysclk_of(cfgr), cfgr);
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

uint32_t HAL_RCC_GetSysClockFreq(void) { return sysclk_of(RCC->CFGR); }

uint32_t HAL_RCC_GetHCLKFreq(void) { return SystemCoreClock; }

uint32_t HAL_RCC_GetPCLK1Freq(void) { return kx_pclk1_hz(SystemCoreClock, RCC->CFGR); }

uint32_t HAL_RCC_GetPCLK2Freq(void) { return kx_pclk2_hz(SystemCoreClock, RCC->CFGR); }

void KX_RCC_EnableClock(volatile uint32_t* enableRegister, uint32_t mask) {
    *enableRegister |= mask;
    (void)*enableRegister;
}

}  // extern "C"
