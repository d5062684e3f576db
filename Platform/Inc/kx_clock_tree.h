// Clock frequencies of the STM32F303xC derived from RCC register values.
// Pure constexpr functions with no register access, so the target HAL, the
// host platform and the virtual board's RCC model all compute the clock tree
// the same way from the same register images.
#pragma once

#include <cstdint>

#include "stm32f303xc.h"

// Frequency of the PLL output for the CFGR/CFGR2 images (whether or not the
// PLL is switched on). On the xC the PLL input is HSI/2 or HSE/PREDIV.
constexpr uint32_t kx_pll_hz(uint32_t cfgr, uint32_t cfgr2, uint32_t hse_hz) {
    const uint32_t input = (cfgr & RCC_CFGR_PLLSRC_Msk) != 0u
                               ? hse_hz / (((cfgr2 & RCC_CFGR2_PREDIV_Msk) >> RCC_CFGR2_PREDIV_Pos) + 1u)
                               : HSI_VALUE / 2u;
    uint32_t factor = ((cfgr & RCC_CFGR_PLLMUL_Msk) >> RCC_CFGR_PLLMUL_Pos) + 2u;
    if (factor > 16u) {
        factor = 16u;  // codes 0b1110 and 0b1111 both multiply by 16
    }
    return input * factor;
}

// SYSCLK as the hardware reports it running: the SWS status field, not the
// SW request, because a switch takes effect only once SWS follows (a register
// image of a board that switches at once must mirror SW into SWS). The
// reserved code 0b11 gives 0.
constexpr uint32_t kx_sysclk_hz(uint32_t cfgr, uint32_t cfgr2, uint32_t hse_hz) {
    switch ((cfgr & RCC_CFGR_SWS_Msk) >> RCC_CFGR_SWS_Pos) {
        case RCC_CFGR_SW_HSI:
            return HSI_VALUE;
        case RCC_CFGR_SW_HSE:
            return hse_hz;
        case RCC_CFGR_SW_PLL:
            return kx_pll_hz(cfgr, cfgr2, hse_hz);
        default:
            return 0u;
    }
}

// AHB clock: HPRE 0xxx divides by 1; 1000..1111 by 2, 4, 8, 16, 64, 128,
// 256, 512 (there is no divide by 32).
constexpr uint32_t kx_hclk_hz(uint32_t sysclk_hz, uint32_t cfgr) {
    const uint32_t code = (cfgr & RCC_CFGR_HPRE_Msk) >> RCC_CFGR_HPRE_Pos;
    if (code < 8u) {
        return sysclk_hz;
    }
    uint32_t shift = code - 7u;
    if (code >= 12u) {
        shift += 1u;  // the /32 step is skipped
    }
    return sysclk_hz >> shift;
}

// APB prescaler code (PPRE1 or PPRE2, right-aligned): 0xx divides by 1,
// 100..111 by 2, 4, 8, 16.
constexpr uint32_t kx_apb_hz(uint32_t hclk_hz, uint32_t code) {
    return code < 4u ? hclk_hz : hclk_hz >> (code - 3u);
}

constexpr uint32_t kx_pclk1_hz(uint32_t hclk_hz, uint32_t cfgr) {
    return kx_apb_hz(hclk_hz, (cfgr & RCC_CFGR_PPRE1_Msk) >> RCC_CFGR_PPRE1_Pos);
}

constexpr uint32_t kx_pclk2_hz(uint32_t hclk_hz, uint32_t cfgr) {
    return kx_apb_hz(hclk_hz, (cfgr & RCC_CFGR_PPRE2_Msk) >> RCC_CFGR_PPRE2_Pos);
}

// Fewest flash wait states (FLASH_ACR LATENCY) that the core clock needs.
// Above 72 MHz no setting is enough: the result is 3, which no valid LATENCY
// code reaches, so "latency >= needed" fails for every setting.
constexpr uint32_t kx_flash_latency_needed(uint32_t hclk_hz) {
    uint32_t latency = 0u;
    for (const uint32_t max_hz : FLASH_MAX_HZ_PER_LATENCY) {
        if (hclk_hz <= max_hz) {
            return latency;
        }
        ++latency;
    }
    return latency;
}

// The board's clock tree: 8 MHz crystal, PLL x9 from HSE/1 as SYSCLK, APB1 /2.
// The clock configuration writes CFGR = 0x001D0402 (SW = PLL); once the
// switch has happened SWS follows and CFGR reads 0x001D040A.
static_assert(kx_sysclk_hz(0x001D040Au, 0u, 8000000u) == 72000000u);
static_assert(kx_sysclk_hz(0x001D040Au, 1u, 8000000u) == 36000000u);  // PREDIV /2
static_assert(kx_pll_hz(0x001D0402u, 0u, 8000000u) == 72000000u);
static_assert(kx_hclk_hz(72000000u, 0x001D0402u) == 72000000u);
static_assert(kx_pclk1_hz(72000000u, 0x001D0402u) == 36000000u);
static_assert(kx_pclk2_hz(72000000u, 0x001D0402u) == 72000000u);
// Reset state: HSI as SYSCLK, no prescaler.
static_assert(kx_sysclk_hz(0u, 0u, 8000000u) == 8000000u);
// SW asks for the PLL but SWS still shows HSI: the core still runs at 8 MHz.
static_assert(kx_sysclk_hz(0x001D0402u, 0u, 8000000u) == 8000000u);
// PLL from HSI/2 at the highest multiplier: 64 MHz, codes 14 and 15 alike.
static_assert(kx_sysclk_hz(0x00380008u, 0u, 8000000u) == 64000000u);
static_assert(kx_sysclk_hz(0x003C0008u, 0u, 8000000u) == 64000000u);
static_assert(kx_sysclk_hz(0x0000000Cu, 0u, 8000000u) == 0u);
static_assert(kx_hclk_hz(72000000u, 0x80u) == 36000000u);   // HPRE 1000: /2
static_assert(kx_hclk_hz(64000000u, 0xB0u) == 4000000u);    // HPRE 1011: /16
static_assert(kx_hclk_hz(64000000u, 0xC0u) == 1000000u);    // HPRE 1100: /64
static_assert(kx_hclk_hz(512000000u, 0xF0u) == 1000000u);   // HPRE 1111: /512
static_assert(kx_pclk1_hz(72000000u, 0x700u) == 4500000u);  // PPRE1 111: /16
static_assert(kx_pclk2_hz(72000000u, 0x2800u) == 18000000u);  // PPRE2 101: /4
static_assert(kx_flash_latency_needed(8000000u) == 0u);
static_assert(kx_flash_latency_needed(24000000u) == 0u);
static_assert(kx_flash_latency_needed(24000001u) == 1u);
static_assert(kx_flash_latency_needed(48000000u) == 1u);
static_assert(kx_flash_latency_needed(72000000u) == 2u);
static_assert(kx_flash_latency_needed(72000001u) == 3u);
