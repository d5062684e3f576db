// SPI1 in the FIFO variant of this device: 4-byte receive and transmit FIFOs,
// data packing by access width for frames of up to 8 bits (a byte store queues
// one frame, a halfword store two, low byte first; reads pop per FRXTH), RXNE
// and TXE by FIFO level, BSY while shifting, mode fault and overrun, and the
// bit clock from PCLK2 and BR. A frame costs its bit times of virtual time; the
// sensor sees it only while PB3, PB4 and PB5 are in alternate function 5.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "peripheral.h"
#include "Stm32f303/signals.h"
#include "trace.h"

namespace kx::board {

class SpiModel : public Peripheral {
public:
    // Port A carries the NSS pin (PA4 or PA15), port B SCK, MISO and MOSI.
    SpiModel(BoardServices& board, const ClockControl& rcc, const PortPins& port_a, const PortPins& port_b);

    // Completes the frames whose last bit has gone out by this cycle.
    void advance(uint64_t cycle);
    // Next cycle at which the interrupt line could change (only while an
    // interrupt is enabled); ~0 if none.
    uint64_t next_event_cycle() const;
    void on_time(uint64_t cycle);

    BusTiming bus() const;
    bool pins_routed() const;
    bool busy() const { return shifting_; }
    uint64_t frames_shifted() const { return frames_; }

private:
    struct Fifo {
        std::array<uint8_t, 4> bytes{};
        unsigned head = 0;
        unsigned count = 0;
        bool push(uint8_t b);
        uint8_t pop();
        void clear() { head = count = 0; }
        // What it holds, oldest first, after how much.
        void contents(std::vector<uint64_t>& out) const;
        void restore(std::span<const uint64_t> in);
    };

    bool clock_on() const override;
    std::string clock_name() const override;
    void on_reset() override;

    uint32_t cr1() const { return reg(0x00); }
    uint32_t cr2() const { return reg(0x04); }
    unsigned frame_bits() const;
    unsigned frame_bytes() const { return frame_bits() > 8 ? 2u : 1u; }
    bool enabled_master() const;
    bool nss_low() const;
    uint32_t status();
    // SR as a read now returns it, with nothing changed.
    uint32_t status_now() const;
    void write_cr1(uint32_t v);
    void write_cr2(uint32_t v);
    void write_dr(uint32_t v, unsigned size);
    uint32_t read_dr(unsigned size);
    void start_next(uint64_t at_cycle);
    void update_irq();
    void publish_config();
    bool irq_level();

    const ClockControl& rcc_;
    const PortPins& port_a_;
    const PortPins& port_b_;
    Fifo tx_, rx_;
    bool shifting_ = false;
    uint64_t shift_end_ = 0;
    uint16_t shift_in_ = 0;  // what comes back for the frame being shifted
    bool modf_ = false, ovr_ = false;
    bool modf_seen_ = false;  // SR read while MODF: the next CR1 write clears it
    bool ovr_dr_read_ = false;  // DR read while OVR: the next SR read clears it
    uint64_t last_sr_seq_ = ~uint64_t{0};
    uint32_t last_sr_ = 0;
    uint64_t frames_ = 0;
    bool reported_unrouted_ = false;
    bool config_published_ = false;
    BusTiming published_{};
};

}  // namespace kx::board
