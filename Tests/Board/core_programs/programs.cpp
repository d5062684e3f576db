/*
 * Copies the active vector table to SRAM so handlers can be swapped, then enables device
 * interrupts.
 */
#include "programs.h"

unsigned g_slot = 0;

namespace {
// VTOR wants alignment to the table's power-of-two size: 128 * 4 = 512.
alignas(512) Handler g_ram_vectors[128];
}

void vectors_to_ram() {
    const auto* from = reinterpret_cast<const Handler*>(SCB->VTOR);
    for (unsigned i = 0; i < 98; ++i) g_ram_vectors[i] = from[i];
    SCB->VTOR = reinterpret_cast<uint32_t>(g_ram_vectors);
    barrier();
}

void set_vector(int exception, Handler handler) { g_ram_vectors[exception] = handler; }

void irq_setup(unsigned n, uint8_t priority) {
    reinterpret_cast<volatile uint8_t*>(NVIC_BASE + 0x300u)[n] = priority;
    NVIC->ISER[n / 32] = 1u << (n % 32);
}
