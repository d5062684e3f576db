// The Cortex-M4's own rules, one per mode: fault causes and the address
// each fault stacks, the alignment and divide traps, and FAULTMASK on
// exception return. Each faulting instruction sits behind a label
// (site_*) a few instructions into its function, so that a stacked PC of
// any other instruction of the block shows.
#include "runtime.h"

extern "C" {
// g_result: [1] CFSR, [2] HFSR, [3] stacked PC, [4] IPSR of the handler,
// [5] the site the fault belongs to, [6] a value computed, [7] BFAR.
extern char site_load_reserved[], site_ldrd[], site_strd[], site_ldm[], site_ldrex[], site_vldr[],
    site_vstm[], site_ldr[], site_ldrh[], site_udiv[], site_sdiv[], site_invstate[], site_vmov[], site_store_reserved[], site_ldrd_eq[];

[[noreturn]] void record_fault(const uint32_t* frame) {
    g_result[1] = SCB->CFSR;
    g_result[2] = SCB->HFSR;
    g_result[3] = frame[6];
    uint32_t ipsr;
    asm volatile("mrs %0, ipsr" : "=r"(ipsr));
    g_result[4] = ipsr;
    g_result[7] = SCB->BFAR;
    image_finished();
}

__attribute__((naked)) void HardFault_Handler() { asm("mrs r0, msp\n b record_fault"); }
__attribute__((naked)) void UsageFault_Handler() { asm("mrs r0, msp\n b record_fault"); }
__attribute__((naked)) void BusFault_Handler() { asm("mrs r0, msp\n b record_fault"); }

// Each takes its address (or divisor) in r0 and answers in r0.
#define KX_SITE(name, insn)                                                   \
    __attribute__((naked, noinline)) uint32_t at_##name(uint32_t) {           \
        asm("movs r2, #1\n adds r2, #2\n .global site_" #name "\n site_" #name \
            ":\n " insn "\n bx lr");                                          \
    }
KX_SITE(load_reserved, "ldr r0, [r0]")
KX_SITE(ldrd, "ldrd r0, r1, [r0]")
KX_SITE(strd, "strd r2, r2, [r0]")
KX_SITE(ldm, "ldm r0, {r1, r2}")
KX_SITE(ldrex, "ldrex r0, [r0]")
KX_SITE(vldr, "vldr s0, [r0]")
KX_SITE(vstm, "vstmia r0, {s0-s1}")
KX_SITE(ldr, "ldr r0, [r0]")
KX_SITE(ldrh, "ldrh r0, [r0]")
KX_SITE(udiv, "udiv r0, r2, r0")
KX_SITE(sdiv, "sdiv r0, r2, r0")
// A branch to an address without the Thumb bit.
KX_SITE(invstate, "bx r0")
KX_SITE(vmov, "vmov s0, r0")
KX_SITE(store_reserved, "str r2, [r0]")
// In an IT block: the LDRD whose condition fails does not run, so it cannot trap.
__attribute__((naked, noinline)) uint32_t at_ldrd_conditional(uint32_t) {
    asm("cmp r0, r0\n it ne\n ldrdne r2, r3, [r0]\n it eq\n"
        " .global site_ldrd_eq\n site_ldrd_eq:\n ldrdeq r2, r3, [r0]\n bx lr");
}

// Code to copy into RAM: position-independent, two and three instructions.
__attribute__((naked)) uint32_t code_plus_one(uint32_t) { asm("adds r0, #1\n bx lr"); }
__attribute__((naked)) uint32_t code_times_three(uint32_t) { asm("adds r1, r0, r0\n adds r0, r0, r1\n bx lr"); }
// Copied to SRAM by the start-up with .data, reached through a long call.
__attribute__((section(".ramfunc"), noinline, long_call)) uint32_t ram_function(uint32_t x) { return x * 5u + 2u; }

// PendSV: the lazy FP state as a handler finds it, [8] FPCCR, [9] FPCAR,
// [10] the frame's address; with g_mode 23 the handler then runs an FP
// instruction (S0 = 2.0f): [11] FPCCR after it, [13] the word at FPCAR.
void pendsv_body(const uint32_t* frame) {
    g_result[8] = mmio<uint32_t>(FPCCR_ADDR);
    g_result[9] = mmio<uint32_t>(FPCCR_ADDR + 4);
    g_result[10] = reinterpret_cast<uint32_t>(frame);
    if (g_mode == 23) asm volatile("vmov s0, %0" ::"r"(0x40000000u));
    g_result[11] = mmio<uint32_t>(FPCCR_ADDR);
    g_result[13] = *reinterpret_cast<const volatile uint32_t*>(g_result[9]);
}
__attribute__((naked)) void PendSV_Handler() { asm("mrs r0, msp\n push {r0, lr}\n bl pendsv_body\n pop {r0, pc}"); }

// Returns with FAULTMASK set.
__attribute__((naked)) void SVC_Handler() { asm("cpsid f\n bx lr"); }
}

namespace {

volatile uint32_t g_words[4] __attribute__((aligned(8))) = {0x44332211u, 0x88776655u, 0, 0};

void fpu_on() {
    SCB->CPACR |= SCB_CPACR_FULL;
    __DSB();
    __ISB();
}

uint32_t unaligned(unsigned offset) { return reinterpret_cast<uint32_t>(&g_words[0]) + offset; }

// The bit-band alias word of bit `bit` of the byte at `address`.
template <typename T = uint32_t>
volatile T& alias(uint32_t address, unsigned bit) {
    const uint32_t region = address & 0xF0000000u;
    return mmio<T>(region + 0x02000000u + (address - region) * 32u + bit * 4u);
}

}  // namespace

int main() {
    const uint32_t mode = g_mode;
    // Modes 100 on: the same trap with UsageFault enabled (its own handler).
    const uint32_t m = mode >= 100 ? mode - 100 : mode;
    if (mode >= 100) SCB->SHCSR |= SCB_SHCSR_USGFAULTENA_Msk;
    switch (m) {
        case 0:
            g_result[5] = reinterpret_cast<uint32_t>(site_load_reserved);
            g_result[6] = at_load_reserved(0x60000000u);
            break;
        case 1:
            g_result[5] = reinterpret_cast<uint32_t>(site_ldrd);
            g_result[6] = at_ldrd(unaligned(1));
            break;
        case 2:
            g_result[5] = reinterpret_cast<uint32_t>(site_strd);
            g_result[6] = at_strd(unaligned(2));
            break;
        case 3:
            g_result[5] = reinterpret_cast<uint32_t>(site_ldm);
            g_result[6] = at_ldm(unaligned(2));
            break;
        case 4:
            g_result[5] = reinterpret_cast<uint32_t>(site_ldrex);
            g_result[6] = at_ldrex(unaligned(1));
            break;
        case 5:
            fpu_on();
            g_result[5] = reinterpret_cast<uint32_t>(site_vldr);
            g_result[6] = at_vldr(unaligned(2));
            break;
        case 6:
            fpu_on();
            g_result[5] = reinterpret_cast<uint32_t>(site_vstm);
            g_result[6] = at_vstm(unaligned(1));
            break;
        case 7:  // unaligned word and halfword loads without UNALIGN_TRP: they run
            g_result[6] = at_ldr(unaligned(1));
            g_result[8] = at_ldrh(unaligned(3));
            break;
        case 8:
            SCB->CCR |= SCB_CCR_UNALIGN_TRP_Msk;
            g_result[5] = reinterpret_cast<uint32_t>(site_ldr);
            g_result[6] = at_ldr(unaligned(1));
            break;
        case 9:
            SCB->CCR |= SCB_CCR_UNALIGN_TRP_Msk;
            g_result[8] = at_ldr(unaligned(4));  // aligned: fine
            g_result[5] = reinterpret_cast<uint32_t>(site_ldrh);
            g_result[6] = at_ldrh(unaligned(3));
            break;
        case 10:  // divide by zero without DIV_0_TRP: 0
            g_result[6] = at_udiv(0) + 1;
            g_result[8] = at_sdiv(0) + 1;
            break;
        case 11:
            SCB->CCR |= SCB_CCR_DIV_0_TRP_Msk;
            g_result[8] = at_sdiv(7);  // a divisor: fine
            g_result[5] = reinterpret_cast<uint32_t>(site_sdiv);
            g_result[6] = at_sdiv(0);
            break;
        case 12:
            SCB->CCR |= SCB_CCR_DIV_0_TRP_Msk;
            g_result[5] = reinterpret_cast<uint32_t>(site_udiv);
            g_result[6] = at_udiv(0);
            break;
        case 13:
            g_result[5] = reinterpret_cast<uint32_t>(at_ldr) & ~1u;
            g_result[6] = at_invstate(reinterpret_cast<uint32_t>(at_ldr) & ~1u);
            break;
        case 20:  // an FP instruction while CPACR denies CP10/CP11 (as at reset)
            g_result[5] = reinterpret_cast<uint32_t>(site_vmov);
            g_result[6] = at_vmov(1);
            break;
        case 21:  // the same after the thread has used the FPU (CONTROL.FPCA set)
            fpu_on();
            g_result[8] = at_vmov(1);
            SCB->CPACR = 0;
            __DSB();
            __ISB();
            g_result[5] = reinterpret_cast<uint32_t>(site_vmov);
            g_result[6] = at_vmov(2);
            break;
        case 26:  // past RCC's register block, in the same 4 KiB: reserved
            g_result[5] = reinterpret_cast<uint32_t>(site_load_reserved);
            g_result[6] = at_load_reserved(RCC_BASE + 0x400u);
            break;
        case 25:
            g_result[5] = reinterpret_cast<uint32_t>(site_ldrd_eq);
            g_result[6] = at_ldrd_conditional(unaligned(1));
            break;
        case 24:  // a store to a reserved address: imprecise, the next instruction stacked
            g_result[5] = reinterpret_cast<uint32_t>(site_store_reserved) + 2;
            g_result[6] = at_store_reserved(0x60000000u);
            break;
        case 22:    // lazy FP stacking: a handler that uses no FP
        case 23: {  // and one that does
            fpu_on();
            asm volatile("vmov s0, %0" ::"r"(0x3F800000u));  // the thread's S0: 1.0f, CONTROL.FPCA set
            uint32_t sp;
            asm volatile("mov %0, sp" : "=r"(sp));
            for (uint32_t a = sp - 0x100u; a < sp; a += 4) mmio<uint32_t>(a) = 0xA5A5A5A5u;
            SCB->ICSR = SCB_ICSR_PENDSVSET_Msk;
            __DSB();
            __ISB();
            uint32_t s0;
            asm volatile("vmov %0, s0" : "=r"(s0));
            g_result[12] = s0;
            g_result[14] = mmio<uint32_t>(FPCCR_ADDR);
            break;
        }
        case 14: {  // FAULTMASK set in a handler is clear after its return
            asm volatile("svc #0" ::: "memory");
            uint32_t fm;
            asm volatile("mrs %0, faultmask" : "=r"(fm));
            g_result[6] = fm + 1;
            break;
        }
        case 15: {  // SRAM bit-band: reads return the bit, writes change it alone
            const uint32_t w = reinterpret_cast<uint32_t>(&g_words[2]);
            g_words[2] = 0x80000000u;
            alias(w, 5) = 1;
            alias<uint8_t>(w + 1, 1) = 0xFF;  // a byte access: bit 0 of the value counts
            alias<uint16_t>(w + 3, 7) = 0;
            g_result[6] = g_words[2];
            g_result[8] = alias(reinterpret_cast<uint32_t>(&g_words[0]), 0);  // 0x11: bit 0 set
            g_result[9] = alias(reinterpret_cast<uint32_t>(&g_words[0]), 1);
            g_result[10] = alias<uint8_t>(reinterpret_cast<uint32_t>(&g_words[0]) + 3, 6);  // 0x44: bit 6
            break;
        }
        case 16: {  // peripheral bit-band: GPIOC's clock through RCC AHBENR bit 19
            alias(RCC_BASE + 0x14u, 19) = 1;
            GPIOC->MODER = 0x5u;
            g_result[6] = GPIOC->MODER;
            g_result[8] = alias(RCC_BASE + 0x14u, 19);
            alias(RCC_BASE + 0x14u, 19) = 0;
            g_result[9] = RCC->AHBENR;
            break;
        }
        case 17:  // the alias of SRAM the chip does not have
            g_result[6] = alias(SRAM_BASE + SRAM_SIZE, 0);
            break;
        case 18:  // a function in .data runs where the start-up copied it
            g_result[5] = reinterpret_cast<uint32_t>(&ram_function);
            g_result[6] = ram_function(8);
            break;
        case 19: {  // a loader copies code into SRAM and CCM SRAM, runs it, and copies other code over it
            static uint16_t sram_code[8] __attribute__((aligned(4)));
            auto* const ccm_code = reinterpret_cast<uint16_t*>(CCMSRAM_BASE + 0x100u);
            unsigned k = 6;
            uint16_t* const buffers[] = {sram_code, ccm_code};
            for (uint16_t* buffer : buffers) {
                auto load = [buffer](uint32_t (*f)(uint32_t)) {
                    const auto* from = reinterpret_cast<const uint16_t*>(reinterpret_cast<uint32_t>(f) & ~1u);
                    for (unsigned i = 0; i < 3; ++i) buffer[i] = from[i];
                    __DSB();
                    __ISB();
                    return reinterpret_cast<uint32_t (*)(uint32_t)>(reinterpret_cast<uint32_t>(buffer) | 1u);
                };
                g_result[k++] = load(code_plus_one)(10);
                g_result[k++] = load(code_times_three)(10);
            }
            break;
        }
        default:
            break;
    }
    return 0;
}
