// Fault causes and the address each fault stacks: undefined instruction,
// invalid state, divide by zero (with and without DIV_0_TRP), unaligned
// accesses that always trap and those that trap with UNALIGN_TRP, NOCP,
// and escalation to HardFault. For each fault the handler records CFSR and,
// with the handler's IPSR, the stacked PC's distance from the faulting
// instruction, then clears the status and resumes in the site's caller.
#include "programs.h"

extern "C" {
// Each site: two instructions, then the one that may fault, then a return.
#define KX_SITE(name, insn)                                                   \
    __attribute__((naked, noinline)) uint32_t at_##name(uint32_t) {           \
        asm("movs r2, #1\n adds r2, #2\n .global site_" #name "\n site_" #name \
            ":\n " insn "\n bx lr");                                          \
    }
KX_SITE(udf, "udf #1")
KX_SITE(invstate, "bx r0")
KX_SITE(udiv, "udiv r0, r2, r0")
KX_SITE(sdiv, "sdiv r0, r2, r0")
KX_SITE(ldrd, "ldrd r0, r1, [r0]")
KX_SITE(strd, "strd r2, r2, [r0]")
KX_SITE(ldm, "ldm r0, {r1, r2}")
KX_SITE(ldrex, "ldrex r0, [r0]")
KX_SITE(ldr, "ldr r0, [r0]")
KX_SITE(ldrh, "ldrh r0, [r0]")
KX_SITE(vldr, "vldr s0, [r0]")
KX_SITE(vmov, "vmov s0, r0")
extern char site_udf[], site_invstate[], site_udiv[], site_sdiv[], site_ldrd[], site_strd[], site_ldm[],
    site_ldrex[], site_ldr[], site_ldrh[], site_vldr[], site_vmov[];

volatile uint32_t g_site;

void fault_record(uint32_t* frame) {
    out(SCB->CFSR);
    const uint32_t pc = frame[6];
    // An INVSTATE fault stacks the target it branched to.
    out(((pc - g_site) << 8) | read_ipsr());
    SCB->CFSR = SCB->CFSR;
    SCB->HFSR = SCB->HFSR;
    frame[6] = frame[5] & ~1u;   // back in the site's caller
    frame[7] |= 1u << 24;        // in Thumb state
}
__attribute__((naked)) void fault_entry() { asm("mrs r0, msp\n push {r0, lr}\n bl fault_record\n pop {r0, pc}"); }
}

namespace {

volatile uint32_t g_words[4] __attribute__((aligned(8))) = {0x44332211u, 0x88776655u, 0, 0};

uint32_t word_at(unsigned offset) { return reinterpret_cast<uint32_t>(&g_words[0]) + offset; }

template <typename F>
void site(char* at, F&& run) {
    g_site = reinterpret_cast<uint32_t>(at);
    const unsigned before = g_slot;
    const uint32_t value = run();
    if (g_slot == before) out(0xC0DE0000u | (value & 0xFFFFu));  // no fault: what it gave
}

}  // namespace

int main() {
    vectors_to_ram();
    set_vector(3, fault_entry);
    set_vector(6, fault_entry);
    SCB->SHCSR |= SCB_SHCSR_USGFAULTENA_Msk;
    barrier();

    site(site_udf, [] { return at_udf(0); });
    site(reinterpret_cast<char*>(reinterpret_cast<uint32_t>(&at_ldr) & ~1u),
         [] { return at_invstate(reinterpret_cast<uint32_t>(&at_ldr) & ~1u); });
    site(site_udiv, [] { return at_udiv(0) + 1; });
    SCB->CCR |= SCB_CCR_DIV_0_TRP_Msk;
    barrier();
    site(site_sdiv, [] { return at_sdiv(0); });
    site(site_sdiv, [] { return at_sdiv(7) + 1; });
    site(site_ldrd, [] { return at_ldrd(word_at(1)); });
    site(site_strd, [] { return at_strd(word_at(2)); });
    site(site_ldm, [] { return at_ldm(word_at(2)); });
    site(site_ldrex, [] { return at_ldrex(word_at(1)); });
    site(site_ldr, [] { return at_ldr(word_at(1)); });
    site(site_ldrh, [] { return at_ldrh(word_at(3)); });
    SCB->CCR |= SCB_CCR_UNALIGN_TRP_Msk;
    barrier();
    site(site_ldr, [] { return at_ldr(word_at(1)); });
    site(site_ldrh, [] { return at_ldrh(word_at(3)); });
    site(site_ldr, [] { return at_ldr(word_at(4)) + 1; });
    SCB->CCR &= ~(SCB_CCR_UNALIGN_TRP_Msk | SCB_CCR_DIV_0_TRP_Msk);
    // NOCP while CPACR denies the FPU, as at reset; then VLDR unaligned.
    site(site_vmov, [] { return at_vmov(1); });
    SCB->CPACR |= SCB_CPACR_FULL;
    barrier();
    site(site_vldr, [] { return at_vldr(word_at(2)); });
    SCB->CPACR = 0;
    barrier();
    // UsageFault disabled: escalated to HardFault.
    SCB->SHCSR &= ~SCB_SHCSR_USGFAULTENA_Msk;
    barrier();
    site(site_udf, [] { return at_udf(0); });
    out(0xE0);
    return 0;
}
