// SPI on the chip: configuration through the register encodings, and a
// blocking, polled full-duplex exchange of 8-bit frames.
#include "kx_spi_encoding.h"
#include "stm32f3xx_hal.h"

namespace {
// Frames written but not yet read back. The receive FIFO holds four frames,
// so it can never overflow; two keep the bit clock running without gaps
// between bytes at this bus speed.
constexpr uint32_t kMaxInFlight = 2u;

// One byte-wide access to DR moves exactly one 8-bit frame (a halfword
// access would move two).
inline volatile uint8_t* dr8(SPI_TypeDef* spi) {
    return reinterpret_cast<volatile uint8_t*>(&spi->DR);
}

// Brings a peripheral that reported a mode fault back to the configuration
// of its handle: the fault cleared MSTR and SPE and left the rest of CR1.
// Reading SR (done by the caller) then writing CR1 clears the flag.
void restore_after_fault(SPI_HandleTypeDef* hspi) {
    SPI_TypeDef* const spi = hspi->Instance;
    spi->CR1 = spi->CR1 | (hspi->Init.Mode & SPI_CR1_MSTR_Msk);
    spi->CR1 = spi->CR1 | SPI_CR1_SPE_Msk;
}

// Reads out whatever the receive FIFO still holds. It ends on a read of SR
// that follows the last read of DR, which also clears an overrun.
void drain_rx(SPI_TypeDef* spi) {
    while ((spi->SR & SPI_SR_RXNE_Msk) != 0u) {
        (void)*dr8(spi);
    }
}

bool expired(uint32_t start, uint32_t timeout) {
    return timeout != HAL_MAX_DELAY && HAL_GetTick() - start >= timeout;
}

// An exchange that ends early (a mode fault, an overrun, its time limit)
// leaves up to kMaxInFlight frames written and not yet back. They are let
// finish and read out: a frame that came in after the next exchange's start
// would be taken for that exchange's first, and would leave it waiting for
// one frame more than it sends. Two ticks cover them down to a bus clock of
// PCLK/256 from the 8 MHz HSI (0.26 ms a frame), and keep a bus that stopped
// from holding the call.
void settle(SPI_TypeDef* spi) {
    const uint32_t start = HAL_GetTick();
    while ((spi->SR & (SPI_SR_FTLVL_Msk | SPI_SR_BSY_Msk)) != 0u && HAL_GetTick() - start < 2u) {
    }
    drain_rx(spi);
}
}  // namespace

extern "C" {

// Configures the peripheral from hspi->Init and enables it. The registers
// are read back: a peripheral that does not hold what it was given (its
// clock is off, so it reads 0, or it rejected a value) fails the call and
// leaves the handle in the ERROR state.
HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef* hspi) {
    if (hspi == nullptr || hspi->Instance == nullptr) {
        return HAL_ERROR;
    }
    if (hspi->State == HAL_SPI_STATE_RESET) {
        HAL_SPI_MspInit(hspi);
    }
    hspi->State = HAL_SPI_STATE_BUSY;
    SPI_TypeDef* const spi = hspi->Instance;
    const uint32_t cr1 = kx_spi_cr1_from_init(hspi->Init);
    const uint32_t cr2 = kx_spi_cr2_from_init(hspi->Init);

    spi->CR1 = cr1;  // also clears SPE: configuration only while disabled
    spi->CR2 = cr2;
    if ((cr1 & SPI_CR1_CRCEN_Msk) != 0u) {
        spi->CRCPR = hspi->Init.CRCPolynomial;
    }
    // SSI is already high here, so enabling cannot raise a mode fault.
    spi->CR1 = cr1 | SPI_CR1_SPE_Msk;

    if (spi->CR1 != (cr1 | SPI_CR1_SPE_Msk) || spi->CR2 != cr2) {
        hspi->ErrorCode = HAL_SPI_ERROR_CONFIG;
        hspi->State = HAL_SPI_STATE_ERROR;
        return HAL_ERROR;
    }
    hspi->ErrorCode = HAL_SPI_ERROR_NONE;
    hspi->State = HAL_SPI_STATE_READY;
    return HAL_OK;
}

// Exchanges Size frames: pTxData[i] goes out while pRxData[i] comes in.
// Timeout HAL_MAX_DELAY waits for ever; any other value is a limit in ms for
// the whole exchange. The handle is READY again on every return.
HAL_StatusTypeDef HAL_SPI_TransmitReceive(SPI_HandleTypeDef* hspi, uint8_t* pTxData,
                                          uint8_t* pRxData, uint16_t Size, uint32_t Timeout) {
    if (hspi == nullptr || pTxData == nullptr || pRxData == nullptr || Size == 0u) {
        return HAL_ERROR;
    }
    if (hspi->State != HAL_SPI_STATE_READY) {
        return HAL_BUSY;
    }
    hspi->State = HAL_SPI_STATE_BUSY_TX_RX;
    hspi->ErrorCode = HAL_SPI_ERROR_NONE;
    SPI_TypeDef* const spi = hspi->Instance;
    // Without a time limit the start is never looked at: the tick is not read.
    const uint32_t start = Timeout == HAL_MAX_DELAY ? 0u : HAL_GetTick();

    // Bytes left over from an earlier, aborted exchange must not be taken
    // for this one's.
    drain_rx(spi);

    HAL_StatusTypeDef status = HAL_OK;
    uint32_t to_send = Size;
    uint32_t to_receive = Size;
    while (to_receive != 0u) {
        const uint32_t sr = spi->SR;
        if ((sr & SPI_SR_MODF_Msk) != 0u) {
            hspi->ErrorCode = HAL_SPI_ERROR_MODF;
            restore_after_fault(hspi);
            status = HAL_ERROR;
            break;
        }
        if ((sr & SPI_SR_OVR_Msk) != 0u) {
            hspi->ErrorCode = HAL_SPI_ERROR_OVR;
            status = HAL_ERROR;
            break;
        }
        bool moved = false;
        if ((sr & SPI_SR_RXNE_Msk) != 0u) {
            *pRxData++ = *dr8(spi);
            --to_receive;
            moved = true;
        }
        if (to_send != 0u && (sr & SPI_SR_TXE_Msk) != 0u && to_receive - to_send < kMaxInFlight) {
            *dr8(spi) = *pTxData++;
            --to_send;
            moved = true;
        }
        if (!moved && expired(start, Timeout)) {
            status = HAL_TIMEOUT;
            break;
        }
    }

    // The last frame is in, but the bus may still be finishing its clocks.
    while (status == HAL_OK && (spi->SR & SPI_SR_BSY_Msk) != 0u) {
        if (expired(start, Timeout)) {
            status = HAL_TIMEOUT;
        }
    }
    if (status != HAL_OK) {
        settle(spi);
    }
    hspi->State = HAL_SPI_STATE_READY;
    return status;
}

HAL_SPI_StateTypeDef HAL_SPI_GetState(SPI_HandleTypeDef* hspi) { return hspi->State; }

}  // extern "C"
