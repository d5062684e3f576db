// Unicorn 2.0.1 never marks guest RAM pages dirty, so every store to RAM goes
// through its self-modifying-code check: the TLB entry of a RAM page keeps its
// "not dirty" flag, which sends the store from the translated code to the
// slow store helper, and from there to page_collection_lock (which allocates
// a tree per store), tb_invalidate_phys_page_fast and page_collection_unlock.
// That path costs 40-170 ns per store against 2 ns for a load, and it was the
// board's largest single cost.
//
// The library's exported functions are called through its PLT, so
// definitions in this program take their place. While the fast path is on:
// - tlb_set_page_with_attrs_arm runs the library's own and then, for a page
//   of a region the board declared as data RAM (fast_ram_data_region), clears
//   the flag with the library's tlb_set_dirty_arm, so stores to it go from
//   the translated code straight to the host buffer, as loads do;
// - the three functions of the check do nothing, for any store that still
//   takes the slow path: stores to RAM outside the declared regions, which
//   are counted (fast_ram_slow_stores).
// Both are exact while no code runs from RAM: the check can only find
// translated code there. Once a board runs code from a RAM page it says so
// (fast_ram_code_page): the page leaves the data regions, the TLB is
// flushed so that its next fill keeps the flag, and from then on, in this
// process, the check of every store on the slow path is the library's own,
// which drops the translations a store overwrites (a loader copying code
// over a function). Pages of other regions keep the flag: flash, whose stores must still reach
// the slow path to fault, and the peripherals. In 2.0.1 the lock's result is
// consumed by the unlock alone (the ARM build has no precise
// self-modifying-code handling), so the range invalidations that other
// callers do, such as uc_ctl_remove_cache after a flash patch, still run in
// full.
//
// Any other library version, or KX_BOARD_RAM_CHECK=1 in the environment,
// forwards every call to the library's own code.
#include "Engine/fast_ram.h"

#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

struct page_collection;
struct CPUState;

namespace {

using LockFn = page_collection* (*)(uc_struct*, uint64_t, uint64_t);
using UnlockFn = void (*)(page_collection*);
using InvalidateFn = void (*)(uc_struct*, page_collection*, uint64_t, int, uintptr_t);
// The ARM build's target_ulong is 32 bits; MemTxAttrs is a 32-bit bit-field
// struct, passed as an integer.
using SetPageFn = void (*)(CPUState*, uint32_t, uint64_t, uint32_t, int, int, uint32_t);
using SetDirtyFn = void (*)(CPUState*, uint32_t);
using FlushFn = void (*)(CPUState*);

struct RealFunctions {
    LockFn lock = nullptr;
    UnlockFn unlock = nullptr;
    InvalidateFn invalidate = nullptr;
    SetPageFn set_page = nullptr;
    SetDirtyFn set_dirty = nullptr;
    FlushFn flush = nullptr;
    bool fast = false;
};

bool version_matches() {
    // 0xMMmmpp(extra): 2.0.1 in any release build.
    return (uc_version(nullptr, nullptr) >> 8) == 0x020001u;
}

bool turned_off_by_environment() {
    const char* v = std::getenv("KX_BOARD_RAM_CHECK");
    return v && *v && std::strcmp(v, "0") != 0;
}

const RealFunctions& real() {
    static const RealFunctions r = [] {
        RealFunctions f;
        f.lock = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "page_collection_lock_arm"));
        f.unlock = reinterpret_cast<UnlockFn>(dlsym(RTLD_NEXT, "page_collection_unlock_arm"));
        f.invalidate = reinterpret_cast<InvalidateFn>(dlsym(RTLD_NEXT, "tb_invalidate_phys_page_fast_arm"));
        f.set_page = reinterpret_cast<SetPageFn>(dlsym(RTLD_NEXT, "tlb_set_page_with_attrs_arm"));
        f.set_dirty = reinterpret_cast<SetDirtyFn>(dlsym(RTLD_NEXT, "tlb_set_dirty_arm"));
        f.flush = reinterpret_cast<FlushFn>(dlsym(RTLD_NEXT, "tlb_flush_arm"));
        f.fast = version_matches() && !turned_off_by_environment();
        return f;
    }();
    return r;
}

// Guest address ranges mapped as writable data RAM, the same for every board
// in the process. Read on each TLB fill, written when a board maps its RAM.
struct DataRegions {
    struct Range {
        uint32_t base, size;
    };
    std::mutex lock;
    std::vector<Range> ranges;
    bool contains(uint32_t address) {
        const std::lock_guard<std::mutex> hold(lock);
        return std::ranges::any_of(ranges, [&](const Range& r) { return address - r.base < r.size; });
    }
};

DataRegions& data_regions() {
    static DataRegions regions;
    return regions;
}

constexpr int kPageWrite = 2;  // the library's PAGE_WRITE protection bit

// Stores to RAM that reached the library's code check while it is emptied:
// with the data regions on the fast path, stores to every other RAM page.
std::atomic<uint64_t> slow_stores{0};

// Some board of this process has run code from RAM: the check is the library's.
std::atomic<bool> code_in_ram{false};

// The core whose TLB this thread filled last: the one that just fetched
// code from a RAM page when its board says so.
thread_local CPUState* filling_cpu = nullptr;

}  // namespace

namespace kx::board {

bool fast_ram_stores() { return real().fast; }

uint64_t fast_ram_slow_stores() { return slow_stores.load(std::memory_order_relaxed); }

uint32_t fast_ram_covered_end(uint32_t base, uint32_t size) {
    DataRegions& d = data_regions();
    const std::lock_guard<std::mutex> hold(d.lock);
    uint64_t end = base;
    for (const DataRegions::Range& r : d.ranges) {
        const uint64_t r_end = uint64_t{r.base} + r.size;
        if (r_end > base && r.base < uint64_t{base} + size) end = std::max(end, std::min(r_end, uint64_t{base} + size));
    }
    return static_cast<uint32_t>(end);
}

void fast_ram_code_page(uint32_t base, uint32_t size) {
    code_in_ram.store(true, std::memory_order_relaxed);
    DataRegions& d = data_regions();
    {
        const std::lock_guard<std::mutex> hold(d.lock);
        std::vector<DataRegions::Range> kept;
        for (const DataRegions::Range& r : d.ranges) {
            const uint64_t r_end = uint64_t{r.base} + r.size, end = uint64_t{base} + size;
            if (r_end <= base || r.base >= end) {
                kept.push_back(r);
                continue;
            }
            if (r.base < base) kept.push_back({r.base, base - r.base});
            if (r_end > end) kept.push_back({static_cast<uint32_t>(end), static_cast<uint32_t>(r_end - end)});
        }
        d.ranges = std::move(kept);
    }
    const RealFunctions& r = real();
    if (r.fast && r.flush && filling_cpu) r.flush(filling_cpu);
}

void fast_ram_data_region(uint32_t base, uint32_t size) {
    DataRegions& d = data_regions();
    const std::lock_guard<std::mutex> hold(d.lock);
    const bool known = std::ranges::any_of(
        d.ranges, [&](const DataRegions::Range& r) { return r.base == base && r.size == size; });
    if (!known) d.ranges.push_back({base, size});
}

}  // namespace kx::board

extern "C" {

page_collection* page_collection_lock_arm(uc_struct* uc, uint64_t start, uint64_t end) {
    const RealFunctions& r = real();
    if ((r.fast && !code_in_ram.load(std::memory_order_relaxed)) || !r.lock) return nullptr;
    return r.lock(uc, start, end);
}

void page_collection_unlock_arm(page_collection* set) {
    const RealFunctions& r = real();
    if (set && r.unlock) r.unlock(set);
}

void tb_invalidate_phys_page_fast_arm(uc_struct* uc, page_collection* pages, uint64_t start, int len,
                                      uintptr_t retaddr) {
    const RealFunctions& r = real();
    if (r.fast) {
        slow_stores.fetch_add(1, std::memory_order_relaxed);
        if (!pages) return;
    }
    if (r.invalidate) r.invalidate(uc, pages, start, len, retaddr);
}

void tlb_set_page_with_attrs_arm(CPUState* cpu, uint32_t vaddr, uint64_t paddr, uint32_t attrs, int prot,
                                 int mmu_idx, uint32_t size) {
    const RealFunctions& r = real();
    filling_cpu = cpu;
    if (r.set_page) r.set_page(cpu, vaddr, paddr, attrs, prot, mmu_idx, size);
    if (r.fast && r.set_dirty && (prot & kPageWrite) && data_regions().contains(vaddr)) r.set_dirty(cpu, vaddr);
}

}  // extern "C"
