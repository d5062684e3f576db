// What one of the chip's peripherals sees of another: the clock gates and bus
// clocks of the RCC, its reset flags, the pins of a GPIO port. RccModel and
// GpioModel implement these; a model takes them instead of the models themselves, so it can be
// built and tested against a small fake.
#pragma once

#include <cstdint>

namespace kx::board {

// The RCC's clock-enable bits the modelled peripherals sit behind.
enum class ClockGate : uint8_t { GpioA, GpioB, GpioC, GpioD, GpioE, GpioF, Spi1 };

inline ClockGate gpio_gate(int port_index) { return static_cast<ClockGate>(port_index); }

class ClockControl {
public:
    virtual bool clock_on(ClockGate gate) const = 0;
    virtual uint32_t hclk_hz() const = 0;
    virtual uint32_t pclk2_hz() const = 0;

protected:
    ~ClockControl() = default;
};

// A system reset that a peripheral causes: the RCC records its source in
// CSR's reset flags (which a system reset keeps) and the chip resets.
// OptionByteLoad: OBL_LAUNCH (OBLRSTF); Software: AIRCR.SYSRESETREQ (SFTRSTF).
enum class ResetSource : uint8_t { OptionByteLoad, Software };

class ResetControl {
public:
    virtual void system_reset(ResetSource source, const char* why) = 0;

protected:
    ~ResetControl() = default;
};

class PortPins {
public:
    // The level on the pin (see GpioModel::level).
    virtual bool level(unsigned pin) const = 0;
    // The pin is in alternate-function mode with this function selected.
    virtual bool in_alternate(unsigned pin, uint32_t af) const = 0;

protected:
    ~PortPins() = default;
};

}  // namespace kx::board
