// A GPIO port (A to F): mode, output type, speed and pull per pin, the
// alternate-function selection, the output data register with its atomic
// set/reset (set wins) and reset registers, the input data register, and the
// configuration lock. Every change of what a pin does or drives is passed on
// to the board as a PinEvent, a write's changes together.
#pragma once

#include <array>
#include <cstdint>

#include "peripheral.h"
#include "Stm32f303/signals.h"

namespace kx::board {

class GpioModel : public Peripheral, public PortPins {
public:
    GpioModel(BoardServices& board, const ClockControl& rcc, int port_index);

    char port() const { return static_cast<char>('A' + index_); }
    uint32_t mode(unsigned pin) const;
    uint32_t pull(unsigned pin) const;
    uint32_t alternate(unsigned pin) const;
    bool output_type_open_drain(unsigned pin) const;
    // The level on the pin. Pins nobody drives read high: the board's lines
    // have pull-ups on the far side (the sensor's chip select among them).
    bool level(unsigned pin) const override { return pin_level(pin); }
    bool in_alternate(unsigned pin, uint32_t af) const override;
    uint16_t odr() const { return static_cast<uint16_t>(reg(0x14)); }

private:
    struct PinState {
        // Bytes all (its level 0 or 1), so that a saved state's bytes are
        // values whatever they hold.
        uint8_t mode, otype, speed, pull, af, level;
        bool operator==(const PinState&) const = default;
    };
    PinState pin_state(unsigned pin) const;
    bool pin_level(unsigned pin) const;
    bool clock_on() const override;
    std::string clock_name() const override;
    void on_reset() override;
    void config_write(uint32_t offset, uint32_t value, unsigned bits_per_pin, unsigned first_pin);
    void set_odr(uint32_t value);
    void publish(uint16_t pins = 0xFFFF);
    uint32_t read_lckr();
    void write_lckr(uint32_t value);

    const ClockControl& rcc_;
    int index_;
    std::array<PinState, 16> last_{};
    // publish's events, filled anew each time: kept here so that a write
    // does not clear sixteen events to report the one pin it moved.
    std::array<PinEvent, 16> changes_{};
    uint16_t locked_ = 0;
    bool lckk_ = false;
    int lock_stage_ = 0;
    uint32_t lock_mask_ = 0;
};

}  // namespace kx::board
