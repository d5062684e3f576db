// The FP context on exception entry and return: the extended frame and its
// EXC_RETURN, lazy stacking (FPCCR.LSPACT, FPCAR, THREAD, HFRDY, the save at
// the handler's first FP instruction, nothing restored when none came) and
// the same with LSPEN clear (the context written at entry).
#include "programs.h"

extern "C" {
volatile uint32_t g_use_fp;

void pendsv_body(const uint32_t* frame, uint32_t exc_return) {
    const uint32_t fpccr = mmio<uint32_t>(FPCCR_ADDR);
    out(exc_return);
    out(fpccr & 0x17Bu);  // LSPACT USER THREAD HFRDY MMRDY BFRDY MONRDY
    out(mmio<uint32_t>(FPCCR_ADDR + 4) - reinterpret_cast<uint32_t>(frame));  // FPCAR: the S0 slot
    if (g_use_fp) asm volatile("vmov s0, %0" ::"r"(0x40000000u));
    out(mmio<uint32_t>(FPCCR_ADDR) & 1u);
    out(frame[8]);   // the S0 slot
    out(frame[24]);  // the FPSCR slot
}
__attribute__((naked)) void pendsv_entry() {
    asm("mrs r0, msp\n mov r1, lr\n push {r0, lr}\n bl pendsv_body\n pop {r0, pc}");
}
}

namespace {

void take_pendsv(bool use_fp) {
    g_use_fp = use_fp;
    asm volatile("vmov s0, %0" ::"r"(0x3F800000u));  // the thread's S0: 1.0f
    asm volatile("vmsr fpscr, %0" ::"r"(0x03000000u));
    uint32_t sp;
    asm volatile("mov %0, sp" : "=r"(sp));
    for (uint32_t a = sp - 0x100u; a < sp; a += 4) mmio<uint32_t>(a) = 0xA5A5A5A5u;
    SCB->ICSR = SCB_ICSR_PENDSVSET_Msk;
    barrier();
    uint32_t s0, fpscr;
    asm volatile("vmov %0, s0" : "=r"(s0));
    asm volatile("vmrs %0, fpscr" : "=r"(fpscr));
    out(s0);
    out(fpscr);
    out(mmio<uint32_t>(FPCCR_ADDR) & 1u);
}

}  // namespace

int main() {
    vectors_to_ram();
    set_vector(14, pendsv_entry);
    SCB->CPACR |= SCB_CPACR_FULL;
    barrier();
    out(mmio<uint32_t>(FPCCR_ADDR) & 0xC0000000u);  // ASPEN and LSPEN at reset
    take_pendsv(false);
    take_pendsv(true);
    mmio<uint32_t>(FPCCR_ADDR) = FPU_FPCCR_ASPEN_Msk;  // LSPEN clear: saved at entry
    take_pendsv(false);
    // No FP context: a basic frame.
    uint32_t control;
    asm volatile("mrs %0, control" : "=r"(control));
    out(control);
    return 0;
}
