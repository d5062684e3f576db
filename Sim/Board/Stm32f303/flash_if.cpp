#include "Stm32f303/flash_if.h"

#include <cstdio>

#include "kx_clock_tree.h"
#include "stm32f303xc.h"

namespace kx::board {
namespace {

constexpr uint32_t kAcr = 0x00, kKeyr = 0x04, kOptkeyr = 0x08, kSr = 0x0C, kCr = 0x10, kAr = 0x14;
constexpr uint32_t kKey1 = 0x45670123u, kKey2 = 0xCDEF89ABu;
// FLASH_SR: BSY 0, PGERR 2, WRPRTERR 4, EOP 5 (the last three cleared by writing 1).
constexpr uint32_t kSrClearable = (1u << 2) | (1u << 4) | (1u << 5);
// FLASH_CR: PG 0, PER 1, MER 2, OPTPG 4, OPTER 5, STRT 6, LOCK 7, OPTWRE 9,
// ERRIE 10, EOPIE 12, OBL_LAUNCH 13. Reset: LOCK.
constexpr uint32_t kCrLock = 1u << 7, kCrOptwre = 1u << 9;
constexpr uint32_t kCrProgramming = (1u << 0) | (1u << 1) | (1u << 2) | (1u << 4) | (1u << 5) |
                                    (1u << 6) | (1u << 13);
constexpr uint32_t kCrWritable = kCrProgramming | kCrLock | kCrOptwre | (1u << 10) | (1u << 12);

}  // namespace

FlashModel::FlashModel(BoardServices& board, const ClockControl& rcc)
    : Peripheral(board, "FLASH", FLASH_R_BASE, 0x400), rcc_(rcc) {
    define({.offset = kAcr, .name = "ACR", .reset = FLASH_ACR_RESET,
            .writable = FLASH_ACR_LATENCY_Msk | FLASH_ACR_HLFCYA_Msk | FLASH_ACR_PRFTBE_Msk,
            .write = [this](uint32_t v, const Access&) {
                store(kAcr, v);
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
            .write = [this](uint32_t v, const Access&) { reg(kSr) &= ~(v & kSrClearable); }});
    define({.offset = kCr, .name = "CR", .reset = kCrLock, .writable = kCrWritable,
            .write = [this](uint32_t v, const Access&) {
                uint32_t& r = reg(kCr);
                if (r & kCrLock) {
                    // Locked: only the lock itself may be written (to 1).
                    if ((v & ~kCrLock) != 0) {
                        board_.report(Category::Nowhere,
                                      "FLASH CR is locked (unlock through KEYR first); the write lands nowhere");
                    }
                    return;
                }
                r = (r & ~kCrWritable) | (v & kCrWritable);
                if (v & kCrProgramming) {
                    board_.stop_run(StopInfo::Reason::BoardLimit, "flash programming and erase are not modelled");
                }
            }});
    define({.offset = kAr, .name = "AR", .writable = 0xFFFFFFFFu, .flags = RegisterDef::kWriteOnly});
    declare_state({
        StateField::value("key stage", key_stage_),
        StateField::value("option key stage", opt_key_stage_),
        StateField::value("keys broken", keys_broken_),
    });
}

void FlashModel::on_reset() {
    key_stage_ = 0;
    opt_key_stage_ = 0;
    keys_broken_ = false;
}

void FlashModel::write_key(uint32_t value, bool option) {
    int& stage = option ? opt_key_stage_ : key_stage_;
    if (!option && !(reg(kCr) & kCrLock)) {
        board_.report(Category::Nowhere, "FLASH KEYR written while the interface is unlocked");
        return;
    }
    if (keys_broken_) {
        board_.report(Category::Nowhere, "FLASH: a wrong key locked the interface until reset");
        return;
    }
    const uint32_t expected = stage == 0 ? kKey1 : kKey2;
    if (value != expected) {
        keys_broken_ = true;
        board_.report(Category::Nowhere, "FLASH: wrong unlock key; the interface stays locked until reset");
        return;
    }
    if (stage == 0) {
        stage = 1;
        return;
    }
    stage = 0;
    if (option) {
        reg(kCr) |= kCrOptwre;
    } else {
        reg(kCr) &= ~kCrLock;
    }
}

uint32_t FlashModel::latency() const {
    return (reg(kAcr) & FLASH_ACR_LATENCY_Msk) >> FLASH_ACR_LATENCY_Pos;
}

bool FlashModel::prefetch_enabled() const { return (reg(kAcr) & FLASH_ACR_PRFTBE_Msk) != 0; }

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

}  // namespace kx::board
