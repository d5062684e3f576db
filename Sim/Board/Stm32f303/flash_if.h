// Flash interface: the access control register (wait states, prefetch), and
// programming as on the chip: the KEYR unlock sequence (a wrong key locks the
// interface until reset and is a bus error), page and mass erase (PER/MER with
// STRT, the page in AR), half-word programming with PG, BSY for the
// operation's duration, EOP, PGERR for a half-word that is not erased, and
// WRPRTERR for a page the option bytes protect; LOCK to lock it again.
// Reading flash with fewer wait states than the core clock needs stops the
// run: the chip would read wrong instructions.
//
// Time: an operation the core starts takes its time in virtual time (BSY is
// set until then; a core running from flash stalls at its next fetch, a
// core running from RAM runs on and polls BSY). An operation a debugger
// starts while the core is halted is done by the debugger's next access,
// since virtual time stands still while halted. A debugger's read of flash
// while it is busy is held (the debug port answers WAIT).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "peripheral.h"
#include "Stm32f303/signals.h"

namespace kx::board {

// Typical figures of the STM32F303's flash (16-bit programming time, page
// and mass erase time), taken as this board's; the datasheet gives ranges.
constexpr uint64_t kFlashProgramNs = 53'500;
constexpr uint64_t kFlashPageEraseNs = 30'000'000;
constexpr uint64_t kFlashMassEraseNs = 30'000'000;
constexpr uint32_t kFlashPageSize = 2048;

class FlashModel : public Peripheral {
public:
    // `write_protection` is the WRPR image the option bytes give: a 0 bit
    // protects its pages (bit n: the 8 KiB from FLASH_BASE + n * 8 KiB).
    FlashModel(BoardServices& board, const ClockControl& rcc, uint32_t write_protection = 0xFFFFFFFFu);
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

private:
    void on_reset() override;
    void write_key(uint32_t value, bool option);
    void write_cr(uint32_t value, bool by_debugger);
    void start(uint64_t duration_ns, bool by_debugger);
    void settle();  // completes an operation whose time is up
    bool protected_page(uint32_t flash_offset) const;
    uint64_t cycle_at(uint64_t t_ns) const;
    void erase(uint32_t flash_offset, uint32_t size);

    const ClockControl& rcc_;
    uint32_t wrpr_;
    uint8_t* mem_ = nullptr;
    uint32_t mem_size_ = 0;
    int key_stage_ = 0;      // 0: expects key 1, 1: expects key 2
    int opt_key_stage_ = 0;
    bool keys_broken_ = false;  // a wrong key locks the interface until reset
    std::vector<std::pair<uint32_t, uint16_t>> undo_;
    bool busy_ = false;
    uint64_t busy_until_ns_ = 0;
};

}  // namespace kx::board
