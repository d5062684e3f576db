// Flash interface: the access control register (wait states, prefetch), and
// programming as on the chip: the KEYR unlock sequence (a wrong key locks the
// interface until reset and is a bus error), page and mass erase (PER/MER with
// STRT, the page in AR), half-word programming with PG, BSY for the
// operation's duration, EOP, PGERR for a half-word that is not erased, and
// WRPRTERR for a page the option bytes protect; LOCK to lock it again.
// Reading flash with fewer wait states than the core clock needs stops the
// run: the chip would read wrong instructions.
//
// The option bytes (option_bytes.h) are programmed through the same
// interface: OPTKEYR sets OPTWRE, OPTER with STRT erases them, OPTPG lets a
// half-word store program one byte (the chip writes its complement), and
// OBL_LAUNCH loads them into OBR and WRPR and resets the system. What was
// loaded is in force: write protection (WRPRTERR) and read protection
// (level 1: main flash closed to the debugger; level 2: the debug port off).
//
// Time: an operation the core starts takes its time in virtual time (BSY is
// set until then; a core running from flash stalls at its next fetch, a
// core running from RAM runs on and polls BSY). An operation a debugger
// starts while the core is halted is done by the debugger's next access,
// since virtual time stands still while halted. A debugger's read of flash
// while it is busy is held (the debug port answers WAIT).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "peripheral.h"
#include "Stm32f303/option_bytes.h"
#include "Stm32f303/signals.h"

namespace kx::board {

// Typical figures of the STM32F303's flash (16-bit programming time, page
// and mass erase time), taken as this board's; the datasheet gives ranges.
// An option byte takes a half-word's time and the option erase a page
// erase's (assumed: the datasheet gives no figures of their own).
constexpr uint64_t kFlashProgramNs = 53'500;
constexpr uint64_t kFlashPageEraseNs = 30'000'000;
constexpr uint64_t kFlashMassEraseNs = 30'000'000;
constexpr uint32_t kFlashPageSize = 2048;

// What the board says, once, when read protection level 2 comes into force.
inline constexpr const char* kLevel2Notice =
    "read protection level 2 is in force: the debug port answers no access-port transfer and the "
    "option bytes are frozen; a real chip stays so for ever, this board until vboard exits";

class FlashModel : public Peripheral {
public:
    // `option_bytes`: the information block as the part holds it. `loaded`:
    // OBR and WRPR as a system reset kept them; nullopt at power-on, where
    // the loader reads them from the bytes. `reset` takes the system reset
    // that OBL_LAUNCH causes.
    FlashModel(BoardServices& board, const ClockControl& rcc, ResetControl& reset,
               const OptionBytes& option_bytes, std::optional<LoadedOptions> loaded = std::nullopt);
    uint32_t latency() const;
    bool prefetch_enabled() const;
    // Checks the wait states against HCLK: after a write of ACR, and whenever
    // the core clock changes.
    void check_timing();

    // The memory the interface programs (the board's flash buffer).
    void attach_memory(uint8_t* data, uint32_t size) {
        mem_ = data;
        mem_size_ = size;
    }
    // A store to main flash of `size` bytes (address relative to the flash,
    // aliases folded). Only a half-word with PG set reaches the interface;
    // anything else is a bus error. A half-word that is not erased, or lies
    // in a protected page, is refused: the flash keeps what it held and
    // PGERR or WRPRTERR is set. `by_debugger` says who stores.
    enum class StoreResult : uint8_t { Programmed, Refused, BusError };
    StoreResult store(uint32_t flash_offset, unsigned size, uint32_t value, bool by_debugger);
    // Whether flash can be read now (false while an operation is under way).
    bool readable();
    bool programming() const;
    // A refused store the core made also reached the memory (the emulator
    // makes the store itself): puts back what the flash held. Done at the
    // interface's next access and before the core's next block.
    void undo_refused_stores();
    bool busy() const { return busy_; }
    uint32_t status() const { return reg(0x0C); }

    // The option bytes at 0x1FFFF800 (offsets from there), as the bus
    // reaches them through OptionBytesModel. A store programs a byte only as
    // a half-word with OPTPG set; anything else is a bus error. A pair that
    // is not erased is refused with PGERR.
    uint32_t option_read(uint32_t offset, unsigned size);
    StoreResult option_store(uint32_t offset, unsigned size, uint32_t value);
    const OptionBytes& option_bytes() const { return option_bytes_; }
    // OBR and WRPR as last loaded: what is in force.
    const LoadedOptions& loaded_options() const { return loaded_; }
    int read_protection_level() const { return loaded_.read_protection_level(); }
    // Level 1 or 2: main flash is closed to the debugger (reads fail,
    // programming and erase are refused with WRPRTERR).
    bool closed_to_debugger() const { return read_protection_level() >= 1; }
    // Level 2: the debug port answers no access-port transfer any more.
    bool debug_port_disabled() const { return read_protection_level() == 2; }

private:
    void on_reset() override;
    void write_key(uint32_t value, bool option);
    void write_cr(uint32_t value, bool by_debugger);
    void start_erase(uint32_t ops, bool by_debugger);
    void load_options();
    void note_level2();
    void start(uint64_t duration_ns, bool by_debugger);
    void settle();  // completes an operation whose time is up
    bool protected_page(uint32_t flash_offset) const;
    // Read protection in force and the operation the debugger's (or the
    // core's while a debugger is connected): refused.
    bool read_protection_refuses(bool by_debugger) const;
    uint64_t cycle_at(uint64_t t_ns) const;
    void erase(uint32_t flash_offset, uint32_t size);

    const ClockControl& rcc_;
    ResetControl& reset_;
    OptionBytes option_bytes_;
    LoadedOptions loaded_;
    bool level2_noted_ = false;
    uint8_t* mem_ = nullptr;
    uint32_t mem_size_ = 0;
    int key_stage_ = 0;      // 0: expects key 1, 1: expects key 2
    int opt_key_stage_ = 0;
    bool keys_broken_ = false;  // a wrong key locks the interface until reset
    std::vector<std::pair<uint32_t, uint16_t>> undo_;
    bool busy_ = false;
    uint64_t busy_until_ns_ = 0;
};

// The option bytes as a block on the bus (0x1FFFF800, 16 bytes): reads of
// any width, stores to the flash interface's option programming.
class OptionBytesModel : public Peripheral {
public:
    OptionBytesModel(BoardServices& board, FlashModel& flash);
};

}  // namespace kx::board
