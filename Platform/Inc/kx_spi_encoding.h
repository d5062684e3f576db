// SPI control-register images of the STM32F303xC derived from an
// SPI_InitTypeDef. Pure constexpr functions with no register access: the
// target HAL programs the peripheral with them, the host platform and the
// virtual board read the same meaning back out of CR1/CR2.
#pragma once

#include <cstdint>

#include "stm32f303xc.h"
#include "stm32f3xx_hal.h"

// Frames of 8 bits or fewer (DS <= 0111).
constexpr bool kx_spi_byte_frames(uint32_t data_size) {
    return ((data_size & SPI_CR2_DS_Msk) >> SPI_CR2_DS_Pos) <= 7u;
}

// CR1 without SPE: the peripheral is configured first and enabled afterwards,
// so that SSI is already high when SPE rises (no mode fault).
// - Mode carries MSTR and SSI together: a master with software slave select
//   drives its internal NSS high.
// - NSS soft sets SSM; the hardware-output variant lives in CR2 (SSOE).
// - With CRC on, CRCL selects 16 bits when asked for, or when "as the data
//   size" meets frames wider than 8 bits.
constexpr uint32_t kx_spi_cr1_from_init(const SPI_InitTypeDef& init) {
    uint32_t cr1 = (init.Mode & (SPI_CR1_MSTR_Msk | SPI_CR1_SSI_Msk)) |
                   (init.Direction & (SPI_CR1_BIDIMODE_Msk | SPI_CR1_RXONLY_Msk)) |
                   (init.CLKPolarity & SPI_CR1_CPOL_Msk) | (init.CLKPhase & SPI_CR1_CPHA_Msk) |
                   (init.NSS & SPI_CR1_SSM_Msk) | (init.BaudRatePrescaler & SPI_CR1_BR_Msk) |
                   (init.FirstBit & SPI_CR1_LSBFIRST_Msk) |
                   (init.CRCCalculation & SPI_CR1_CRCEN_Msk);
    if ((cr1 & SPI_CR1_CRCEN_Msk) != 0u &&
        (init.CRCLength == SPI_CRC_LENGTH_16BIT ||
         (init.CRCLength == SPI_CRC_LENGTH_DATASIZE && !kx_spi_byte_frames(init.DataSize)))) {
        cr1 |= SPI_CR1_CRCL_Msk;
    }
    return cr1;
}

// CR2: frame size, SSOE for a hardware NSS output, TI frame format, NSS
// pulse, and FRXTH for frames of 8 bits or fewer so that RXNE rises with
// every received byte (one byte-wide DR read per frame).
constexpr uint32_t kx_spi_cr2_from_init(const SPI_InitTypeDef& init) {
    uint32_t cr2 = (init.DataSize & SPI_CR2_DS_Msk) |
                   ((init.NSS >> 16u) & SPI_CR2_SSOE_Msk) | (init.TIMode & SPI_CR2_FRF_Msk) |
                   (init.NSSPMode & SPI_CR2_NSSP_Msk);
    if (kx_spi_byte_frames(init.DataSize)) {
        cr2 |= SPI_CR2_FRXTH_Msk;
    }
    return cr2;
}

// Bit clock: the APB clock divided by 2^(BR+1).
constexpr uint32_t kx_spi_bit_rate_hz(uint32_t pclk_hz, uint32_t cr1) {
    return pclk_hz >> (((cr1 & SPI_CR1_BR_Msk) >> SPI_CR1_BR_Pos) + 1u);
}

namespace kx_spi_encoding_check {
// The board's SPI1: master, full duplex, 8-bit, mode 0, software slave
// select, /32, MSB first, no TI mode, no CRC (polynomial 7), NSS pulse.
constexpr SPI_InitTypeDef board_spi1{
    SPI_MODE_MASTER,       SPI_DIRECTION_2LINES,       SPI_DATASIZE_8BIT,
    SPI_POLARITY_LOW,      SPI_PHASE_1EDGE,            SPI_NSS_SOFT,
    SPI_BAUDRATEPRESCALER_32, SPI_FIRSTBIT_MSB,        SPI_TIMODE_DISABLE,
    SPI_CRCCALCULATION_DISABLE, 7u,                    SPI_CRC_LENGTH_DATASIZE,
    SPI_NSS_PULSE_ENABLE};
// MSTR | BR=100 | SSI | SSM; enabling adds SPE (0x40) for 0x0364.
static_assert(kx_spi_cr1_from_init(board_spi1) == 0x0324u);
// DS=0111 | FRXTH | NSSP.
static_assert(kx_spi_cr2_from_init(board_spi1) == 0x1708u);
static_assert(kx_spi_bit_rate_hz(72000000u, 0x0364u) == 2250000u);

// Mode 3, LSB first, /2, CRC on with 16-bit frames: CRCL follows the data size.
constexpr SPI_InitTypeDef wide_crc{
    SPI_MODE_MASTER,       SPI_DIRECTION_2LINES,       SPI_DATASIZE_16BIT,
    SPI_POLARITY_HIGH,     SPI_PHASE_2EDGE,            SPI_NSS_HARD_OUTPUT,
    SPI_BAUDRATEPRESCALER_2, SPI_FIRSTBIT_LSB,         SPI_TIMODE_DISABLE,
    SPI_CRCCALCULATION_ENABLE, 7u,                     SPI_CRC_LENGTH_DATASIZE,
    SPI_NSS_PULSE_DISABLE};
static_assert(kx_spi_cr1_from_init(wide_crc) == 0x2987u);  // CRCEN|CRCL|SSI|LSB|MSTR|CPOL|CPHA
static_assert(kx_spi_cr2_from_init(wide_crc) == 0x0F04u);  // DS=1111, SSOE, no FRXTH
static_assert(kx_spi_bit_rate_hz(36000000u, kx_spi_cr1_from_init(wide_crc)) == 18000000u);
}  // namespace kx_spi_encoding_check
