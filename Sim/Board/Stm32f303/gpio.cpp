/*
 * Turns register writes on one port into pin changes the board hears about. Configuration writes
 * go through config_write, which holds back locked pins; ODR, BSRR and BRR writes all end in
 * set_odr, which the lock does not touch. Both finish in publish, which recomputes the state of
 * the pins, compares it with last_ and sends the differences as one batch. Levels are not stored:
 * pin_level derives them from MODER, OTYPER, PUPDR and ODR whenever they are needed. The lock is
 * armed by three LCKR writes and taken by the read that follows them.
 */
#include "Stm32f303/gpio.h"

#include <cstdio>

#include "stm32f303xc.h"

namespace kx::board {
namespace {

constexpr uint32_t kModer = 0x00, kOtyper = 0x04, kOspeedr = 0x08, kPupdr = 0x0C, kIdr = 0x10,
                   kOdr = 0x14, kBsrr = 0x18, kLckr = 0x1C, kAfrl = 0x20, kAfrh = 0x24, kBrr = 0x28;
constexpr uint32_t kLckk = 1u << 16;

constexpr uint32_t kBases[6] = {GPIOA_BASE, GPIOB_BASE, GPIOC_BASE, GPIOD_BASE, GPIOE_BASE, GPIOF_BASE};
const char* const kNames[6] = {"GPIOA", "GPIOB", "GPIOC", "GPIOD", "GPIOE", "GPIOF"};

// Ports A and B have reset values of their own; C to F start with all pins as inputs, without
// pull.
uint32_t moder_reset(int i) { return i == 0 ? GPIOA_MODER_RESET : i == 1 ? GPIOB_MODER_RESET : 0u; }
uint32_t ospeedr_reset(int i) {
    return i == 0 ? GPIOA_OSPEEDR_RESET : i == 1 ? GPIOB_OSPEEDR_RESET : 0u;
}
uint32_t pupdr_reset(int i) { return i == 0 ? GPIOA_PUPDR_RESET : i == 1 ? GPIOB_PUPDR_RESET : 0u; }

}  // namespace

// port_index must be 0 to 5, since it indexes kNames and kBases directly.
GpioModel::GpioModel(BoardServices& board, const ClockControl& rcc, int port_index)
    : Peripheral(board, kNames[port_index], kBases[port_index], 0x400), rcc_(rcc), index_(port_index) {
    define({.offset = kModer, .name = "MODER", .reset = moder_reset(index_), .writable = 0xFFFFFFFFu,
            .write = [this](uint32_t v, const Access&) { config_write(kModer, v, 2, 0); }});
    define({.offset = kOtyper, .name = "OTYPER", .writable = 0xFFFFu,
            .write = [this](uint32_t v, const Access&) { config_write(kOtyper, v, 1, 0); }});
    define({.offset = kOspeedr, .name = "OSPEEDR", .reset = ospeedr_reset(index_),
            .writable = 0xFFFFFFFFu,
            .write = [this](uint32_t v, const Access&) { config_write(kOspeedr, v, 2, 0); }});
    define({.offset = kPupdr, .name = "PUPDR", .reset = pupdr_reset(index_), .writable = 0xFFFFFFFFu,
            .write = [this](uint32_t v, const Access&) {
                // One report per write is enough, so the scan stops at the first reserved code.
                // The value is stored all the same, and pin_level then treats code 11 like any
                // pull other than pull-down: the undriven pin reads high.
                for (unsigned pin = 0; pin < 16; ++pin) {
                    if (((v >> (2 * pin)) & 3u) == 3u) {
                        board_.report(Category::Nowhere, name() + " PUPDR: pull code 11 is reserved");
                        break;
                    }
                }
                config_write(kPupdr, v, 2, 0);
            }});
    define({.offset = kIdr, .name = "IDR", .flags = RegisterDef::kReadOnly,
            .read = [this](const Access&) {
                uint32_t v = 0;
                for (unsigned pin = 0; pin < 16; ++pin) v |= pin_level(pin) ? (1u << pin) : 0u;
                return v;
            }});
    define({.offset = kOdr, .name = "ODR", .writable = 0xFFFFu,
            .write = [this](uint32_t v, const Access&) { set_odr(v & 0xFFFFu); }});
    define({.offset = kBsrr, .name = "BSRR", .flags = RegisterDef::kWriteOnly,
            .write = [this](uint32_t v, const Access&) {
                // With ODR at 0x0002, a write of 0x00030001 clears pins 0 and 1 and sets pin 0,
                // leaving 0x0001. Both halves go into a single set_odr, so pin 0 never shows a low
                // in between.
                const uint32_t set = v & 0xFFFFu;
                const uint32_t clear = v >> 16;
                // Set wins when a pin is named in both halves.
                set_odr(((reg(kOdr) & ~clear) | set) & 0xFFFFu);
            }});
    define({.offset = kLckr, .name = "LCKR",
            .read = [this](const Access&) { return read_lckr(); },
            .write = [this](uint32_t v, const Access&) { write_lckr(v); },
            // The read that ends the key sequence takes the lock.
            .inspect = [this](const Access&) { return (lckk_ ? kLckk : 0u) | locked_; }});
    define({.offset = kAfrl, .name = "AFRL", .writable = 0xFFFFFFFFu,
            .write = [this](uint32_t v, const Access&) { config_write(kAfrl, v, 4, 0); }});
    define({.offset = kAfrh, .name = "AFRH", .writable = 0xFFFFFFFFu,
            .write = [this](uint32_t v, const Access&) { config_write(kAfrh, v, 4, 8); }});
    define({.offset = kBrr, .name = "BRR", .flags = RegisterDef::kWriteOnly,
            .write = [this](uint32_t v, const Access&) { set_odr(reg(kOdr) & ~(v & 0xFFFFu)); }});
    // State that the registers do not hold, including a half-finished key sequence. changes_ is
    // left out because publish refills it before each use.
    declare_state({
        StateField::value("pins as last published", last_),
        StateField::value("locked", locked_),
        StateField::value("LCKK", lckk_),
        StateField::value("lock stage", lock_stage_),
        StateField::value("lock mask", lock_mask_),
    });
    // Has to follow the define calls: it fills last_ from the registers they set up.
    GpioModel::on_reset();
}

bool GpioModel::clock_on() const { return rcc_.clock_on(gpio_gate(index_)); }

std::string GpioModel::clock_name() const {
    return std::string("RCC AHBENR.GPIO") + port() + "EN";
}

void GpioModel::on_reset() {
    locked_ = 0;
    lckk_ = false;
    lock_stage_ = 0;
    // Takes the present pin states as the baseline without sending events; the next publish
    // reports only what differs from them.
    for (unsigned pin = 0; pin < 16; ++pin) last_[pin] = pin_state(pin);
}

uint32_t GpioModel::mode(unsigned pin) const { return (reg(kModer) >> (2 * pin)) & 3u; }
uint32_t GpioModel::pull(unsigned pin) const { return (reg(kPupdr) >> (2 * pin)) & 3u; }
// AFRL holds pins 0 to 7 and AFRH pins 8 to 15, four bits each: pin 11 is bits 15:12 of AFRH.
uint32_t GpioModel::alternate(unsigned pin) const {
    return (reg(pin < 8 ? kAfrl : kAfrh) >> (4 * (pin % 8))) & 0xFu;
}
bool GpioModel::output_type_open_drain(unsigned pin) const { return (reg(kOtyper) >> pin) & 1u; }

bool GpioModel::in_alternate(unsigned pin, uint32_t af) const {
    return mode(pin) == GPIO_MODER_AF && alternate(pin) == af;
}

// An open-drain output pulls low for a 0 and lets go for a 1, so with a pull-down it reads low
// either way. The ODR bit has no effect on the level in the other modes.
bool GpioModel::pin_level(unsigned pin) const {
    const bool out = (reg(kOdr) >> pin) & 1u;
    const uint32_t p = pull(pin);
    const bool released = p != 2u;  // pull-down pulls low, else high
    switch (mode(pin)) {
        case GPIO_MODER_OUTPUT:
            if (!output_type_open_drain(pin)) return out;
            return out ? released : false;
        default:
            // Input, alternate function and analog: the port does not drive the pin.
            return released;
    }
}

GpioModel::PinState GpioModel::pin_state(unsigned pin) const {
    return PinState{static_cast<uint8_t>(mode(pin)), static_cast<uint8_t>(output_type_open_drain(pin)),
                    static_cast<uint8_t>((reg(kOspeedr) >> (2 * pin)) & 3u),
                    static_cast<uint8_t>(pull(pin)), static_cast<uint8_t>(alternate(pin)), pin_level(pin)};
}

// Stores a configuration register whose fields are bits_per_pin wide, the lowest belonging to
// first_pin. Fields of locked pins keep their old value while the rest of the write goes through.
// For AFRH (4 bits, first pin 8), i = 3 is pin 11 and m is 0xF000.
void GpioModel::config_write(uint32_t offset, uint32_t value, unsigned bits_per_pin, unsigned first_pin) {
    uint32_t& r = reg(offset);
    uint32_t next = value;
    if (locked_) {
        const uint32_t field = (1u << bits_per_pin) - 1u;
        const unsigned pins = 32 / bits_per_pin;
        // One-bit fields would give 32 pins for OTYPER; the port has 16, hence the second bound.
        for (unsigned i = 0; i < pins && i < 16; ++i) {
            const unsigned pin = first_pin + i;
            if (!((locked_ >> pin) & 1u)) continue;
            const uint32_t m = field << (i * bits_per_pin);
            // Rewriting a locked field with the value it already has is silent, so
            // read-modify-write code for other pins raises no report.
            if ((next ^ r) & m) {
                board_.report(Category::Nowhere, name() + " pin " + std::to_string(pin) +
                                                     " is locked; the configuration write lands nowhere");
            }
            next = (next & ~m) | (r & m);
        }
    }
    if (offset == kOtyper) next &= 0xFFFFu;
    r = next;
    publish();
}

void GpioModel::set_odr(uint32_t value) {
    uint32_t& odr = reg(kOdr);
    const uint16_t changed = static_cast<uint16_t>(odr ^ value);
    odr = value;
    // Only the pins whose output bit changed can drive a new level.
    if (changed) publish(changed);
}

void GpioModel::publish(uint16_t pins) {
    std::array<PinEvent, 16>& events = changes_;
    size_t n = 0;
    for (unsigned pin = 0; pin < 16; ++pin) {
        if (!((pins >> pin) & 1u)) continue;
        const PinState now = pin_state(pin);
        // A write that leaves the pin as it was, or alters a field without effect on its state,
        // makes no event.
        if (now == last_[pin]) continue;
        PinState before = last_[pin];
        last_[pin] = now;
        // Levelling the copy makes the later comparison see configuration alone: an ODR toggle
        // gives config_change false, a new mode gives true. Output type and speed are compared
        // too, though not copied into the event.
        before.level = now.level;
        PinEvent& e = events[n++];
        e.t_ns = board_.now_ns();
        e.port = port();
        e.pin = static_cast<uint8_t>(pin);
        e.mode = now.mode;
        e.pull = now.pull;
        e.af = now.af;
        e.level = now.level;
        e.config_change = !(before == now);
    }
    // The span points into changes_, which the next publish overwrites; a receiver that keeps
    // events must copy them.
    if (n) board_.pins_changed(std::span<const PinEvent>(events.data(), n));
}

// Reads before stage 3 change nothing. An empty mask still sets LCKK, which then refuses any later
// lock until reset.
uint32_t GpioModel::read_lckr() {
    // The lock takes effect when LCKR is read after the key sequence.
    if (lock_stage_ == 3) {
        locked_ |= static_cast<uint16_t>(lock_mask_);
        lckk_ = true;
        lock_stage_ = 0;
    }
    return (lckk_ ? kLckk : 0u) | locked_;
}

// Key sequence (believed, not confirmed for this device): LCKK=1 with the
// mask, LCKK=0 with the same mask, LCKK=1 with the same mask, then a read.
void GpioModel::write_lckr(uint32_t value) {
    if (lckk_) {
        board_.report(Category::Nowhere, name() + " LCKR: the port is locked until reset");
        return;
    }
    const uint32_t mask = value & 0xFFFFu;
    const bool key = (value & kLckk) != 0;
    const int expect_key[3] = {1, 0, 1};
    // For mask 0x0003 the writes are 0x10003, 0x00003, 0x10003. The stage test comes first because
    // it also guards the index into expect_key: at stage 3 another write cancels the sequence
    // instead of advancing it.
    if (lock_stage_ < 3 && key == (expect_key[lock_stage_] == 1) &&
        (lock_stage_ == 0 || mask == lock_mask_)) {
        lock_mask_ = mask;
        ++lock_stage_;
        return;
    }
    // The failed write does not count as a new first step, even with LCKK set; the sequence starts
    // over with the next write.
    lock_stage_ = 0;
    board_.report(Category::Nowhere, name() + " LCKR write outside the lock key sequence");
}

}  // namespace kx::board
