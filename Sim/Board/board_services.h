// What a peripheral model may ask of the board it sits on, and all it may ask.
//
// A model is built from a BoardServices and the few sibling models (or small
// interfaces of them, Stm32f303/signals.h) it really needs; it never sees the
// board itself. The board implements this interface and does the wiring
// behind it: which line is the sensor's chip select, where an SPI byte goes,
// which listener hears of a pin, how a poll skips ahead. A test builds a
// model alone against a small fake of it (Sim/Board/tests/fake_board_services.h).
//
// Cost: the time and access-count reads are plain inline loads from the
// board's own counters (no virtual call): models read them on every status
// poll. The rest are virtual calls, made only where a model changes what the
// board must do next (a report, a frame, a clock switch, an interrupt line),
// never for a plain register access.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "Engine/diagnostics.h"
#include "Engine/stop_info.h"
#include "Engine/virtual_clock.h"
#include "trace.h"

namespace kx::board {

// A GPIO pin changed what it does (mode, output type, pull, speed or
// alternate function) or the level it drives.
struct PinEvent {
    uint64_t t_ns = 0;
    char port = 'A';
    uint8_t pin = 0;
    uint8_t mode = 0;   // GPIO_MODER_x
    uint8_t pull = 0;   // PUPDR code
    uint8_t af = 0;
    bool level = false; // the level on the pin
    bool config_change = false;
};

class BoardServices {
public:
    BoardServices(const BoardServices&) = delete;
    BoardServices& operator=(const BoardServices&) = delete;

    // ---- time ----
    // The core clock's position in whole cycles, and virtual nanoseconds since
    // reset. Both include the bus cycles of the access being served.
    uint64_t cycles() const { return clock_->cycles(); }
    uint64_t now_ns() const { return clock_->now_ns(); }
    // Peripheral accesses since reset, the one being served included: two
    // reads whose counts differ by one came back to back.
    uint64_t accesses() const { return *accesses_; }

    // ---- reports ----
    // Something the firmware did that the chip would not take as meant (see
    // Category); the board adds where and when.
    virtual void report(Category category, const std::string& message) = 0;
    // Ends the run at the next block boundary, for what the board cannot run
    // past (a chip rule broken, something not modelled, a reset request).
    virtual void stop_run(StopInfo::Reason reason, const std::string& message) = 0;

    // ---- timing ----
    // The model's next timed event moved (a timer armed, a clock switch or a
    // frame's end with its interrupt enabled): the board looks again at when
    // to call the models' on_time.
    virtual void next_event_changed() = 0;
    // A status register is polled that cannot change before this cycle: time
    // may jump there, never past the board's next event. Returns whether it
    // moved (it does not when the board runs every poll).
    virtual bool skip_poll_to(uint64_t cycle) = 0;
    // The core clock (HCLK) now runs at this frequency.
    virtual void core_clock_changed(uint32_t hclk_hz) = 0;
    // CPACR changed: FP instructions may now be allowed or denied.
    virtual void fpu_access_changed() = 0;
    // CCR.UNALIGN_TRP or CCR.DIV_0_TRP changed (the SCB).
    virtual void core_traps_changed() = 0;

    // ---- interrupt lines ----
    // A device interrupt line (IRQn, as the NVIC numbers it) is asserted.
    virtual void raise_interrupt(unsigned irq) = 0;

    // ---- pins and the bus ----
    // The pins one register write changed, in pin order, of one port.
    virtual void pins_changed(std::span<const PinEvent> events) = 0;
    // SPI1 shifts a frame out from this core cycle; returns what comes back
    // (0 when nothing answers). `routed`: the frame reaches the pins.
    virtual uint8_t spi_frame(uint8_t mosi, const BusTiming& bus, uint64_t start_cycle, bool routed) = 0;
    // SPI1 was enabled, or its clocking changed while enabled.
    virtual void spi_configured(const BusTiming& bus) = 0;

    // ---- flash programming and the debugger ----
    // The access being served gets a bus error: a bus fault for the core, a
    // failed transfer for a debugger.
    virtual void bus_error(const std::string& what) = 0;
    // The access being served is a debugger's (the core is not making it).
    virtual bool debugger_access() const = 0;
    // A debugger is connected to the core (halting debug enabled,
    // DHCSR.C_DEBUGEN): flash read protection refuses the core's flash
    // operations then too, as the chip does (a debugger's flash loader is
    // code the core runs).
    virtual bool debugger_connected() const = 0;
    // Flash contents changed (programmed, erased): translations of the range
    // are dropped before the core runs on. Offsets from FLASH_BASE.
    virtual void flash_changed(uint32_t flash_offset, uint32_t size) = 0;
    // A core running from flash waits for it until then (its next fetch).
    virtual void stall_if_running_from_flash(uint64_t until_ns) = 0;

protected:
    BoardServices(const VirtualClock& clock, const uint64_t& accesses) : clock_(&clock), accesses_(&accesses) {}
    ~BoardServices() = default;

private:
    const VirtualClock* clock_;
    const uint64_t* accesses_;
};

}  // namespace kx::board
