// System control block (0xE000ED00..0xE000EFFF, with the software trigger
// register and the FP context registers that share its range; the debug
// control block in it, DHCSR..DEMCR, is the debug unit's) and the auxiliary
// block at 0xE000E000 (ICTR, ACTLR).
#pragma once

#include <cstdint>

#include "peripheral.h"
#include "stm32f303xc.h"
#include "Stm32f303/signals.h"

namespace kx::board {

class Exceptions;

// FPCCR's lazy-stacking state: LSPACT, USER, THREAD, HFRDY, MMRDY, BFRDY, MONRDY.
inline constexpr uint32_t kFpLazyState = FPU_FPCCR_LSPACT_Msk | FPU_FPCCR_USER_Msk | FPU_FPCCR_THREAD_Msk |
                                         FPU_FPCCR_HFRDY_Msk | FPU_FPCCR_MMRDY_Msk | FPU_FPCCR_BFRDY_Msk |
                                         FPU_FPCCR_MONRDY_Msk;

class ScbModel : public Peripheral {
public:
    ScbModel(BoardServices& board, Exceptions& exceptions, ResetControl& reset);

    uint32_t vtor() const { return reg(0x08); }
    uint32_t cpacr() const { return reg(0x88); }
    uint32_t ccr() const { return reg(0x14); }
    // The FP context control (FPCCR) and the lazy save's address (FPCAR).
    uint32_t fpccr() const { return reg(FPCCR_ADDR - SCB_BASE); }
    uint32_t fpcar() const { return reg(FPCCR_ADDR - SCB_BASE + 4); }
    bool fp_lazy_pending() const { return (fpccr() & FPU_FPCCR_LSPACT_Msk) != 0; }
    // Sets FPCCR's lazy state (kFpLazyState bits of `state`), and FPCAR when LSPACT is set.
    void set_fp_lazy_state(uint32_t state, uint32_t fpcar);
    bool fpu_enabled() const;

    // Fault status as the chip records it when it takes a fault.
    void record_fault(uint32_t cfsr_bits, uint32_t hfsr_bits, uint32_t bfar, bool bfar_valid);
    uint32_t cfsr() const { return reg(0x28); }
    uint32_t hfsr() const { return reg(0x2C); }
    uint32_t bfar() const { return reg(0x38); }
    // DFSR bits of a debug event (halt, breakpoint, watchpoint, vector catch).
    void record_debug_event(uint32_t dfsr_bits);
    uint32_t dfsr() const { return dfsr_; }
    // As a write of ones to DFSR clears them.
    void clear_debug_events(uint32_t dfsr_bits) { dfsr_ &= ~dfsr_bits; }

private:
    uint32_t icsr() const;
    uint32_t shcsr() const;
    Exceptions& ex_;
    ResetControl& reset_;
    uint32_t dfsr_ = 0;
};

class ScnScbModel : public Peripheral {
public:
    explicit ScnScbModel(BoardServices& board);
};

}  // namespace kx::board
