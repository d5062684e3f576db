/*
 * Serves bus accesses to a memory-mapped register block from a table of register definitions.
 * Models fill the table through define, which keeps defs_ and values_ parallel and by_word_
 * pointing into both. Bus reads and writes look the register up, check its clock and flags, then
 * use either its handler or the stored word. The debugger's path makes the same decisions without
 * reporting. Saving and restoring walk the register values and then the declared fields in one
 * fixed order, so both sides must agree on it.
 */
#include "peripheral.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace kx::board {
namespace {

// Gives 0xFF for 1 byte and 0xFFFF for 2. Four bytes are handled apart because shifting a 32-bit
// value by 32 is undefined.
uint32_t width_mask(unsigned size) { return size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1u; }

}  // namespace

// The lookup table has one slot per 32-bit word, so a size of 0x10 gives four slots, all -1 until
// a register is defined there.
Peripheral::Peripheral(BoardServices& board, std::string name, uint32_t base, uint32_t size)
    : board_(board), name_(std::move(name)), base_(base), size_(size), by_word_(size / 4, -1) {}

void Peripheral::define(RegisterDef def) {
    if (def.offset >= size_ || def.offset % 4 != 0) {
        throw std::logic_error(name_ + ": register " + def.name + " outside the block");
    }
    if (by_word_[def.offset / 4] >= 0) {
        throw std::logic_error(name_ + ": register " + def.name + " defined twice");
    }
    // The index is taken before either push, so it names the entry that both vectors are about to
    // gain.
    by_word_[def.offset / 4] = static_cast<int16_t>(defs_.size());
    values_.push_back(def.reset);
    defs_.push_back(std::move(def));
}

// The flag is set even for an empty list, which is how a model with no extra state differs from
// one that never called this.
void Peripheral::declare_state(std::initializer_list<StateField> fields) {
    if (state_declared_) throw std::logic_error(name_ + ": state declared twice");
    state_.assign(fields.begin(), fields.end());
    state_declared_ = true;
}

// The division drops the low two bits, so the four byte offsets of a word share one index. Offsets
// past the block give -1.
int Peripheral::index_of(uint32_t offset) const {
    return offset < size_ ? by_word_[offset / 4] : -1;
}

// The offset must name a defined register. Bits outside the writable mask keep their stored value.
void Peripheral::store(uint32_t offset, uint32_t value) {
    const int i = index_of(offset);
    const RegisterDef& s = defs_[static_cast<size_t>(i)];
    uint32_t& v = values_[static_cast<size_t>(i)];
    v = (v & ~s.writable) | (value & s.writable);
}

// Returns the stored word whatever the clock or the read handler would say, and 0 where no
// register is defined.
uint32_t Peripheral::peek(uint32_t offset) const {
    const int i = index_of(offset & ~3u);
    return i < 0 ? 0u : values_[static_cast<size_t>(i)];
}

const char* Peripheral::register_name(uint32_t offset) const {
    const int i = index_of(offset & ~3u);
    return i < 0 ? "?" : defs_[static_cast<size_t>(i)].name;
}

void Peripheral::reset() {
    for (size_t i = 0; i < defs_.size(); ++i) values_[i] = defs_[i].reset;
    // Runs after the registers are back, so the model's hook sees their reset values.
    on_reset();
}

// Writes no names or kinds between fields, so the order of declaration is the format. A cycle
// stamp is followed by its live flag.
void Peripheral::save_state(kx::sim::StateWriter& w) const {
    w.vec(values_);
    std::vector<uint64_t> words;
    for (const StateField& f : state_) {
        if (f.kind == StateField::Kind::View) {
            // The view appends to the vector, so the words of the previous view must go first.
            words.clear();
            f.view(words);
            w.vec(words);
        } else {
            w.bytes(f.at, f.size);
            // A stamp's live flag is the model's member, declared or not.
            if (f.kind == StateField::Kind::Cycle) w.put(*f.live);
        }
    }
}

void Peripheral::restore_state(kx::sim::StateReader& r) {
    std::vector<uint32_t> values;
    r.vec(values);
    // Checked on a temporary, so a register file of another size leaves the present values in
    // place.
    if (values.size() != values_.size()) throw kx::sim::StateBytesError(name_ + ": another register file");
    values_ = std::move(values);
    std::vector<uint64_t> words;
    for (const StateField& f : state_) {
        if (f.kind == StateField::Kind::View) {
            r.vec(words);
            if (!f.restore) throw std::logic_error(name_ + ": " + f.name + " cannot be restored");
            f.restore(words);
        } else if (f.flags) {
            // Read into a buffer first, because a byte other than 0 or 1 must not reach a bool.
            std::vector<uint8_t> bytes(f.size);
            r.bytes(bytes.data(), bytes.size());
            if (std::ranges::any_of(bytes, [](uint8_t v) { return v > 1; })) {
                throw kx::sim::StateBytesError(name_ + ": " + f.name + " is no flag");
            }
            std::memcpy(f.at, bytes.data(), bytes.size());
        } else {
            r.bytes(f.at, f.size);
            if (f.kind == StateField::Kind::Cycle) r.get(*const_cast<bool*>(f.live));
        }
    }
    // Comes last, so the model rebuilds its caches from registers and fields that are all
    // restored.
    on_state_restored();
}

void Peripheral::report_nowhere(uint32_t offset, unsigned size, bool write, const char* why) {
    char buf[160];
    (void)std::snprintf(buf, sizeof buf, "%s of %u byte%s at %s+0x%03x (0x%08x): %s",
                  write ? "write" : "read", size, size == 1 ? "" : "s", name_.c_str(), offset,
                  base_ + offset, why);
    board_.report(Category::Nowhere, buf);
}

uint32_t Peripheral::bus_read(uint32_t offset, unsigned size) {
    const int i = index_of(offset & ~3u);
    // The missing register is tested before the clock, so such an access is reported as landing
    // nowhere even while the clock is off.
    if (i < 0) {
        report_nowhere(offset, size, false, "no register there, reads 0");
        return 0;
    }
    if (!clock_on()) {
        board_.report(Category::ClockOff, name_ + " read of " + defs_[static_cast<size_t>(i)].name +
                                              " returns 0: clock off (" + clock_name() + " = 0)");
        return 0;
    }
    const RegisterDef& s = defs_[static_cast<size_t>(i)];
    if (s.flags & RegisterDef::kWriteOnly) return 0;
    const Access a{offset, size};
    // A raw handler gets the offset itself, so its value is not shifted, only cut to the access
    // width.
    if (s.flags & RegisterDef::kRaw) {
        return (s.read ? s.read(a) : values_[static_cast<size_t>(i)]) & width_mask(size);
    }
    const uint32_t word = s.read ? s.read(a) : values_[static_cast<size_t>(i)];
    // Picks the addressed bytes: with the word 0x12345678, a 1-byte read at offset 2 shifts by 16
    // and returns 0x34.
    return (word >> (8 * (offset & 3u))) & width_mask(size);
}

uint32_t Peripheral::inspect(uint32_t offset, unsigned size) {
    const int i = index_of(offset & ~3u);
    if (i < 0 || !clock_on()) return 0;
    const RegisterDef& s = defs_[static_cast<size_t>(i)];
    if (s.flags & RegisterDef::kWriteOnly) return 0;
    const Access a{offset, size};
    // Falls back to the read handler, so a register whose read changes anything must supply
    // inspect.
    const auto& read = s.inspect ? s.inspect : s.read;
    if (s.flags & RegisterDef::kRaw) return (read ? read(a) : values_[static_cast<size_t>(i)]) & width_mask(size);
    const uint32_t word = read ? read(a) : values_[static_cast<size_t>(i)];
    return (word >> (8 * (offset & 3u))) & width_mask(size);
}

std::vector<std::string> Peripheral::registers_read_with_effects() const {
    std::vector<std::string> names;
    for (const RegisterDef& d : defs_) {
        // Having an inspect handler is what marks a register as one whose read has side effects.
        if (d.inspect) names.emplace_back(d.name);
    }
    return names;
}

void Peripheral::bus_write(uint32_t offset, unsigned size, uint32_t value) {
    const int i = index_of(offset & ~3u);
    if (i < 0) {
        report_nowhere(offset, size, true, "no register there, the write lands nowhere");
        return;
    }
    const RegisterDef& s = defs_[static_cast<size_t>(i)];
    if (!clock_on()) {
        board_.report(Category::ClockOff, name_ + " write to " + s.name +
                                              " ignored: clock off (" + clock_name() + " = 0)");
        return;
    }
    if (s.flags & RegisterDef::kReadOnly) {
        char why[96];
        (void)std::snprintf(why, sizeof why, "%s is read-only, the write of 0x%x lands nowhere", s.name,
                      value);
        report_nowhere(offset, size, true, why);
        return;
    }
    const Access a{offset, size};
    if (s.flags & RegisterDef::kRaw) {
        if (s.write) s.write(value & width_mask(size), a);
        return;
    }
    const unsigned shift = 8 * (offset & 3u);
    const uint32_t mask = width_mask(size) << shift;
    // A sub-word write merges into the stored word (reading through the
    // handler could have side effects such as clearing a flag). Registers
    // whose bytes matter on their own are declared kRaw.
    const uint32_t current = values_[static_cast<size_t>(i)];
    // Writing byte 0xAA at offset 1 over 0x11223344 gives shift 8, mask 0xFF00 and the merged word
    // 0x1122AA44.
    const uint32_t merged = (current & ~mask) | ((value << shift) & mask);
    if (s.write) {
        // The handler gets the whole merged word, not limited to the writable bits, and nothing is
        // stored here, so it must store what should last.
        s.write(merged, a);
    } else {
        uint32_t& v = values_[static_cast<size_t>(i)];
        v = (v & ~s.writable) | (merged & s.writable);
    }
}

}  // namespace kx::board
