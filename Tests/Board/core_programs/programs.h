// What the core programs share. Each runs on the board and on QEMU's
// Cortex-M4F machine (mps2-an386), touches nothing but the core (NVIC, SCB,
// SysTick, the FP unit, SRAM) and leaves its results in g_result, which the
// comparison reads from both.
#pragma once

#include "runtime.h"

using Handler = void (*)();
inline constexpr int kIrq0 = 16;  // the exception number of IRQ0

// The vector table moved to SRAM (VTOR), so that a program can give any
// exception or device interrupt a handler of its own.
void vectors_to_ram();
void set_vector(int exception, Handler handler);

// The next free slot of g_result, and a value put there.
extern unsigned g_slot;
inline void out(uint32_t v) { g_result[g_slot++ & 63u] = v; }

// Device interrupt n (IRQn) enabled, at priority byte `priority`.
void irq_setup(unsigned n, uint8_t priority);
inline void irq_pend(unsigned n) { NVIC->ISPR[n / 32] = 1u << (n % 32); }

inline uint32_t read_ipsr() {
    uint32_t v;
    asm volatile("mrs %0, ipsr" : "=r"(v));
    return v;
}

inline void barrier() {
    __DSB();
    __ISB();
}
