// Reset entry, vector table and default handlers of the test images.
#include "runtime.h"

extern "C" {
// Symbols from the linker script: only their addresses mean anything. _sidata is where the initial
// values of .data are stored; the other pairs bound .data and .bss in RAM.
extern uint32_t _sidata, _sdata, _edata, _sbss, _ebss, _estack;
int main();

// Being in .data, this gets 0xFFFFFFFF from Reset_Handler's copy loop, so a mode has to be set
// after that loop or in the stored initial values.
volatile uint32_t g_mode __attribute__((section(".data"))) = 0xFFFFFFFFu;
// In .bss, so an entry an image never writes reads 0, the same as a stored HAL_OK.
volatile uint32_t g_result[64];
volatile uint32_t g_done;

// Entered with the stack pointer already loaded from the table's first word. No static
// constructors are run, so an image's globals must be constant-initialised.
[[noreturn]] void Reset_Handler() {
    const uint32_t* src = &_sidata;
    // Whole words are copied, and an empty section copies nothing because the bound is tested
    // first.
    for (uint32_t* dst = &_sdata; dst < &_edata;) *dst++ = *src++;
    for (uint32_t* dst = &_sbss; dst < &_ebss;) *dst++ = 0;
    (void)g_mode;  // read once, so that every image keeps it for the test to set
    main();
    image_finished();
}

// Each handler loops in its own function so that a stop is named after it.
__attribute__((weak, noinline)) void NMI_Handler() { for (;;) {} }
__attribute__((weak, noinline)) void HardFault_Handler() { for (;;) {} }
// MemManage, BusFault and UsageFault are disabled at reset; until an image enables them, such
// faults escalate to HardFault_Handler.
__attribute__((weak, noinline)) void MemManage_Handler() { for (;;) {} }
__attribute__((weak, noinline)) void BusFault_Handler() { for (;;) {} }
__attribute__((weak, noinline)) void UsageFault_Handler() { for (;;) {} }
__attribute__((weak, noinline)) void SVC_Handler() { for (;;) {} }
__attribute__((weak, noinline)) void DebugMon_Handler() { for (;;) {} }
__attribute__((weak, noinline)) void PendSV_Handler() { for (;;) {} }
// An image that enables the SysTick interrupt without defining its own handler stays here at the
// first tick.
__attribute__((weak, noinline)) void SysTick_Handler() { for (;;) {} }
__attribute__((noinline)) void Default_Handler() { for (;;) {} }
// Device interrupt 0 has a name of its own so an image can take it.
void Irq0_Handler() noexcept __attribute__((weak, alias("Default_Handler")));

using Handler = void (*)();
// Exception n sits at handlers[n - 1]: SysTick, exception 15, at index 14 and device interrupt 0,
// exception 16, at index 15. 15 system entries and 82 device entries make 97.
struct VectorTable {
    const void* initial_sp;
    Handler handlers[97];
};

// Nothing in the code refers to the table, so "used" keeps the compiler from dropping it.
__attribute__((section(".isr_vector"), used)) const VectorTable g_vectors = {
    &_estack,
    {
        Reset_Handler, NMI_Handler, HardFault_Handler, MemManage_Handler, BusFault_Handler,
        UsageFault_Handler, nullptr, nullptr, nullptr, nullptr, SVC_Handler, DebugMon_Handler,
        nullptr, PendSV_Handler, SysTick_Handler,
        // Device interrupts 0..81.
        Irq0_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
        Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
        Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
        Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
        Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
        Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
        Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
        Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
        Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
        Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
        Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
        Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
        Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
        Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
        Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
        Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
        Default_Handler, Default_Handler,
    },
};
// Checks the layout only: an entry left out of the list would become a null handler and still
// pass.
static_assert(sizeof(VectorTable) == 98 * 4);
}

void spi1_pins_and_chip_select() {
    // Port clocks come first, since register writes to an unclocked peripheral have no effect.
    RCC->AHBENR |= RCC_AHBENR_GPIOBEN_Msk | RCC_AHBENR_GPIOCEN_Msk;
    RCC->APB2ENR |= RCC_APB2ENR_SPI1EN_Msk;
    // Two mode bits per pin, PB3 starting at bit 6: 0x2A is 10 10 10, alternate function on all
    // three.
    GPIOB->MODER = (GPIOB->MODER & ~(0x3Fu << 6)) | (0x2Au << 6);
    GPIOB->AFR[0] = (GPIOB->AFR[0] & ~(0xFFFu << 12)) | (0x555u << 12);
    // The output latch goes high before the pin becomes an output, so chip select never pulses
    // low.
    GPIOC->BSRR = 1u << 13;
    GPIOC->MODER = (GPIOC->MODER & ~(3u << 26)) | (1u << 26);
}

#ifdef KX_ON_QEMU
namespace {
// Semihosting (QEMU's -semihosting-config): the operation in r0, its block in r1.
uint32_t semihost(uint32_t op, const void* arg) {
    register uint32_t r0 asm("r0") = op;
    register const void* r1 asm("r1") = arg;
    // The "memory" clobber makes the compiler finish writing the text buffer before the host reads
    // it.
    asm volatile("bkpt #0xab" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}
}  // namespace

// On QEMU the results leave as text, one "result N XXXXXXXX" line each, and
// the machine stops.
__attribute__((noinline)) void image_finished() {
    g_done = 1;
    // A line needs 20 bytes: 7 for the word and space, 2 digits, a space, 8 hex digits, newline
    // and terminator.
    static char line[32];
    for (unsigned i = 0; i < 64; ++i) {
        char* p = line;
        for (const char* c = "result "; *c; ++c) *p++ = *c;
        *p++ = static_cast<char>('0' + i / 10);
        *p++ = static_cast<char>('0' + i % 10);
        *p++ = ' ';
        for (int shift = 28; shift >= 0; shift -= 4) *p++ = "0123456789abcdef"[(g_result[i] >> shift) & 0xFu];
        *p++ = '\n';
        *p = 0;
        semihost(0x04, line);  // SYS_WRITE0
    }
    static const uint32_t exit_block[2] = {0x20026u, 0};  // ADP_Stopped_ApplicationExit
    semihost(0x18, exit_block);  // SYS_EXIT
    for (;;) {}
}
#else
// Here the results stay in RAM. Kept out of line so the stop carries this function's name, which
// the platform test checks before reading them.
__attribute__((noinline)) void image_finished() {
    g_done = 1;
    for (;;) {}
}
#endif
