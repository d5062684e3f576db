// Reset and clock control: oscillators that become ready some virtual time
// after they are switched on, the PLL, the system clock switch with its SWS
// status, the bus prescalers, the clock-enable bits that gate the other
// models, and the reset flags. Frequencies come from the register images through kx_clock_tree.h.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "peripheral.h"
#include "Stm32f303/signals.h"

namespace kx::board {

class RccModel : public Peripheral, public ClockControl, public ResetControl {
public:
    // The board around the chip: its crystal, and how its oscillators start.
    struct Config {
        uint32_t hse_hz = 8'000'000;
        // What sits on OSC_IN/OSC_OUT: a crystal, which the HSE oscillator
        // drives (HSEBYP = 0), or an oscillator's clock output on OSC_IN,
        // which the chip takes only in bypass (HSEBYP = 1).
        bool hse_external_clock = false;
        uint64_t hse_startup_ns = 2'000'000;
        uint64_t pll_lock_ns = 200'000;
        // Faults of the board: a crystal that never starts; an RCC that
        // ignores the SPI1 clock-enable bit.
        bool hse_never_ready = false;
        bool spi1_clock_ignored = false;
        // CSR's reset flags (bits 31:25) as the chip comes out of reset: a
        // power-on sets PORRSTF and PINRSTF; a board that restarts after a
        // system reset carries the ones it had (reset_flags()).
        uint32_t reset_flags = 0x0C000000u;
    };
    RccModel(BoardServices& board, const Config& config);

    // The peripheral behind a gate is reset by the matching bit of AHBRSTR
    // or APB2RSTR. Peripherals wired to bits set in one write reset in the
    // order they were wired.
    void wire_reset(ClockGate gate, Peripheral& peripheral);

    using Peripheral::clock_on;  // its own clock (always on), beside the gates it drives
    bool clock_on(ClockGate gate) const override;
    bool gpio_clock_on(int port_index) const { return clock_on(gpio_gate(port_index)); }  // 0 = GPIOA
    bool spi1_clock_on() const { return clock_on(ClockGate::Spi1); }

    uint32_t sysclk_hz() const;
    uint32_t hclk_hz() const override;
    uint32_t pclk1_hz() const;
    uint32_t pclk2_hz() const override;

    // Virtual time of the next oscillator event that changes what the chip does
    // (a pending clock switch completing); ~0 if none.
    uint64_t next_event_ns() const;
    void on_time(uint64_t now_ns);

    // CSR's reset flags: kept by a system reset, cleared by RMVF.
    uint32_t reset_flags() const { return reset_flags_; }
    // Records the source (OBLRSTF for an option byte load, SFTRSTF for
    // SYSRESETREQ) and asks the board for the reset.
    void system_reset(ResetSource source, const char* why) override;

    bool hse_ready(uint64_t t_ns) const;
    bool pll_ready(uint64_t t_ns) const;

private:
    void on_reset() override;
    uint32_t read_cr() const;
    void write_cr(uint32_t v);
    uint32_t pllxtpre() const;
    void write_cfgr(uint32_t v);
    void write_cfgr2(uint32_t v);
    bool source_ready(uint32_t sw, uint64_t t_ns) const;
    uint64_t source_ready_at(uint32_t sw) const;
    uint64_t pll_ready_at() const;
    uint64_t hse_ready_at() const;
    void try_switch(uint64_t now_ns);
    void clocks_changed();
    void reset_peripherals(uint32_t ahb_bits, uint32_t apb2_bits);

    Config config_;
    std::vector<std::pair<ClockGate, Peripheral*>> resets_;
    uint32_t cr_ = 0;          // the writable bits of CR as written
    uint64_t hse_on_ns_ = 0;   // when HSEON was set
    uint64_t pll_on_ns_ = 0;   // when PLLON was set
    uint32_t sws_ = 0;         // the clock the system runs on
    uint32_t last_hclk_ = 0;
    uint32_t reset_flags_ = 0;
};

}  // namespace kx::board
