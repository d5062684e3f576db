// Clock tree of the host platform: the RCC and FLASH register images are
// programmed as the chip would be, and every frequency is computed from them.
#include "host_state.h"
#include "kx_clock_tree.h"

using kx::host::Call;
using kx::host::ClockStep;
namespace detail = kx::host::detail;


namespace {

uint32_t field(uint32_t reg, uint32_t msk, uint32_t pos) { return (reg & msk) >> pos; }

uint32_t running_source() { return field(RCC->CFGR, RCC_CFGR_SWS_Msk, RCC_CFGR_SWS_Pos); }

bool pll_from_hse() { return (RCC->CFGR & RCC_CFGR_PLLSRC_Msk) != 0u; }

bool pll_drives_sysclk() { return running_source() == RCC_CFGR_SW_PLL; }

// The plan makes this step fail: it returns the planned status and the
// registers stay as they are.
std::optional<HAL_StatusTypeDef> planned_failure(ClockStep step) {
    const kx::host::FaultPlan& plan = detail::state().faults;
    if (plan.clock_step == step) {
        return plan.clock_step_status;
    }
    return std::nullopt;
}

HAL_StatusTypeDef finish(detail::Entry e, HAL_StatusTypeDef status) {
    e->result = status;
    return status;
}

HAL_StatusTypeDef configure_hse(uint32_t hse_state) {
    const bool in_use = running_source() == RCC_CFGR_SW_HSE || (pll_drives_sysclk() && pll_from_hse());
    switch (hse_state) {
        case RCC_HSE_OFF:
            if (in_use) {
                return HAL_ERROR;  // the clock the core runs from cannot be stopped
            }
            RCC->CR = RCC->CR & ~(RCC_CR_HSEON_Msk | RCC_CR_HSEBYP_Msk | RCC_CR_HSERDY_Msk);
            return HAL_OK;
        case RCC_HSE_ON:
            RCC->CR = (RCC->CR & ~RCC_CR_HSEBYP_Msk) | RCC_CR_HSEON_Msk | RCC_CR_HSERDY_Msk;
            return HAL_OK;
        case RCC_HSE_BYPASS:
            // The board has a crystal, not an oscillator output: with the
            // oscillator bypassed no clock arrives and HSERDY never rises.
            if (in_use) {
                return HAL_ERROR;
            }
            RCC->CR = (RCC->CR & ~RCC_CR_HSERDY_Msk) | RCC_CR_HSEON_Msk | RCC_CR_HSEBYP_Msk;
            return HAL_TIMEOUT;
        default:
            return HAL_ERROR;
    }
}

HAL_StatusTypeDef configure_hsi(uint32_t hsi_state, uint32_t calibration) {
    if (calibration > (RCC_CR_HSITRIM_Msk >> RCC_CR_HSITRIM_Pos)) {
        return HAL_ERROR;
    }
    const bool in_use = running_source() == RCC_CFGR_SW_HSI || (pll_drives_sysclk() && !pll_from_hse());
    switch (hsi_state) {
        case RCC_HSI_OFF:
            if (in_use) {
                return HAL_ERROR;
            }
            RCC->CR = RCC->CR & ~(RCC_CR_HSION_Msk | RCC_CR_HSIRDY_Msk);
            return HAL_OK;
        case RCC_HSI_ON:
            RCC->CR = (RCC->CR & ~RCC_CR_HSITRIM_Msk) | RCC_CR_HSION_Msk | RCC_CR_HSIRDY_Msk |
                      (calibration << RCC_CR_HSITRIM_Pos);
            return HAL_OK;
        default:
            return HAL_ERROR;
    }
}

HAL_StatusTypeDef configure_pll(const RCC_OscInitTypeDef& osc) {
    const RCC_PLLInitTypeDef& pll = osc.PLL;
    if (pll.PLLState == RCC_PLL_NONE) {
        return HAL_OK;
    }
    if (pll_drives_sysclk()) {
        return HAL_ERROR;  // the PLL cannot be reprogrammed while the core runs from it
    }
    if (pll.PLLState != RCC_PLL_ON && pll.PLLState != RCC_PLL_OFF) {
        return HAL_ERROR;
    }
    if ((pll.PLLSource & ~RCC_CFGR_PLLSRC_Msk) != 0u || (pll.PLLMUL & ~RCC_CFGR_PLLMUL_Msk) != 0u ||
        (osc.HSEPredivValue & ~RCC_CFGR2_PREDIV_Msk) != 0u) {
        return HAL_ERROR;
    }
    RCC->CR = RCC->CR & ~(RCC_CR_PLLON_Msk | RCC_CR_PLLRDY_Msk);
    if (pll.PLLState == RCC_PLL_OFF) {
        return HAL_OK;
    }
    RCC->CFGR = (RCC->CFGR & ~(RCC_CFGR_PLLSRC_Msk | RCC_CFGR_PLLMUL_Msk)) | pll.PLLSource | pll.PLLMUL;
    RCC->CFGR2 = (RCC->CFGR2 & ~RCC_CFGR2_PREDIV_Msk) | osc.HSEPredivValue;
    const uint32_t input_ready = pll.PLLSource != 0u ? RCC_CR_HSERDY_Msk : RCC_CR_HSIRDY_Msk;
    RCC->CR = RCC->CR | RCC_CR_PLLON_Msk;
    if ((RCC->CR & input_ready) == 0u) {
        return HAL_TIMEOUT;  // no input clock: the PLL never locks
    }
    RCC->CR = RCC->CR | RCC_CR_PLLRDY_Msk;
    return HAL_OK;
}

uint32_t source_ready_mask(uint32_t source) {
    switch (source) {
        case RCC_SYSCLKSOURCE_HSI: return RCC_CR_HSIRDY_Msk;
        case RCC_SYSCLKSOURCE_HSE: return RCC_CR_HSERDY_Msk;
        case RCC_SYSCLKSOURCE_PLLCLK: return RCC_CR_PLLRDY_Msk;
        default: return 0u;
    }
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct) {
    auto e = detail::log(Call::RccOscConfig);
    if (RCC_OscInitStruct == nullptr) {
        return finish(e, HAL_ERROR);
    }
    e->osc = *RCC_OscInitStruct;
    if (const auto failure = planned_failure(ClockStep::OscConfig)) {
        return finish(e, *failure);
    }
    const RCC_OscInitTypeDef& osc = *RCC_OscInitStruct;
    // Only the oscillators named in OscillatorType are touched; the board
    // has no LSE crystal worth modelling and the LSI feeds nothing here.
    if ((osc.OscillatorType & RCC_OSCILLATORTYPE_HSE) != 0u) {
        if (const HAL_StatusTypeDef st = configure_hse(osc.HSEState); st != HAL_OK) {
            return finish(e, st);
        }
    }
    if ((osc.OscillatorType & RCC_OSCILLATORTYPE_HSI) != 0u) {
        if (const HAL_StatusTypeDef st = configure_hsi(osc.HSIState, osc.HSICalibrationValue);
            st != HAL_OK) {
            return finish(e, st);
        }
    }
    return finish(e, configure_pll(osc));
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct, uint32_t FLatency) {
    auto e = detail::log(Call::RccClockConfig);
    e->flash_latency = FLatency;
    if (RCC_ClkInitStruct == nullptr) {
        return finish(e, HAL_ERROR);
    }
    e->clk = *RCC_ClkInitStruct;
    if (const auto failure = planned_failure(ClockStep::ClockConfig)) {
        return finish(e, *failure);
    }
    const RCC_ClkInitTypeDef& clk = *RCC_ClkInitStruct;
    if (FLatency > FLASH_LATENCY_2) {
        return finish(e, HAL_ERROR);
    }
    uint32_t cfgr = RCC->CFGR;
    if ((clk.ClockType & RCC_CLOCKTYPE_SYSCLK) != 0u) {
        const uint32_t ready = source_ready_mask(clk.SYSCLKSource);
        if (ready == 0u || (RCC->CR & ready) == 0u) {
            return finish(e, HAL_ERROR);  // switching to a clock that does not run
        }
        // The switch takes effect at once: SWS follows SW.
        cfgr = (cfgr & ~(RCC_CFGR_SW_Msk | RCC_CFGR_SWS_Msk)) |
               (clk.SYSCLKSource << RCC_CFGR_SW_Pos) | (clk.SYSCLKSource << RCC_CFGR_SWS_Pos);
    }
    if ((clk.ClockType & RCC_CLOCKTYPE_HCLK) != 0u) {
        if ((clk.AHBCLKDivider & ~RCC_CFGR_HPRE_Msk) != 0u) {
            return finish(e, HAL_ERROR);
        }
        cfgr = (cfgr & ~RCC_CFGR_HPRE_Msk) | clk.AHBCLKDivider;
    }
    if ((clk.ClockType & RCC_CLOCKTYPE_PCLK1) != 0u) {
        if ((clk.APB1CLKDivider & ~RCC_CFGR_PPRE1_Msk) != 0u) {
            return finish(e, HAL_ERROR);
        }
        cfgr = (cfgr & ~RCC_CFGR_PPRE1_Msk) | clk.APB1CLKDivider;
    }
    if ((clk.ClockType & RCC_CLOCKTYPE_PCLK2) != 0u) {
        // The divider codes are given in PPRE1's place.
        if ((clk.APB2CLKDivider & ~RCC_CFGR_PPRE1_Msk) != 0u) {
            return finish(e, HAL_ERROR);
        }
        cfgr = (cfgr & ~RCC_CFGR_PPRE2_Msk) |
               (clk.APB2CLKDivider << (RCC_CFGR_PPRE2_Pos - RCC_CFGR_PPRE1_Pos));
    }
    const uint32_t hclk = kx_hclk_hz(kx_sysclk_hz(cfgr, RCC->CFGR2, HSE_VALUE), cfgr);
    if (kx_flash_latency_needed(hclk) > FLatency) {
        // Too few wait states for the new clock: the flash would deliver
        // wrong instructions. Refused with nothing changed.
        return finish(e, HAL_ERROR);
    }
    FLASH->ACR = (FLASH->ACR & ~FLASH_ACR_LATENCY_Msk) | FLatency;
    RCC->CFGR = cfgr;
    if (&SystemCoreClock != nullptr) {
        SystemCoreClock = hclk;
    }
    // The tick stays 1 ms at the new core clock.
    return finish(e, HAL_InitTick(detail::state().tick_priority));
}

HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef* PeriphClkInit) {
    auto e = detail::log(Call::RccPeriphClkConfig);
    if (PeriphClkInit == nullptr) {
        return finish(e, HAL_ERROR);
    }
    e->periph = *PeriphClkInit;
    if (const auto failure = planned_failure(ClockStep::PeriphClkConfig)) {
        return finish(e, *failure);
    }
    const RCC_PeriphCLKInitTypeDef& p = *PeriphClkInit;
    // Only the I2C kernel clocks are modelled; asking for anything else is
    // refused rather than pretended.
    constexpr uint32_t supported = RCC_PERIPHCLK_I2C1 | RCC_PERIPHCLK_I2C2;
    if ((p.PeriphClockSelection & ~supported) != 0u) {
        return finish(e, HAL_ERROR);
    }
    uint32_t cfgr3 = RCC->CFGR3;
    if ((p.PeriphClockSelection & RCC_PERIPHCLK_I2C1) != 0u) {
        if ((p.I2c1ClockSelection & ~RCC_CFGR3_I2C1SW_Msk) != 0u) {
            return finish(e, HAL_ERROR);
        }
        cfgr3 = (cfgr3 & ~RCC_CFGR3_I2C1SW_Msk) | p.I2c1ClockSelection;
    }
    if ((p.PeriphClockSelection & RCC_PERIPHCLK_I2C2) != 0u) {
        if ((p.I2c2ClockSelection & ~RCC_CFGR3_I2C2SW_Msk) != 0u) {
            return finish(e, HAL_ERROR);
        }
        cfgr3 = (cfgr3 & ~RCC_CFGR3_I2C2SW_Msk) | p.I2c2ClockSelection;
    }
    RCC->CFGR3 = cfgr3;
    return finish(e, HAL_OK);
}

uint32_t HAL_RCC_GetSysClockFreq(void) { return kx_sysclk_hz(RCC->CFGR, RCC->CFGR2, HSE_VALUE); }
uint32_t HAL_RCC_GetHCLKFreq(void) { return kx_hclk_hz(HAL_RCC_GetSysClockFreq(), RCC->CFGR); }
uint32_t HAL_RCC_GetPCLK1Freq(void) { return kx_pclk1_hz(HAL_RCC_GetHCLKFreq(), RCC->CFGR); }
uint32_t HAL_RCC_GetPCLK2Freq(void) { return kx_pclk2_hz(HAL_RCC_GetHCLKFreq(), RCC->CFGR); }

void KX_RCC_EnableClock(volatile uint32_t* enableRegister, uint32_t mask) {
    auto e = detail::log(Call::ClockEnable);
    e->clock_register = enableRegister;
    e->clock_mask = mask;
    *enableRegister = *enableRegister | mask;
    (void)*enableRegister;
}

}  // extern "C"
