// Flash interface: the access control register (wait states, prefetch) and
// the lock of the programming registers. Reading flash with fewer wait states
// than the core clock needs is caught by the board (check_flash_timing).
// Programming the flash is not modelled.
#pragma once

#include <cstdint>

#include "peripheral.h"

namespace kx::board {

class FlashModel : public Peripheral {
public:
    explicit FlashModel(Board& board);
    uint32_t latency() const;
    bool prefetch_enabled() const;

private:
    void on_reset() override;
    void write_key(uint32_t value, bool option);
    int key_stage_ = 0;      // 0: expects key 1, 1: expects key 2
    int opt_key_stage_ = 0;
    bool keys_broken_ = false;  // a wrong key locks the interface until reset
};

}  // namespace kx::board
