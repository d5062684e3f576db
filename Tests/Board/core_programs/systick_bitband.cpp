// SysTick: reload, the count of its interrupts, COUNTFLAG cleared by a
// read, a write of VAL clearing it, PENDSTSET; and the SRAM bit-band alias.
#include "programs.h"

namespace {

volatile uint32_t g_ticks;
void systick() { g_ticks = g_ticks + 1; }

template <typename T = uint32_t>
volatile T& alias(uint32_t address, unsigned bit) {
    return mmio<T>(0x22000000u + (address - 0x20000000u) * 32u + bit * 4u);
}

volatile uint32_t g_word;

}  // namespace

int main() {
    vectors_to_ram();
    set_vector(15, systick);
    SysTick->LOAD = 999;
    SysTick->VAL = 123;
    out(SysTick->VAL < 1000 ? 1u : 0u);
    out(SysTick->LOAD);
    SysTick->CTRL = 7;  // processor clock, interrupt, enabled
    while (g_ticks < 3) {
    }
    // COUNTFLAG, cleared by the read that saw it: the longest period, so that
    // no second wrap comes between that read and the stop (QEMU's SysTick
    // runs on the host's clock).
    SysTick->CTRL = 0;
    SysTick->LOAD = 0xFFFFFFu;
    SysTick->VAL = 0;
    SysTick->CTRL = 5;  // no interrupt
    while (!(SysTick->CTRL & (1u << 16))) {
    }
    SysTick->CTRL = 0;
    out(SysTick->CTRL >> 16);
    out(g_ticks >= 3 ? 3u : g_ticks);
    const uint32_t before = g_ticks;
    SCB->ICSR = SCB_ICSR_PENDSTSET_Msk;
    barrier();
    out(g_ticks - before);

    const uint32_t w = reinterpret_cast<uint32_t>(&g_word);
    g_word = 0x80000001u;
    alias(w, 4) = 1;
    alias<uint8_t>(w + 1, 2) = 0xFF;
    alias<uint16_t>(w + 3, 7) = 0;
    out(g_word);
    out(alias(w, 0));
    out(alias(w, 1));
    out(alias<uint8_t>(w + 1, 2));
    return 0;
}
