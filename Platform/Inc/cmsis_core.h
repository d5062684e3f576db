// Core intrinsics the firmware uses. On the chip they are single instructions;
// the host platform implements them so that tests can see them happen.
#pragma once

#if defined(KX_PLATFORM_HOST)
extern "C" {
// Records the call on the simulated board. Only Error_Handler masks
// interrupts, so the host board treats it as the firmware stopping and
// unwinds to the test (see kx_host.h) instead of spinning for ever.
void __disable_irq(void);
void __enable_irq(void);
}
inline void __DSB(void) {}
inline void __ISB(void) {}
inline void __NOP(void) {}
#else
__attribute__((always_inline)) static inline void __disable_irq(void) {
    __asm volatile("cpsid i" ::: "memory");
}
__attribute__((always_inline)) static inline void __enable_irq(void) {
    __asm volatile("cpsie i" ::: "memory");
}
__attribute__((always_inline)) static inline void __DSB(void) {
    __asm volatile("dsb 0xF" ::: "memory");
}
__attribute__((always_inline)) static inline void __ISB(void) {
    __asm volatile("isb 0xF" ::: "memory");
}
__attribute__((always_inline)) static inline void __NOP(void) { __asm volatile("nop"); }
#endif
