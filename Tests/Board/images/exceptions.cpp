// Exception entry and return: FP frames, tail-chaining, nesting under
// PRIGROUP, SVC, and masking by PRIMASK and BASEPRI.
#include "runtime.h"

namespace {

// Trace of tags in the order the handlers and main() logged them. main() copies the used part to
// g_result[8] onwards and the count to g_result[0]; the cap of 16 keeps that copy within
// g_result[8..23].
volatile uint32_t order[16];
volatile uint32_t order_len;
volatile uint32_t ticks;

// The length is read first and stored last, so a handler that pre-empted in between and logged too
// would lose its entry. The code here pends exceptions only outside log(). Tags beyond the
// sixteenth are dropped.
void log(uint32_t v) {
    const uint32_t n = order_len;
    if (n < 16) {
        order[n] = v;
        order_len = n + 1;
    }
}

// The barriers make an unmasked SysTick run before this returns, so whatever the caller logs next
// comes after the handler's tags.
void pend_systick() {
    SCB->ICSR = SCB_ICSR_PENDSTSET_Msk;
    __DSB();
    __ISB();
}

void spin(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        asm volatile("");
    }
}

// All sixteen words differ, so a register restored from the wrong slot counts as a mismatch.
constexpr uint32_t kPattern[16] = {0x3F800000u, 0x40000000u, 0x40400000u, 0x40800000u,
                                   0x40A00000u, 0x40C00000u, 0x40E00000u, 0x41000000u,
                                   0x41100000u, 0x41200000u, 0x41300000u, 0x41400000u,
                                   0x41500000u, 0x41600000u, 0x41700000u, 0x41800000u};
uint32_t after[16];

}  // namespace

extern "C" {

void SysTick_Handler() {
    ticks = ticks + 1;
    log(0x10);
    g_result[1] = reinterpret_cast<uint32_t>(__builtin_return_address(0));  // EXC_RETURN
    // Clobber the caller-saved FP registers the frame must bring back.
    const uint32_t junk = 0xDEADBEEFu;
    // Zeroing the flags as well means main() sees its own flags again only if exception return
    // restores xPSR from the frame.
    asm volatile(
        "vmov s0, %0\n vmov s1, %0\n vmov s2, %0\n vmov s3, %0\n"
        "vmov s4, %0\n vmov s5, %0\n vmov s6, %0\n vmov s7, %0\n"
        "vmov s8, %0\n vmov s9, %0\n vmov s10, %0\n vmov s11, %0\n"
        "vmov s12, %0\n vmov s13, %0\n vmov s14, %0\n vmov s15, %0\n"
        "msr APSR_nzcvq, %1\n" ::"r"(junk), "r"(0u)
        : "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10", "s11", "s12", "s13",
          "s14", "s15", "cc");
    if (g_mode == 0) SCB->ICSR = SCB_ICSR_PENDSVSET_Msk;  // lower priority: runs after, chained
    if (g_mode == 2 || g_mode == 3) {
        // Interrupt 0 has priority 0x40 and SysTick 0x50. PRIGROUP 3 compares all four priority
        // bits, so it pre-empts here: 10, 30, 11, 50 (hex). PRIGROUP 5 compares only bits 7:6,
        // equal for both, so it waits: 10, 11, 30, 50.
        NVIC->ISPR[0] = 1u;  // device interrupt 0
        __DSB();
        __ISB();
    }
    log(0x11);
}

void PendSV_Handler() { log(0x20); }

void Irq0_Handler() {
    log(0x30);
    NVIC->ICPR[0] = 1u;
}

// SVC: the handler finds the caller's r0 in the frame and returns r0 + 1.
__attribute__((naked)) void SVC_Handler() { asm volatile("mrs r0, msp\n b svc_main\n"); }
// SVC_Handler branches here instead of calling, so LR still holds EXC_RETURN and the plain return
// ends the exception. The naked stub pushes nothing, which keeps MSP on the frame; its word 0 is
// the stacked r0, so 42 goes back as 43.
void svc_main(uint32_t* frame) {
    g_result[1] = reinterpret_cast<uint32_t>(__builtin_return_address(0));  // EXC_RETURN
    log(0x40);
    frame[0] = frame[0] + 1;
}
}

int main() {
    SCB->CPACR |= SCB_CPACR_FULL;
    __DSB();
    __ISB();
    switch (g_mode) {
        case 0: {  // FP frame and tail-chaining
            SCB->SHP[15 - 4] = 0x40;  // SysTick
            SCB->SHP[14 - 4] = 0x80;  // PendSV
            uint32_t apsr = 0;
            // One asm block, so no compiler-generated code can touch the FP registers or flags
            // between loading and reading them back. The apsr output is early-clobber because it
            // is written before the last use of q.
            asm volatile(
                "vldm %[p], {s0-s15}\n"
                "msr APSR_nzcvq, %[flags]\n"
                "str %[pend], [%[icsr]]\n"
                "dsb\n isb\n nop\n nop\n"
                "mrs %[apsr], APSR\n"
                "vstm %[q], {s0-s15}\n"
                : [apsr] "=&r"(apsr)
                : [p] "r"(kPattern), [q] "r"(after), [flags] "r"(0xF8000000u),
                  [pend] "r"(SCB_ICSR_PENDSTSET_Msk), [icsr] "r"(&SCB->ICSR)
                : "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10", "s11", "s12",
                  "s13", "s14", "s15", "memory", "cc");
            log(0x50);
            g_result[2] = apsr;
            uint32_t bad = 0;
            for (int i = 0; i < 16; ++i) bad += after[i] != kPattern[i];
            g_result[3] = bad;
            break;
        }
        case 1: {  // SVC round trip
            register uint32_t r0 asm("r0") = 42;
            asm volatile("svc #0" : "+r"(r0) : : "memory");
            g_result[2] = r0;
            log(0x50);
            break;
        }
        case 2:    // nesting: the interrupt pre-empts the SysTick handler
        case 3: {  // same group under PRIGROUP 5: it waits and runs after
            // The write takes effect only with the key in the upper half-word.
            SCB->AIRCR = (SCB_AIRCR_VECTKEY_WRITE << SCB_AIRCR_VECTKEY_Pos) |
                         ((g_mode == 2 ? 3u : 5u) << SCB_AIRCR_PRIGROUP_Pos);
            SCB->SHP[15 - 4] = 0x50;  // SysTick
            NVIC->IP[0] = 0x40;       // device interrupt 0
            NVIC->ISER[0] = 1u;
            pend_systick();
            log(0x50);
            g_result[2] = SCB->AIRCR;
            g_result[3] = NVIC->IP[0] | (uint32_t{SCB->SHP[15 - 4]} << 8);
            break;
        }
        case 4: {  // PRIMASK holds a pending SysTick back until cleared
            __disable_irq();
            pend_systick();
            spin(200);
            g_result[2] = ticks;
            g_result[3] = SCB->ICSR & SCB_ICSR_PENDSTSET_Msk ? 1u : 0u;
            __enable_irq();
            __ISB();
            g_result[4] = ticks;
            break;
        }
        case 5: {  // BASEPRI masks priorities at or below it
            SCB->SHP[15 - 4] = 0x80;
            uint32_t base = 0x80;
            // BASEPRI masks priority values equal to or above its own: SysTick at 0x80 is held by
            // 0x80 and then by 0x40. Zero turns masking off, so the three tick readings are 0, 0
            // and 1.
            asm volatile("msr BASEPRI, %0" ::"r"(base));
            pend_systick();
            spin(100);
            g_result[2] = ticks;
            base = 0x40;
            asm volatile("msr BASEPRI, %0\n isb" ::"r"(base));
            spin(100);
            g_result[3] = ticks;
            base = 0;
            asm volatile("msr BASEPRI, %0\n isb" ::"r"(base));
            g_result[4] = ticks;
            break;
        }
        default:
            break;
    }
    g_result[0] = order_len;
    for (uint32_t i = 0; i < order_len; ++i) g_result[8 + i] = order[i];
    return 0;
}
