#include "Stm32f303/flash_if.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kx_clock_tree.h"
#include "stm32f303xc.h"

namespace kx::board {
namespace {

constexpr uint32_t kAcr = 0x00, kKeyr = 0x04, kOptkeyr = 0x08, kSr = 0x0C, kCr = 0x10, kAr = 0x14,
                   kObr = 0x1C, kWrpr = 0x20;
constexpr uint32_t kKey1 = 0x45670123u, kKey2 = 0xCDEF89ABu;
// FLASH_SR: BSY 0, PGERR 2, WRPRTERR 4, EOP 5 (the last three cleared by writing 1).
constexpr uint32_t kSrBsy = 1u << 0, kSrPgerr = 1u << 2, kSrWrprterr = 1u << 4, kSrEop = 1u << 5;
constexpr uint32_t kSrClearable = kSrPgerr | kSrWrprterr | kSrEop;
// FLASH_CR: PG 0, PER 1, MER 2, OPTPG 4, OPTER 5, STRT 6, LOCK 7, OPTWRE 9,
// ERRIE 10, EOPIE 12, OBL_LAUNCH 13. Reset: LOCK.
constexpr uint32_t kCrPg = 1u << 0, kCrPer = 1u << 1, kCrMer = 1u << 2, kCrOptpg = 1u << 4,
                   kCrOpter = 1u << 5, kCrStrt = 1u << 6, kCrLock = 1u << 7, kCrOptwre = 1u << 9,
                   kCrErrie = 1u << 10, kCrEopie = 1u << 12, kCrOblLaunch = 1u << 13;
// OPTWRE is set through OPTKEYR only; a write of 0 clears it. OBL_LAUNCH
// acts at once and is not kept (the reset it causes clears CR anyway).
constexpr uint32_t kCrWritable = kCrPg | kCrPer | kCrMer | kCrOptpg | kCrOpter | kCrLock | kCrErrie | kCrEopie;

}  // namespace

FlashModel::FlashModel(BoardServices& board, const ClockControl& rcc, ResetControl& reset,
                       const OptionBytes& option_bytes, std::optional<LoadedOptions> loaded)
    : Peripheral(board, "FLASH", FLASH_R_BASE, 0x400),
      rcc_(rcc),
      reset_(reset),
      option_bytes_(option_bytes),
      loaded_(loaded ? *loaded : load_option_bytes(option_bytes)) {
    define({.offset = kAcr, .name = "ACR", .reset = FLASH_ACR_RESET,
            .writable = FLASH_ACR_LATENCY_Msk | FLASH_ACR_HLFCYA_Msk | FLASH_ACR_PRFTBE_Msk,
            .write = [this](uint32_t v, const Access&) {
                Peripheral::store(kAcr, v);
                // The prefetch buffer follows its enable bit.
                uint32_t& r = reg(kAcr);
                r = (r & ~FLASH_ACR_PRFTBS_Msk) |
                    ((r & FLASH_ACR_PRFTBE_Msk) ? FLASH_ACR_PRFTBS_Msk : 0u);
                if (((v & FLASH_ACR_LATENCY_Msk) >> FLASH_ACR_LATENCY_Pos) > 2u) {
                    board_.report(Category::Nowhere, "FLASH ACR: LATENCY codes above 2 are reserved");
                }
                check_timing();
            }});
    define({.offset = kKeyr, .name = "KEYR", .flags = RegisterDef::kWriteOnly,
            .write = [this](uint32_t v, const Access&) { write_key(v, false); }});
    define({.offset = kOptkeyr, .name = "OPTKEYR", .flags = RegisterDef::kWriteOnly,
            .write = [this](uint32_t v, const Access&) { write_key(v, true); }});
    define({.offset = kSr, .name = "SR",
            .read = [this](const Access&) {
                settle();
                // A poll of BSY waits for the operation's end (not past the
                // next timer event).
                if (busy_ && board_.skip_poll_to(cycle_at(busy_until_ns_))) settle();
                return reg(kSr);
            },
            .write = [this](uint32_t v, const Access&) {
                settle();
                reg(kSr) &= ~(v & kSrClearable);
            }});
    define({.offset = kCr, .name = "CR", .reset = kCrLock, .writable = kCrWritable,
            .read = [this](const Access&) {
                settle();
                return reg(kCr);
            },
            .write = [this](uint32_t v, const Access&) { write_cr(v, board_.debugger_access()); }});
    define({.offset = kAr, .name = "AR", .writable = 0xFFFFFFFFu, .flags = RegisterDef::kWriteOnly});
    // What the loader put there: a system reset keeps it.
    define({.offset = kObr, .name = "OBR", .flags = RegisterDef::kReadOnly,
            .read = [this](const Access&) { return loaded_.obr; }});
    define({.offset = kWrpr, .name = "WRPR", .flags = RegisterDef::kReadOnly,
            .read = [this](const Access&) { return loaded_.wrpr; }});
    // The end of an operation is an absolute time: a call that starts with
    // one under way is not replayed (its time would not move on with it).
    declare_state({
        StateField::value("key stage", key_stage_),
        StateField::value("option key stage", opt_key_stage_),
        StateField::value("keys broken", keys_broken_),
        StateField::value("busy", busy_),
        StateField::value("busy until", busy_until_ns_),
        StateField::value("option bytes", option_bytes_.bytes),
        StateField::value("loaded OBR", loaded_.obr),
        StateField::value("loaded WRPR", loaded_.wrpr),
        StateField::value("level 2 noted", level2_noted_),
        StateField::derived("refused stores", [this](std::vector<uint64_t>& out) {
            for (const auto& [off, old] : undo_) out.push_back((uint64_t{off} << 16) | old);
        }, [this](std::span<const uint64_t> in) {
            undo_.clear();
            for (uint64_t w : in) undo_.emplace_back(static_cast<uint32_t>(w >> 16), static_cast<uint16_t>(w));
        }),
    });
    if (debug_port_disabled()) note_level2();
}

uint64_t FlashModel::cycle_at(uint64_t t_ns) const {
    // The first whole core cycle at or after t_ns, at the clock as it runs now.
    const uint64_t now = board_.now_ns();
    if (t_ns <= now) return board_.cycles();
    const uint64_t hz = rcc_.hclk_hz();
    return board_.cycles() + ((t_ns - now) * hz + 999'999'999u) / 1'000'000'000u;
}

void FlashModel::check_timing() {
    const uint32_t hclk = rcc_.hclk_hz();
    const uint32_t needed = kx_flash_latency_needed(hclk);
    if (latency() < needed) {
        char buf[160];
        (void)std::snprintf(buf, sizeof buf,
                      "flash read at %.3f MHz with %u wait state%s (FLASH ACR.LATENCY); it needs %u",
                      hclk / 1e6, latency(), latency() == 1 ? "" : "s", needed);
        board_.report(Category::Timing, buf);
        board_.stop_run(StopInfo::Reason::ChipRule, buf);
    }
}

void FlashModel::on_reset() {
    key_stage_ = 0;
    opt_key_stage_ = 0;
    keys_broken_ = false;
    busy_until_ns_ = 0;
    busy_ = false;
}

bool FlashModel::programming() const { return (reg(kCr) & kCrPg) != 0; }

void FlashModel::write_key(uint32_t value, bool option) {
    int& stage = option ? opt_key_stage_ : key_stage_;
    if (!option && !(reg(kCr) & kCrLock)) {
        board_.report(Category::Nowhere, "FLASH KEYR written while the interface is unlocked");
        return;
    }
    if (option && (reg(kCr) & kCrLock)) {
        board_.report(Category::Nowhere, "FLASH OPTKEYR written while CR is locked (unlock through KEYR first): ignored");
        return;
    }
    if (keys_broken_) {
        board_.bus_error("FLASH: a wrong key locked the interface until reset");
        return;
    }
    const uint32_t expected = stage == 0 ? kKey1 : kKey2;
    if (value != expected) {
        keys_broken_ = true;
        board_.bus_error("FLASH: wrong unlock key; the interface stays locked until reset");
        return;
    }
    if (stage == 0) {
        stage = 1;
        return;
    }
    stage = 0;
    if (option) {
        // Level 2 freezes the option bytes. How the chip refuses is assumed:
        // here the keys no longer open them.
        if (debug_port_disabled()) {
            board_.report(Category::Nowhere,
                          "FLASH OPTKEYR: read protection level 2 is in force, the option bytes stay closed");
            return;
        }
        reg(kCr) |= kCrOptwre;
    } else {
        reg(kCr) &= ~kCrLock;
    }
}

void FlashModel::write_cr(uint32_t v, bool by_debugger) {
    settle();
    uint32_t& r = reg(kCr);
    if (r & kCrLock) {
        // Locked: only the lock itself may be written (to 1).
        if ((v & ~kCrLock) != 0) {
            board_.report(Category::Nowhere,
                          "FLASH CR is locked (unlock through KEYR first); the write lands nowhere");
        }
        return;
    }
    if (busy_) {
        board_.report(Category::Fidelity, "FLASH CR written while BSY: the write waits for the operation on the chip");
        return;
    }
    if ((v & (kCrOptpg | kCrOpter)) && !(r & kCrOptwre)) {
        board_.report(Category::Nowhere,
                      "FLASH CR.OPTPG/OPTER without OPTWRE (unlock the option bytes through OPTKEYR first): ignored");
        v &= ~(kCrOptpg | kCrOpter);
    }
    r = (r & ~kCrWritable) | (v & kCrWritable);
    if (!(v & kCrOptwre)) r &= ~kCrOptwre;
    if (v & kCrOblLaunch) {
        load_options();
        reset_.system_reset(ResetSource::OptionByteLoad, "option byte loading (FLASH CR.OBL_LAUNCH) resets the system");
        return;
    }
    if (v & kCrStrt) start_erase(r & (kCrPer | kCrMer | kCrOpter), by_debugger);
}

void FlashModel::start_erase(uint32_t ops, bool by_debugger) {
    if (ops == kCrPer) {
        const uint32_t a = reg(kAr);
        const uint32_t off = a >= FLASH_BASE ? a - FLASH_BASE : a;
        if (off >= mem_size_) {
            board_.report(Category::Nowhere, "FLASH: page erase of an address outside main flash");
            return;
        }
        const uint32_t page = off & ~(kFlashPageSize - 1);
        if (protected_page(page) || read_protection_refuses(by_debugger)) {
            reg(kSr) |= kSrWrprterr;
            return;
        }
        erase(page, kFlashPageSize);
        start(kFlashPageEraseNs, by_debugger);
    } else if (ops == kCrMer) {
        // A mass erase needs every page unprotected.
        if (loaded_.wrpr != 0xFFFFFFFFu || read_protection_refuses(by_debugger)) {
            reg(kSr) |= kSrWrprterr;
            return;
        }
        erase(0, mem_size_);
        start(kFlashMassEraseNs, by_debugger);
    } else if (ops == kCrOpter && !(reg(kCr) & kCrOptwre)) {
        board_.report(Category::Nowhere, "FLASH CR.OPTER with STRT but without OPTWRE: erases nothing");
    } else if (ops == kCrOpter) {
        // The way back from level 1 to level 0 is an option erase, then RDP
        // 0xAA programmed and loaded; the chip erases main flash on the way
        // so that no read-protected code becomes readable. Done here, at an
        // option erase while level 1 is in force, rather than when level 0
        // is loaded: a power-on loads the bytes knowing nothing of the level
        // before it, so the erase cannot wait for the load, and after this
        // erase nothing stops RDP 0xAA being programmed. The cost: any
        // option erase under level 1 (OpenOCD's `flash protect` on a locked
        // part too) takes main flash with it, write protection or not.
        // Assumed, not tried on a chip.
        uint64_t duration = kFlashPageEraseNs;
        if (read_protection_level() == 1) {
            erase(0, mem_size_);
            duration += kFlashMassEraseNs;
        }
        option_bytes_ = OptionBytes::erased();
        start(duration, by_debugger);
    } else {
        board_.report(Category::Nowhere, "FLASH CR.STRT without exactly one of PER, MER and OPTER starts nothing");
    }
}

void FlashModel::load_options() {
    loaded_ = load_option_bytes(option_bytes_);
    if (debug_port_disabled()) note_level2();
}

void FlashModel::note_level2() {
    if (level2_noted_) return;
    level2_noted_ = true;
    board_.report(Category::Fidelity, kLevel2Notice);
}

bool FlashModel::read_protection_refuses(bool by_debugger) const {
    return closed_to_debugger() && (by_debugger || board_.debugger_connected());
}

void FlashModel::erase(uint32_t flash_offset, uint32_t size) {
    std::memset(mem_ + flash_offset, 0xFF, size);
    board_.flash_changed(flash_offset, size);
}

bool FlashModel::protected_page(uint32_t flash_offset) const {
    return !(loaded_.wrpr & (1u << write_protection_bit(flash_offset)));
}

void FlashModel::start(uint64_t duration_ns, bool by_debugger) {
    reg(kSr) |= kSrBsy;
    busy_ = true;
    if (by_debugger) {
        // The core is halted and time stands still: done at once.
        busy_until_ns_ = board_.now_ns();
        settle();
        return;
    }
    busy_until_ns_ = board_.now_ns() + duration_ns;
    // A core that runs from flash stalls at its next fetch until the end.
    board_.stall_if_running_from_flash(busy_until_ns_);
    settle();
}

void FlashModel::undo_refused_stores() {
    for (const auto& [off, old] : undo_) {
        std::memcpy(mem_ + off, &old, 2);
        board_.flash_changed(off, 2);
    }
    undo_.clear();
}

void FlashModel::settle() {
    if (!undo_.empty()) undo_refused_stores();
    if (!busy_ || board_.now_ns() < busy_until_ns_) return;
    busy_ = false;
    uint32_t& sr = reg(kSr);
    sr = (sr & ~kSrBsy) | kSrEop;
    reg(kCr) &= ~kCrStrt;
}

bool FlashModel::readable() {
    settle();
    return !busy_;
}

FlashModel::StoreResult FlashModel::store(uint32_t flash_offset, unsigned size, uint32_t value,
                                         bool by_debugger) {
    const uint32_t off = flash_offset;
    settle();
    if (!programming() || size != 2 || (off & 1u) || off + 2 > mem_size_) return StoreResult::BusError;
    if (busy_) {
        // The chip holds the write until the operation ends; here it ends now.
        board_.report(Category::Fidelity, "flash programmed while BSY: the chip holds the write until then");
        busy_until_ns_ = board_.now_ns();
        settle();
    }
    uint16_t old = 0;
    std::memcpy(&old, mem_ + off, 2);
    uint32_t& sr = reg(kSr);
    const bool prot = protected_page(off) || read_protection_refuses(by_debugger);
    if (prot || old != 0xFFFFu) {
        // The bus takes the write, the flash keeps its contents: a protected
        // page says so with WRPRTERR, a half-word not erased with PGERR.
        sr |= prot ? kSrWrprterr : kSrPgerr;
        if (!by_debugger) undo_.emplace_back(off, old);
        return StoreResult::Refused;
    }
    const uint16_t v = static_cast<uint16_t>(value);
    std::memcpy(mem_ + off, &v, 2);
    board_.flash_changed(off, 2);
    start(kFlashProgramNs, by_debugger);
    return StoreResult::Programmed;
}

uint32_t FlashModel::option_read(uint32_t offset, unsigned size) {
    settle();
    // An unaligned read at the block's end gets what lies inside it.
    uint32_t v = 0;
    const uint32_t n = offset >= kOptionBytesSize ? 0 : std::min<uint32_t>(size, kOptionBytesSize - offset);
    std::memcpy(&v, option_bytes_.bytes.data() + offset, n);
    return v;
}

FlashModel::StoreResult FlashModel::option_store(uint32_t offset, unsigned size, uint32_t value) {
    settle();
    if (!(reg(kCr) & kCrOptpg) || size != 2 || (offset & 1u)) return StoreResult::BusError;
    if (!(reg(kCr) & kCrOptwre)) {
        // OPTWRE cleared since OPTPG was set: the bytes are closed again.
        board_.report(Category::Nowhere, "option byte store with FLASH CR.OPTPG but without OPTWRE: programs nothing");
        return StoreResult::Refused;
    }
    if (busy_) {
        board_.report(Category::Fidelity, "option byte programmed while BSY: the chip holds the write until then");
        busy_until_ns_ = board_.now_ns();
        settle();
    }
    uint8_t* pair = option_bytes_.bytes.data() + offset;
    if (pair[0] != 0xFFu || pair[1] != 0xFFu) {
        reg(kSr) |= kSrPgerr;
        return StoreResult::Refused;
    }
    // The chip takes the low byte and writes its complement into the high
    // one itself, whatever the store's high byte held (assumed). OpenOCD
    // 0.12 stores the byte with a high byte of 0; a store that carries the
    // complement there programs the same pair.
    pair[0] = static_cast<uint8_t>(value);
    pair[1] = static_cast<uint8_t>(~value);
    start(kFlashProgramNs, board_.debugger_access());
    return StoreResult::Programmed;
}

uint32_t FlashModel::latency() const {
    return (reg(kAcr) & FLASH_ACR_LATENCY_Msk) >> FLASH_ACR_LATENCY_Pos;
}

bool FlashModel::prefetch_enabled() const { return (reg(kAcr) & FLASH_ACR_PRFTBE_Msk) != 0; }

OptionBytesModel::OptionBytesModel(BoardServices& board, FlashModel& flash)
    : Peripheral(board, "option bytes", kOptionBytesBase, kOptionBytesSize) {
    static constexpr const char* kNames[] = {"RDP/USER", "DATA0/DATA1", "WRP0/WRP1", "WRP2/WRP3"};
    for (uint32_t w = 0; w < 4; ++w) {
        define({.offset = 4 * w, .name = kNames[w], .flags = RegisterDef::kRaw,
                .read = [&flash](const Access& a) { return flash.option_read(a.offset, a.size); },
                .write = [this, &flash](uint32_t v, const Access& a) {
                    if (flash.option_store(a.offset, a.size, v) == FlashModel::StoreResult::BusError) {
                        board_.bus_error("option bytes are written as half-words with FLASH CR.OPTPG set only");
                    }
                }});
    }
    declare_state({});  // the bytes are the flash interface's
}

}  // namespace kx::board
