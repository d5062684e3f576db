// The board's memories: host buffers behind flash (and its boot alias),
// SRAM and CCM SRAM, mapped into the core, loaded from the image, and read
// and written as the core sees them.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "board.h"
#include "Engine/board_internal.h"
#include "Engine/fast_ram.h"
#include "Stm32f303/flash_if.h"
#include "Stm32f303/memory_map.h"
#include "splitmix64.h"
#include "stm32f303xc.h"

namespace kx::board {

using detail::check;
using detail::hex;
using detail::kPageSize;

namespace {

uint8_t* alloc_pages(size_t size, uint8_t fill) {
    void* p = std::aligned_alloc(kPageSize, size);
    if (!p) throw std::bad_alloc();
    std::memset(p, fill, size);
    return static_cast<uint8_t*>(p);
}

// What an SRAM holds at power-on: no defined value, so a seeded pattern (a
// splitmix64 stream over its words, another stream per memory); zeros without
// a seed.
void power_on_fill(uint8_t* data, size_t size, std::optional<uint64_t> seed, uint64_t stream) {
    if (!seed) {
        std::memset(data, 0, size);
        return;
    }
    uint64_t x = *seed ^ (stream * 0xD1B54A32D192ED03ull);
    for (size_t i = 0; i < size; i += 8, x += sim::kSplitmix64Gamma) {
        const uint64_t z = sim::splitmix64(x);
        std::memcpy(data + i, &z, std::min<size_t>(8, size - i));
    }
}


}  // namespace

void Board::map_memory() {
    flash_mem_ = {alloc_pages(FLASH_SIZE, 0xFF), FLASH_BASE, FLASH_SIZE};
    sram_mem_ = {alloc_pages(SRAM_SIZE, 0x00), SRAM_BASE, SRAM_SIZE};
    ccm_mem_ = {alloc_pages(CCMSRAM_SIZE, 0x00), CCMSRAM_BASE, CCMSRAM_SIZE};
    power_on_fill(sram_mem_.data, SRAM_SIZE, options_.ram_fill_seed, 1);
    power_on_fill(ccm_mem_.data, CCMSRAM_SIZE, options_.ram_fill_seed, 2);
    flash_cost_.assign(FLASH_SIZE / 2, 0);
    // Flash is read and executed only: a store to it faults, as on the chip.
    check(uc_mem_map_ptr(uc_, FLASH_BASE, FLASH_SIZE, UC_PROT_READ | UC_PROT_EXEC, flash_mem_.data),
          "map flash");
    // Booting from main flash aliases it at 0.
    check(uc_mem_map_ptr(uc_, 0, FLASH_SIZE, UC_PROT_READ | UC_PROT_EXEC, flash_mem_.data),
          "map the boot alias");
    // SRAM and CCM SRAM hold data and code (the core fetches from both).
    // Guest stores to the pages that hold no code skip Unicorn's
    // self-modifying-code check (fast_ram.cpp); a page leaves that path when
    // a block in it first runs (note_ram_code).
    check(uc_mem_map_ptr(uc_, SRAM_BASE, SRAM_SIZE, UC_PROT_ALL, sram_mem_.data), "map SRAM");
    check(uc_mem_map_ptr(uc_, CCMSRAM_BASE, CCMSRAM_SIZE, UC_PROT_ALL, ccm_mem_.data), "map CCM SRAM");
    stats_.fast_ram_stores = fast_ram_stores();
    if (const RetainedMemory* m = options_.retained.get()) {
        auto copy = [](const std::vector<uint8_t>& from, HostBuffer& to) {
            std::memcpy(to.data, from.data(), std::min<size_t>(from.size(), to.size));
        };
        copy(m->flash, flash_mem_);
        copy(m->sram, sram_mem_);
        copy(m->ccm, ccm_mem_);
    }
}

uint8_t* Board::host_pointer(uint32_t address, size_t size) const {
    auto in = [&](const HostBuffer& b, uint32_t base) -> uint8_t* {
        if (address >= base && size <= b.size && address - base <= b.size - size) {
            return b.data + (address - base);
        }
        return nullptr;
    };
    if (uint8_t* p = in(flash_mem_, FLASH_BASE)) return p;
    if (uint8_t* p = in(flash_mem_, 0)) return p;
    if (uint8_t* p = in(sram_mem_, SRAM_BASE)) return p;
    return in(ccm_mem_, CCMSRAM_BASE);
}

bool Board::ram_range(uint32_t address, size_t size) const {
    auto in = [&](const HostBuffer& b) {
        return address >= b.base && size <= b.size && address - b.base <= b.size - size;
    };
    return in(sram_mem_) || in(ccm_mem_);
}

namespace {

// The bit of ram_code_pages_ for the 4 KiB page holding a RAM address.
int ram_page_bit(uint32_t address) {
    if (address >= SRAM_BASE && address < SRAM_BASE + SRAM_SIZE) return static_cast<int>((address - SRAM_BASE) >> 12);
    if (address >= CCMSRAM_BASE && address < CCMSRAM_BASE + CCMSRAM_SIZE) {
        return static_cast<int>(SRAM_SIZE >> 12) + static_cast<int>((address - CCMSRAM_BASE) >> 12);
    }
    return -1;
}

// The code page bits a span of RAM touches.
uint32_t ram_page_bits(uint32_t address, size_t size) {
    uint32_t bits = 0;
    if (size == 0) return 0;
    const uint32_t last = (address + static_cast<uint32_t>(size) - 1u) & ~0xFFFu;
    for (uint32_t a = address & ~0xFFFu;; a += 0x1000u) {
        if (const int b = ram_page_bit(a); b >= 0) bits |= 1u << b;
        if (a == last) break;
    }
    return bits;
}

}  // namespace

void Board::ram_written(uint32_t address, size_t size) {
    ++direct_ram_writes_;
    if (ram_code_pages_ & ram_page_bits(address, size)) uc_ctl_remove_cache(uc_, address, uint64_t{address} + size);
}

void Board::note_ram_code(uint32_t address, uint32_t size) {
    const uint32_t pages = ram_page_bits(address, size ? size : 2) & ~ram_code_pages_;
    if (!pages) return;
    ram_code_pages_ |= pages;
    constexpr int kSramPages = static_cast<int>(SRAM_SIZE >> 12);
    for (int b = 0; b < 32; ++b) {
        if (!(pages & (1u << b))) continue;
        const uint32_t page = b < kSramPages ? SRAM_BASE + (static_cast<uint32_t>(b) << 12)
                                             : CCMSRAM_BASE + (static_cast<uint32_t>(b - kSramPages) << 12);
        fast_ram_code_page(page, 0x1000u);
    }
}

bool Board::read_memory(uint32_t address, void* out, size_t size) const {
    const uint8_t* p = host_pointer(address, size);
    if (!p) return false;
    std::memcpy(out, p, size);
    return true;
}

uint32_t Board::read_u32(uint32_t address) const {
    uint32_t v = 0;
    if (!read_memory(address, &v, 4)) {
        throw std::out_of_range("no memory at " + hex(address));
    }
    return v;
}

bool Board::write_memory(uint32_t address, const void* data, size_t size) {
    uint8_t* p = host_pointer(address, size);
    if (!p) return false;
    if (size == 0) return true;  // nothing to write (and `data` may be null)
    std::memcpy(p, data, size);
    if (ram_range(address, size)) ram_written(address, size);
    if (p >= flash_mem_.data && p < flash_mem_.data + flash_mem_.size) ++flash_generation_;
    if (in_main_flash(address)) {
        image_in_flash_.reset();
        uc_ctl_remove_cache(uc_, address, address + static_cast<uint64_t>(size));
        std::fill(flash_cost_.begin(), flash_cost_.end(), 0u);
        ff_forget_footprints();
    }
    return true;
}

void Board::load_image() {
    if (options_.erased_flash || options_.retained) return;
    for (const LoadSegment& s : image_.segments()) {
        if (s.bytes.empty()) continue;
        uint8_t* p = host_pointer(s.paddr, s.bytes.size());
        if (!p) {
            throw ImageError(image_.path() + ": segment at " + hex(s.paddr) + " (" +
                             std::to_string(s.bytes.size()) + " bytes) lies outside flash and RAM");
        }
        std::memcpy(p, s.bytes.data(), s.bytes.size());
    }
}

// The image's names name the code while flash holds the code the image
// loads there; a debugger that programs another image (gdb sends no ELF)
// leaves names that would point at the wrong code. One compare of the
// image's executable bytes in flash, made again only after flash has
// changed. The initial values of data (their copy in flash) may differ:
// they name nothing.
bool Board::image_in_flash() const {
    if (!image_in_flash_) {
        bool same = true;
        for (const LoadSegment& s : image_.segments()) {
            if (!s.executable || s.bytes.empty() || !in_main_flash(s.paddr)) continue;
            const uint8_t* p = host_pointer(s.paddr, s.bytes.size());
            same = same && p && std::memcmp(p, s.bytes.data(), s.bytes.size()) == 0;
        }
        image_in_flash_ = same;
    }
    return *image_in_flash_;
}

const Symbol* Board::symbol_at(uint32_t address) const {
    return image_in_flash() ? image_.symbol_at(address) : nullptr;
}

std::string Board::describe(uint32_t address) const {
    return image_in_flash() ? image_.describe(address) : hex(address);
}

// The SRAM the image lays out (its sections, heap and stack among them, and
// up to its initial stack pointer) takes stores on the fast path. The rest of
// SRAM and all of CCM SRAM keep the library's path, where every store is
// counted (fast_ram_slow_stores), so that a poll entry compares them only
// after one (fast_forward.cpp). Whole 4 KiB blocks, so that no page of the
// emulator's TLB lies across the boundary.
void Board::declare_data_ram() {
    uint64_t end = SRAM_BASE;
    for (const LoadSegment& seg : image_.segments()) {
        if (seg.vaddr >= SRAM_BASE && seg.vaddr < SRAM_BASE + SRAM_SIZE) {
            end = std::max(end, uint64_t{seg.vaddr} + seg.memsz);
        }
    }
    uint32_t sp = 0;
    if (read_memory(0, &sp, 4) && sp > SRAM_BASE && sp <= SRAM_BASE + SRAM_SIZE) end = std::max<uint64_t>(end, sp);
    if (end == SRAM_BASE) end = SRAM_BASE + SRAM_SIZE;  // nothing laid out: all of it
    constexpr uint64_t kBlock = 0x1000;
    end = std::min<uint64_t>((end + kBlock - 1) & ~(kBlock - 1), SRAM_BASE + SRAM_SIZE);
    fast_ram_data_region(SRAM_BASE, static_cast<uint32_t>(end - SRAM_BASE));
}

// ---- flash programmed under the core ----

void Board::flash_changed(uint32_t flash_offset, uint32_t size) {
    image_in_flash_.reset();
    flash_dirty_low_ = std::min(flash_dirty_low_, flash_offset);
    flash_dirty_high_ = std::max(flash_dirty_high_, flash_offset + size);
    ++flash_generation_;
    check_once_ = true;
    next_event_q_ = 0;
}

// Before the core runs on: stores the interface refused are undone, and
// the translations and cached block costs of what changed are dropped (the
// board's store path does not invalidate them itself).
void Board::apply_flash_changes() {
    flash_->undo_refused_stores();
    ++flash_generation_;
    // A translated block may start up to a page before what changed.
    const uint32_t low = flash_dirty_low_ > kPageSize ? flash_dirty_low_ - kPageSize : 0;
    const uint32_t high = std::min<uint32_t>(flash_dirty_high_, FLASH_SIZE);
    uc_ctl_remove_cache(uc_, FLASH_BASE + low, FLASH_BASE + uint64_t{high});
    uc_ctl_remove_cache(uc_, low, high);
    std::fill(flash_cost_.begin() + low / 2, flash_cost_.begin() + (high + 1) / 2, 0u);
    flash_dirty_low_ = 0xFFFFFFFFu;
    flash_dirty_high_ = 0;
    ff_forget_footprints();
}

void Board::stall_if_running_from_flash(uint64_t until_ns) {
    const uint32_t pc = block_pc_;
    const bool from_flash = in_main_flash(pc);
    if (!from_flash || debugger_access_) return;
    const uint64_t target = clock_.q_at_ns(until_ns);
    if (target <= clock_.q()) return;
    stats_.cycles_warped += (target - clock_.q()) >> VirtualClock::kFracBits;
    clock_.warp_to(target);
}

}  // namespace kx::board
