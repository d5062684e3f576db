/*
 * Translates reads and writes of the interrupt controller's registers into calls on Exceptions,
 * keeping no copy of the bits itself. The constructor defines the registers in banks, and their
 * handlers turn a word index and bit position into an exception number. Reads of the bit registers
 * are gathered by bits, and a write acts on the positions holding a 1. Priority registers work by
 * byte, so one interrupt can be changed without touching its neighbours.
 */
#include "Core/nvic.h"

#include <string>

#include "Core/exceptions.h"

namespace kx::board {
namespace {

constexpr uint32_t kIserOffset = 0x000;
constexpr uint32_t kIcerOffset = 0x080;
constexpr uint32_t kIsprOffset = 0x100;
constexpr uint32_t kIcprOffset = 0x180;
constexpr uint32_t kIabrOffset = 0x200;
constexpr uint32_t kIprOffset = 0x300;
// Device interrupts 0..81 need three 32-bit words and 21 priority words.
constexpr uint32_t kWords = (KX_DEVICE_IRQ_COUNT + 31) / 32;
constexpr uint32_t kPriorityWords = (KX_DEVICE_IRQ_COUNT + 3) / 4;

const char* const kIser[] = {"ISER0", "ISER1", "ISER2"};
const char* const kIcer[] = {"ICER0", "ICER1", "ICER2"};
const char* const kIspr[] = {"ISPR0", "ISPR1", "ISPR2"};
const char* const kIcpr[] = {"ICPR0", "ICPR1", "ICPR2"};
const char* const kIabr[] = {"IABR0", "IABR1", "IABR2"};
// The five name tables are indexed by word, so a device with more interrupts needs longer tables;
// this stops the build if the ISER table does not match.
static_assert(sizeof(kIser) / sizeof(kIser[0]) == kWords);

std::string ipr_name(uint32_t n) { return "IPR" + std::to_string(n); }

}  // namespace

NvicModel::NvicModel(BoardServices& board, Exceptions& exceptions)
    : Peripheral(board, "NVIC", NVIC_BASE, 0x400), ex_(exceptions) {
    // Bits of interrupt numbers the device does not have read 0 and ignore writes.
    auto for_each_set = [](uint32_t word, uint32_t v, auto&& fn) {
        // Zero bits are skipped, so a write leaves the interrupts it does not name unchanged. Bit
        // 17 of word 2 is interrupt 81, exception 97; bit 18 would be interrupt 82 and is dropped.
        for (uint32_t b = 0; b < 32; ++b) {
            const uint32_t irq = word * 32 + b;
            if ((v >> b) & 1u && irq < KX_DEVICE_IRQ_COUNT) fn(kExcIrq0 + static_cast<int>(irq));
        }
    };
    for (uint32_t w = 0; w < kWords; ++w) {
        define({.offset = kIserOffset + 4 * w, .name = kIser[w],
                .read = [this, w](const Access&) { return bits(w, &Exceptions::enabled); },
                .write = [this, w, for_each_set](uint32_t v, const Access&) {
                    for_each_set(w, v, [this](int e) { ex_.set_enabled(e, true); });
                }});
        // Reads the same enable bits as ISER; the two differ in what writing a 1 does.
        define({.offset = kIcerOffset + 4 * w, .name = kIcer[w],
                .read = [this, w](const Access&) { return bits(w, &Exceptions::enabled); },
                .write = [this, w, for_each_set](uint32_t v, const Access&) {
                    for_each_set(w, v, [this](int e) { ex_.set_enabled(e, false); });
                }});
        define({.offset = kIsprOffset + 4 * w, .name = kIspr[w],
                .read = [this, w](const Access&) { return bits(w, &Exceptions::pending); },
                .write = [this, w, for_each_set](uint32_t v, const Access&) {
                    for_each_set(w, v, [this](int e) { ex_.set_pending(e, true); });
                }});
        // Clearing a pending bit here does not affect an activation already on the stack.
        define({.offset = kIcprOffset + 4 * w, .name = kIcpr[w],
                .read = [this, w](const Access&) { return bits(w, &Exceptions::pending); },
                .write = [this, w, for_each_set](uint32_t v, const Access&) {
                    for_each_set(w, v, [this](int e) { ex_.set_pending(e, false); });
                }});
        define({.offset = kIabrOffset + 4 * w, .name = kIabr[w],
                .flags = RegisterDef::kReadOnly,
                .read = [this, w](const Access&) { return bits(w, &Exceptions::active); }});
    }
    // Static, so that the c_str() pointers given to define stay valid after the constructor
    // returns.
    static std::string names[kPriorityWords];
    for (uint32_t w = 0; w < kPriorityWords; ++w) {
        names[w] = ipr_name(w);
        // Byte-accessible: each byte is one interrupt's priority.
        define({.offset = kIprOffset + 4 * w, .name = names[w].c_str(),
                .flags = RegisterDef::kRaw,
                .read = [this, w](const Access& a) {
                    // Builds the whole word first, then shifts the addressed byte down to bit 0. A
                    // byte read at offset 0x306 has w = 1 and shifts by 16, giving the priority of
                    // interrupt 6.
                    uint32_t v = 0;
                    for (uint32_t i = 0; i < 4; ++i) {
                        const uint32_t irq = 4 * w + i;
                        if (irq < KX_DEVICE_IRQ_COUNT) {
                            v |= uint32_t{ex_.priority_byte(kExcIrq0 + static_cast<int>(irq))} << (8 * i);
                        }
                    }
                    return v >> (8 * (a.offset & 3u));
                },
                .write = [this, w](uint32_t v, const Access& a) {
                    // Visits just the bytes the access covers, with the first of them in the low
                    // byte of v. A byte write at 0x306 sets interrupt 6, exception 22. In the last
                    // word, interrupts 80 and 81 exist and the upper two bytes are ignored. A word
                    // write calls set_priority_byte, and so on_change, up to four times.
                    for (uint32_t i = 0; i < a.size; ++i) {
                        const uint32_t irq = 4 * w + (a.offset & 3u) + i;
                        if (irq < KX_DEVICE_IRQ_COUNT) {
                            ex_.set_priority_byte(kExcIrq0 + static_cast<int>(irq),
                                                  static_cast<uint8_t>(v >> (8 * i)));
                        }
                    }
                }});
    }
    // Enables, pending bits and priorities live in Exceptions, the board's.
    declare_state({});
}

// The getter is passed as a member pointer, so one loop serves the enabled, pending and active
// registers. Positions beyond the last interrupt are tested before the getter is called, which
// keeps its bitset index in range.
uint32_t NvicModel::bits(uint32_t word, bool (Exceptions::*get)(int) const) const {
    uint32_t v = 0;
    for (uint32_t b = 0; b < 32; ++b) {
        const uint32_t irq = word * 32 + b;
        if (irq < KX_DEVICE_IRQ_COUNT && (ex_.*get)(kExcIrq0 + static_cast<int>(irq))) v |= 1u << b;
    }
    return v;
}

}  // namespace kx::board
