// Unicorn 2.0.1 never marks guest RAM pages dirty, so every store to RAM goes
// through its self-modifying-code check: page_collection_lock (which
// allocates a tree per store), tb_invalidate_phys_page_fast and
// page_collection_unlock. That path costs 85-170 ns per store against a few
// ns for a load, and it is the board's largest single cost.
//
// The three functions are exported by libunicorn.so.2 and called through its
// PLT, so definitions in this program take their place. While the fast path
// is on they do nothing: the check can only find translated code in RAM, and
// the board never has any, because it maps SRAM and CCM SRAM without execute
// permission (a fetch from them stops the run). In 2.0.1 the lock's result is
// consumed by the unlock alone (the ARM build has no precise self-modifying
// code handling), so the range invalidations that other callers do, such as
// uc_ctl_remove_cache after a flash patch, still run in full.
//
// Any other library version, or KX_BOARD_RAM_CHECK=1 in the environment,
// forwards every call to the library's own code.
#include "fast_ram.h"

#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

struct page_collection;

namespace {

using LockFn = page_collection* (*)(uc_struct*, uint64_t, uint64_t);
using UnlockFn = void (*)(page_collection*);
using InvalidateFn = void (*)(uc_struct*, page_collection*, uint64_t, int, uintptr_t);

struct RealFunctions {
    LockFn lock = nullptr;
    UnlockFn unlock = nullptr;
    InvalidateFn invalidate = nullptr;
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
        f.fast = version_matches() && !turned_off_by_environment();
        return f;
    }();
    return r;
}

}  // namespace

namespace kx::board {

bool fast_ram_stores() { return real().fast; }

}  // namespace kx::board

extern "C" {

page_collection* page_collection_lock_arm(uc_struct* uc, uint64_t start, uint64_t end) {
    const RealFunctions& r = real();
    if (r.fast || !r.lock) return nullptr;
    return r.lock(uc, start, end);
}

void page_collection_unlock_arm(page_collection* set) {
    const RealFunctions& r = real();
    if (set && r.unlock) r.unlock(set);
}

void tb_invalidate_phys_page_fast_arm(uc_struct* uc, page_collection* pages, uint64_t start, int len,
                                      uintptr_t retaddr) {
    const RealFunctions& r = real();
    if (r.fast || !r.invalidate) return;
    r.invalidate(uc, pages, start, len, retaddr);
}

}  // extern "C"
