// For the debug unit: a function called in a counted loop that writes one
// global and reads another, SysTick ticking under it, and at the end a BKPT
// (mode 1), a store to a reserved address (mode 2, a bus fault escalated to
// a hard fault) or the firmware arming the breakpoint unit itself with no
// debugger (mode 3: a breakpoint debug event with halting debug off).
#include "runtime.h"

extern "C" {
volatile uint32_t g_counter;  // written by each call of work()
volatile uint32_t g_seen = 5;  // read by each call of work()
volatile uint32_t g_ticks;
}

extern "C" void SysTick_Handler() { g_ticks = g_ticks + 1; }

extern "C" __attribute__((noinline)) uint32_t work(uint32_t x) {
    g_counter = g_counter + x;
    return g_seen + x;
}

extern "C" __attribute__((noinline)) void finish() { g_result[2] = 1; }

int main() {
    SysTick->LOAD = 799;  // a tick every 800 cycles of the 8 MHz core clock
    SysTick->VAL = 0;
    SysTick->CTRL = SysTick_CTRL_ENABLE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_CLKSOURCE_Msk;
    if (g_mode == 3) {
        const uint32_t at = reinterpret_cast<uint32_t>(&finish) & ~1u;
        mmio<uint32_t>(FPB_BASE + 8) = (at & ~3u) | ((at & 2u) ? 2u << 30 : 1u << 30) | 1u;
        mmio<uint32_t>(FPB_BASE) = FPB_CTRL_KEY_Msk | FPB_CTRL_ENABLE_Msk;
    }
    uint32_t acc = 0;
    for (uint32_t i = 1; i <= 1000; ++i) acc += work(i);
    g_result[0] = acc;
    if (g_mode == 1) asm volatile("bkpt #1");
    if (g_mode == 2) mmio<uint32_t>(0x60000000u) = 1;
    finish();
    g_result[1] = g_ticks;
    image_finished();
}
