// Internal interfaces of the chip's platform layer, shared by its modules and
// the C-runtime start. Not part of the platform API.
#pragma once

#include <cstdint>

extern "C" {
// Pre-emption priority that HAL_InitTick last gave the tick, for re-timing
// the tick after the core clock changed.
uint32_t kx_tick_priority(void);
// The block that _sbrk hands out to the C library's allocator, [base, limit).
// Set once by the C-runtime start from __user_initial_stackheap.
void kx_heap_init(uintptr_t base, uintptr_t limit);
}
