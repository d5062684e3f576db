// A polling function for the board's fast-forward: each call sets PA0 from
// bit 4 of a call counter, so fifteen calls in sixteen look alike on the pins.
// The counter lives in .bss (mode 0) or in CCM SRAM (mode 1), which the board
// compares at a poll entry only after a store reached it; in mode 2 it stands
// still.
//
// Modes 3 and 4 poll while SysTick counts ticks in RAM every 0.5 ms. In mode 3
// the poll never reads the count; in mode 4 it reads it first and, on odd
// ticks, pulses PA0 (set, then reset: the pins and the GPIO registers are as
// they were at the call's end either way), then reads SPI1's status for a
// while, so that a tick landing after the read leaves that call's bus as
// before and the next call is the first to see the new count. In mode 5 the
// poll writes a mark it never reads, which each tick checks and overwrites:
// the tick finds the poll's mark (g_result[0] counts those, g_result[1] the
// others) as long as every call leaves its writes.
#include "runtime.h"

namespace {
volatile uint32_t calls_in_sram;
volatile uint32_t ticks;
volatile uint32_t mark;
constexpr uint32_t kPollMark = 0x55u, kTickMark = 0xAAu;
}

extern "C" void SysTick_Handler() {
    ticks = ticks + 1;
    if (g_mode == 5) {
        volatile uint32_t& seen = g_result[mark == kPollMark ? 0 : 1];
        seen = seen + 1;
        mark = kTickMark;
    }
}

extern "C" __attribute__((noinline)) void poll_ticks() {
    if (g_mode == 5) mark = kPollMark;
    const uint32_t t = g_mode == 4 ? ticks : 0u;
    if (t & 1u) {
        GPIOA->BSRR = 1u;
        GPIOA->BSRR = 1u << 16;
    }
    for (int i = 0; i < 8; ++i) (void)SPI1->SR;
    asm volatile("movs r0, #0\n movs r1, #0\n movs r2, #0\n movs r3, #0\n mov r12, r0" ::: "r0", "r1", "r2",
                 "r3", "r12", "cc");
}

extern "C" __attribute__((noinline)) void poll() {
    if (g_mode >= 3) {
        poll_ticks();
        return;
    }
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
    if (g_mode >= 3) {
        SysTick->LOAD = 3999;  // 0.5 ms of the 8 MHz core clock
        SysTick->VAL = 0;
        SysTick->CTRL = SysTick_CTRL_ENABLE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_CLKSOURCE_Msk;
    }
    for (;;) poll();
}
