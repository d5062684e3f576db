// Flash interface: the access control register (wait states, prefetch) and
// the lock of the programming registers. Reading flash with fewer wait states
// than the core clock needs stops the run: the chip would read wrong
// instructions. Programming the flash is not modelled.
#pragma once

#include <cstdint>

#include "peripheral.h"
#include "Stm32f303/signals.h"

namespace kx::board {

class FlashModel : public Peripheral {
public:
    FlashModel(BoardServices& board, const ClockControl& rcc);
    uint32_t latency() const;
    bool prefetch_enabled() const;
    // Checks the wait states against HCLK: after a write of ACR, and whenever
    // the core clock changes.
    void check_timing();

private:
    void on_reset() override;
    void write_key(uint32_t value, bool option);
    const ClockControl& rcc_;
    int key_stage_ = 0;      // 0: expects key 1, 1: expects key 2
    int opt_key_stage_ = 0;
    bool keys_broken_ = false;  // a wrong key locks the interface until reset
};

}  // namespace kx::board
