// A memory-mapped peripheral model: its register map is data (offset, name,
// reset value, writable bits, optional read and write handlers), declared once
// in the model's constructor. The common access path here does the rest:
// sub-word accesses, read-only and write-only registers, clock gating, and a
// report for every access that reaches no register, so nothing is dropped
// silently. A model reaches the board only through BoardServices.
//
// Next to the register map, the constructor declares the model's own state
// (declare_state): every member that can change what the model does next,
// each with how it relates to time. The fast-forward reads a model's state
// from there and nowhere else, and refuses a board with a model that has not
// declared it, and a board's saved state holds it (save_state).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "board_services.h"
#include "state_bytes.h"

namespace kx::board {

// One bus access as the peripheral sees it: the byte offset from the
// peripheral's base and the access width in bytes (1, 2 or 4).
struct Access {
    uint32_t offset = 0;
    unsigned size = 4;
};

struct RegisterDef {
    uint32_t offset = 0;
    const char* name = "";
    uint32_t reset = 0;
    uint32_t writable = 0;  // bits a plain write stores
    enum Flags : uint8_t {
        kNone = 0,
        kReadOnly = 1,   // writes land nowhere and are reported
        kWriteOnly = 2,  // reads return 0
        kRaw = 4,        // the handlers get the access as it came, with no sub-word merging
    };
    uint8_t flags = kNone;
    // Read: returns the register's 32-bit value (for kRaw: the value for the
    // access width). Without it the stored value is returned.
    std::function<uint32_t(const Access&)> read{};
    // Write: `value` is the register word after merging a sub-word write into
    // the stored value (for kRaw: the bus value as written). Without it the
    // writable bits are stored.
    std::function<void(uint32_t value, const Access&)> write{};
    // Set for a register whose read has side effects (pops a FIFO, clears a
    // flag, moves time): what a debugger looking at it sees instead, the
    // value a read would return now, with nothing changed. Registers without
    // it read the same for the core and for a debugger.
    std::function<uint32_t(const Access&)> inspect{};
};

// One member of a model's own state beyond its registers.
struct StateField {
    enum class Kind : uint8_t {
        // Compared as it stands.
        Value,
        // A core-cycle stamp (a frame's end): compared as cycles from now, as
        // 0 while its `live` flag is clear; a replayed call moves it on by the
        // call's cycles.
        Cycle,
        // A peripheral-access stamp (the last status read): compared as
        // accesses before now; a replayed call moves it on by its accesses.
        Access,
        // A running count (frames shifted): not compared; a replayed call adds
        // what the call it repeats added.
        Count,
        // Changed only at the model's next event (a timer's next wrap), which
        // no replay runs past: not compared.
        Timed,
        // Derived from members (a FIFO's contents in order): what `view`
        // appends is compared, and is what a saved state holds of it;
        // `restore` puts such words back.
        View,
    };
    const char* name = "";
    Kind kind = Kind::Value;
    void* at = nullptr;
    size_t size = 0;  // bytes at `at` (Value)
    bool flags = false;  // every byte at `at` is a bool (Value)
    uint64_t (*get)(const void*) = nullptr;       // Cycle, Access, Count
    void (*set)(void*, uint64_t) = nullptr;
    const bool* live = nullptr;                   // Cycle
    std::function<void(std::vector<uint64_t>&)> view{};  // View
    std::function<void(std::span<const uint64_t>)> restore{};  // View

    // Any member without padding (its bytes are its value). A flag (bool,
    // or an array of them) is restored only from bytes that are 0 or 1.
    template <class T>
    static StateField value(const char* name, T& member) {
        static_assert(std::has_unique_object_representations_v<T> || std::is_same_v<T, bool>,
                      "a compared member must have no padding");
        return {.name = name, .kind = Kind::Value, .at = &member, .size = sizeof(T), .flags = flag_bytes<T>()};
    }
    template <class T>
    static StateField cycle(const char* name, T& member, const bool& live) {
        return counter(name, Kind::Cycle, member, &live);
    }
    template <class T>
    static StateField access(const char* name, T& member) {
        return counter(name, Kind::Access, member, nullptr);
    }
    template <class T>
    static StateField count(const char* name, T& member) {
        return counter(name, Kind::Count, member, nullptr);
    }
    template <class T>
    static StateField timed(const char* name, T& member) {
        return {.name = name, .kind = Kind::Timed, .at = &member, .size = sizeof(T)};
    }
    static StateField derived(const char* name, std::function<void(std::vector<uint64_t>&)> view,
                              std::function<void(std::span<const uint64_t>)> restore) {
        return {.name = name, .kind = Kind::View, .view = std::move(view), .restore = std::move(restore)};
    }

private:
    template <class T>
    static constexpr bool flag_bytes() {
        if constexpr (std::is_same_v<T, bool>) {
            return true;
        } else if constexpr (std::is_array_v<T>) {
            return flag_bytes<std::remove_extent_t<T>>();
        } else {
            return false;
        }
    }
    template <class T>
    static StateField counter(const char* name, Kind kind, T& member, const bool* live) {
        static_assert(std::is_unsigned_v<T>, "a stamp or count is an unsigned integer");
        return {.name = name, .kind = kind, .at = &member, .size = sizeof(T),
                .get = [](const void* p) { return static_cast<uint64_t>(*static_cast<const T*>(p)); },
                .set = [](void* p, uint64_t v) { *static_cast<T*>(p) = static_cast<T>(v); },
                .live = live};
    }
};

class Peripheral {
public:
    Peripheral(BoardServices& board, std::string name, uint32_t base, uint32_t size);
    virtual ~Peripheral() = default;
    Peripheral(const Peripheral&) = delete;
    Peripheral& operator=(const Peripheral&) = delete;

    const std::string& name() const { return name_; }
    uint32_t base() const { return base_; }
    uint32_t size() const { return size_; }

    // Bus side. Offsets are from the peripheral's base.
    uint32_t bus_read(uint32_t offset, unsigned size);
    void bus_write(uint32_t offset, unsigned size, uint32_t value);

    // Every register back to its reset value, then the model's own state.
    void reset();

    // Register value by offset (no side effects), for tests and reports.
    uint32_t peek(uint32_t offset) const;
    // A debugger's read: what a bus read returns now, without its side
    // effects (RegisterDef::inspect), and with no report for an offset that
    // holds no register (it reads 0).
    uint32_t inspect(uint32_t offset, unsigned size);
    // The registers whose bus reads have side effects, by name.
    std::vector<std::string> registers_read_with_effects() const;
    const char* register_name(uint32_t offset) const;
    // Every register's stored value, in definition order.
    const std::vector<uint32_t>& register_values() const { return values_; }
    // The model's own state as its constructor declared it; empty when it
    // has no state beyond its registers. Models that never declared (an
    // oversight, not "no state") are told apart by state_declared().
    bool state_declared() const { return state_declared_; }
    const std::vector<StateField>& state() const { return state_; }
    // A board's saved state: the register file and every declared field
    // (a View as its words). restore_state reads back what save_state
    // wrote, then lets the model rebuild what it derives from them
    // (on_state_restored); it throws kx::sim::StateBytesError for bytes
    // of another layout.
    void save_state(kx::sim::StateWriter& w) const;
    void restore_state(kx::sim::StateReader& r);

protected:
    void define(RegisterDef def);
    // Storage of a defined register (the offset must name one: models use
    // their own register offsets only).
    uint32_t& reg(uint32_t offset) { return values_[static_cast<size_t>(by_word_[offset / 4])]; }
    uint32_t reg(uint32_t offset) const { return values_[static_cast<size_t>(by_word_[offset / 4])]; }
    // Stores the writable bits of a value, as a plain write does.
    void store(uint32_t offset, uint32_t value);
    // Once, in the constructor: every member that can change what the model
    // does next ({} for a model whose registers are all its state).
    void declare_state(std::initializer_list<StateField> fields);

    // Clock gating: a model whose clock is off ignores writes and reads 0.
    virtual bool clock_on() const { return true; }
    virtual std::string clock_name() const { return {}; }
    virtual void on_reset() {}
    // After restore_state: caches derived from the registers and fields.
    virtual void on_state_restored() {}

    BoardServices& board_;

private:
    int index_of(uint32_t offset) const;
    void report_nowhere(uint32_t offset, unsigned size, bool write, const char* why);

    std::string name_;
    uint32_t base_;
    uint32_t size_;
    std::vector<RegisterDef> defs_;
    std::vector<uint32_t> values_;
    std::vector<int16_t> by_word_;  // word offset -> index in defs_, -1 if none
    std::vector<StateField> state_;
    bool state_declared_ = false;
};

}  // namespace kx::board
