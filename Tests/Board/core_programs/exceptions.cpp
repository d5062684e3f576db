// Exception entry and return: the order pending interrupts are taken in,
// pre-emption and tail-chaining, BASEPRI and PRIMASK, FAULTMASK on return,
// EXC_RETURN and RETTOBASE, PendSV after a handler.
#include "programs.h"

namespace {

volatile unsigned g_phase;

inline uint32_t lr() {
    uint32_t v;
    asm volatile("mov %0, lr" : "=r"(v));
    return v;
}

uint32_t rettobase() { return (SCB->ICSR >> SCB_ICSR_RETTOBASE_Pos) & 1u; }

void irq0() {
    const uint32_t ret = lr();
    if (g_phase == 1) {
        out(0x20);
        out(ret);
        out(rettobase());
        irq_pend(1);  // higher: pre-empts at once
        barrier();
        irq_pend(4);  // the same priority: waits, then tail-chains
        barrier();
        out(0x2F);
        return;
    }
    out(0x10);
}
void irq1() {
    const uint32_t ret = lr();
    if (g_phase == 1) {
        out(0x21);
        out(ret);
        out(rettobase());
        return;
    }
    if (g_phase == 2) {
        out(0x31);
        return;
    }
    if (g_phase == 3) {
        out(0x41);
        SCB->ICSR = SCB_ICSR_PENDSVSET_Msk;  // the lowest priority: after this handler
        barrier();
        out(0x4F);
        return;
    }
    out(0x11);
}
void irq2() { out(g_phase == 2 ? 0x32 : 0x12); }
void irq3() { out(0x13); }
void irq4() { out(0x24); }
void pendsv() { out(0x4E); }
void svc() { asm volatile("cpsid f"); }

}  // namespace

int main() {
    vectors_to_ram();
    set_vector(kIrq0 + 0, irq0);
    set_vector(kIrq0 + 1, irq1);
    set_vector(kIrq0 + 2, irq2);
    set_vector(kIrq0 + 3, irq3);
    set_vector(kIrq0 + 4, irq4);
    set_vector(14, pendsv);
    set_vector(11, svc);
    SCB->SHP[14 - 4] = 0xFF;
    irq_setup(0, 0xC0);
    irq_setup(1, 0x40);
    irq_setup(2, 0x80);
    irq_setup(3, 0x40);
    irq_setup(4, 0xC0);

    // Four pending at once, taken when PRIMASK clears: by priority, then by number.
    __disable_irq();
    for (unsigned n = 0; n < 4; ++n) irq_pend(n);
    barrier();
    out(0x01);
    __enable_irq();
    barrier();

    g_phase = 1;
    irq_pend(0);
    barrier();

    // BASEPRI holds back what is not above it.
    g_phase = 2;
    asm volatile("msr basepri, %0" ::"r"(0x80u));
    irq_pend(2);
    barrier();
    out((NVIC->ISPR[0] >> 2) & 1u);
    irq_pend(1);
    barrier();
    out(0x02);
    asm volatile("msr basepri, %0" ::"r"(0u));
    barrier();

    g_phase = 3;
    irq_pend(1);
    barrier();

    // A handler that sets FAULTMASK returns with it clear.
    asm volatile("svc #0" ::: "memory");
    uint32_t fm;
    asm volatile("mrs %0, faultmask" : "=r"(fm));
    out(0x50 | fm);
    out(read_ipsr());
    return 0;
}
