// A polling function for the board's fast-forward: each call sets PA0 from
// bit 4 of a call counter, so fifteen calls in sixteen look alike on the pins.
// The counter lives in .bss (mode 0) or in CCM SRAM (mode 1), which the board
// compares at a poll entry only after a store reached it; in mode 2 it stands
// still.
#include "runtime.h"

namespace {
volatile uint32_t calls_in_sram;
}

extern "C" __attribute__((noinline)) void poll() {
    volatile uint32_t& calls =
        g_mode == 1 ? *reinterpret_cast<volatile uint32_t*>(CCMSRAM_BASE) : calls_in_sram;
    const uint32_t n = calls;
    if (g_mode != 2) calls = n + 1;
    GPIOA->BSRR = (n & 16u) ? 1u : 1u << 16;
    (void)SPI1->SR;  // a status read, as the firmware's poll makes (the board's poll state follows it)
    // Nothing of the counter stays in a register: every call starts in the
    // same core state, so only RAM tells one call from the next.
    asm volatile("movs r0, #0\n movs r1, #0\n movs r2, #0\n movs r3, #0\n mov r12, r0" ::: "r0", "r1", "r2",
                 "r3", "r12", "cc");
}

int main() {
    // FP access granted, as the firmware does: with it denied the board looks
    // at every block (for an FP instruction) and replays nothing.
    SCB->CPACR |= 0xFu << 20;
    RCC->AHBENR |= RCC_AHBENR_GPIOAEN_Msk;
    RCC->APB2ENR |= RCC_APB2ENR_SPI1EN_Msk;
    GPIOA->MODER = (GPIOA->MODER & ~3u) | 1u;  // PA0 an output
    for (;;) poll();
}
