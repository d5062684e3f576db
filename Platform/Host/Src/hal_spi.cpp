// SPI of the host platform: peripheral set-up on the register images, and
// blocking full-duplex transfers that hand each byte to the attached device
// while chip select is low, taking 8 bit times of virtual time per byte.
#include "host_state.h"
#include "kx_spi_encoding.h"

using kx::host::Call;
namespace detail = kx::host::detail;

namespace {

bool known_instance(const SPI_TypeDef* spi) { return spi == SPI1 || spi == SPI2 || spi == SPI3; }

// An unclocked peripheral ignores writes and reads as 0.
void write_reg(const SPI_TypeDef* spi, volatile uint32_t& reg, uint32_t value) {
    if (detail::spi_clocked(spi)) {
        reg = value;
    }
}
uint32_t read_reg(const SPI_TypeDef* spi, const volatile uint32_t& reg) {
    return detail::spi_clocked(spi) ? reg : 0u;
}

std::optional<HAL_StatusTypeDef> planned_failure(uint32_t index) {
    const kx::host::FaultPlan& plan = detail::state().faults;
    for (const auto& fault : plan.transfers) {
        if (fault.index == index) {
            return fault.status;
        }
    }
    if (plan.fail_all_from && index >= *plan.fail_all_from) {
        return plan.fail_all_status;
    }
    return std::nullopt;
}

}  // namespace

extern "C" {

// The board supplies its own; this one stands in when a test links the
// platform alone, as the vendor layer's weak default does.
__attribute__((weak)) void HAL_SPI_MspInit(SPI_HandleTypeDef* spiHandle) { (void)spiHandle; }

HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef* hspi) {
    auto e = detail::log(Call::SpiInit);
    e->hspi = hspi;
    if (hspi == nullptr) {
        e->result = HAL_ERROR;
        return HAL_ERROR;
    }
    e->spi_instance = hspi->Instance;
    e->spi_init = hspi->Init;
    SPI_TypeDef* spi = hspi->Instance;
    if (!known_instance(spi)) {
        e->result = HAL_ERROR;
        return HAL_ERROR;
    }
    hspi->State = HAL_SPI_STATE_BUSY;
    HAL_SPI_MspInit(hspi);

    auto fail = [&] {
        hspi->ErrorCode = HAL_SPI_ERROR_CONFIG;
        hspi->State = HAL_SPI_STATE_ERROR;
        e->result = HAL_ERROR;
        return HAL_ERROR;
    };
    if (detail::state().faults.spi_init) {
        return fail();
    }
    const uint32_t cr1 = kx_spi_cr1_from_init(hspi->Init);
    const uint32_t cr2 = kx_spi_cr2_from_init(hspi->Init);
    write_reg(spi, spi->CR1, cr1);  // SPE stays clear until the first transfer
    write_reg(spi, spi->CR2, cr2);
    write_reg(spi, spi->CRCPR, hspi->Init.CRCPolynomial);
    // A peripheral whose clock is off does not hold what was written.
    if (read_reg(spi, spi->CR1) != cr1 || read_reg(spi, spi->CR2) != cr2) {
        return fail();
    }
    hspi->ErrorCode = HAL_SPI_ERROR_NONE;
    hspi->State = HAL_SPI_STATE_READY;
    e->result = HAL_OK;
    return HAL_OK;
}

// pTxData is not const in the HAL's signature, which the target platform shares.
// cppcheck-suppress constParameter
HAL_StatusTypeDef HAL_SPI_TransmitReceive(SPI_HandleTypeDef* hspi, uint8_t* pTxData,  // NOLINT(readability-non-const-parameter)
                                          uint8_t* pRxData, uint16_t Size, uint32_t Timeout) {
    detail::enter_blocking_call();
    auto e = detail::log(Call::SpiTransmitReceive);
    e->hspi = hspi;
    e->size = Size;
    e->timeout = Timeout;
    detail::State& s = detail::state();
    const uint32_t index = s.transfers++;

    kx::sim::SpiBusConfig bus;
    HAL_StatusTypeDef status = HAL_OK;
    if (hspi == nullptr || pTxData == nullptr || pRxData == nullptr || Size == 0u ||
        !known_instance(hspi->Instance)) {
        status = HAL_ERROR;
    } else if (hspi->State != HAL_SPI_STATE_READY) {
        status = HAL_BUSY;
    } else {
        bus = detail::bus_config(hspi->Instance);
        // Frames wider than a byte are not modelled: the firmware uses 8 bits.
        if (bus.bit_rate_hz == 0u || bus.bits > 8u) {
            status = HAL_ERROR;
        } else if (const auto failure = planned_failure(index)) {
            status = *failure;
        }
    }
    kx::host::Frame* frame = detail::open_frame();
    if (status != HAL_OK) {
        if (frame != nullptr) {
            frame->transfer_status.push_back(status);
        }
        e->result = status;
        return status;
    }

    SPI_TypeDef* spi = hspi->Instance;
    hspi->State = HAL_SPI_STATE_BUSY_TX_RX;
    hspi->ErrorCode = HAL_SPI_ERROR_NONE;
    write_reg(spi, spi->CR1, read_reg(spi, spi->CR1) | SPI_CR1_SPE_Msk);

    const bool selected = s.cs_asserted;
    kx::host::Frame* record = frame;
    if (!selected && s.strays.size() < s.frame_capacity) {
        record = &s.strays.emplace_back();
        record->start_ns = s.now_ns;
    }
    for (uint16_t i = 0; i < Size; ++i) {
        const uint8_t mosi = pTxData[i];
        uint8_t miso = 0xFF;  // nothing drives MISO: the line floats high
        if (selected && s.device != nullptr) {
            s.device->advance_to(s.now_ns);
            miso = s.device->exchange(mosi, bus, s.now_ns);
        }
        pRxData[i] = miso;
        if (record != nullptr) {
            record->mosi.push_back(mosi);
            record->miso.push_back(miso);
        }
        detail::advance_bits(bus.bits, bus.bit_rate_hz);
    }
    if (record != nullptr) {
        record->transfer_status.push_back(HAL_OK);
        if (!selected) {
            record->end_ns = s.now_ns;
            record->open = false;
        }
    }
    hspi->State = HAL_SPI_STATE_READY;
    s.busy_polls_left = s.faults.busy_polls_after_transfer;
    e->result = HAL_OK;
    return HAL_OK;
}

HAL_SPI_StateTypeDef HAL_SPI_GetState(SPI_HandleTypeDef* hspi) {
    detail::enter_blocking_call();
    auto e = detail::log(Call::SpiGetState);
    e->hspi = hspi;
    if (hspi == nullptr) {
        return e->spi_state = HAL_SPI_STATE_RESET;
    }
    HAL_SPI_StateTypeDef reported = hspi->State;
    detail::State& s = detail::state();
    if (reported == HAL_SPI_STATE_READY && s.busy_polls_left > 0u) {
        --s.busy_polls_left;
        reported = HAL_SPI_STATE_BUSY;
    }
    e->spi_state = reported;
    return reported;
}

}  // extern "C"
