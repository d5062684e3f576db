// The C library's heap on the chip: _sbrk hands out the startup module's
// Heap_Mem block and nothing beyond it. When the block is used up it says so
// (ENOMEM), and malloc returns null instead of growing into the stack.
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "kx_target.h"

// The C library's system-call convention: its _sbrk_r wrapper reads the
// plain errno object after the call and hands the value on to the caller's
// context, so the hook sets that object, not the per-context one.
#undef errno
extern "C" int errno;

namespace {
uintptr_t heap_break;  // first byte not yet handed out
uintptr_t heap_limit;  // one past the block
}  // namespace

extern "C" {

void kx_heap_init(uintptr_t base, uintptr_t limit) {
    heap_break = base;
    heap_limit = limit;
}

// The allocator only ever grows the heap; a request to shrink it, or one
// that does not fit what is left, fails without moving the break.
void* _sbrk(ptrdiff_t increment) {
    if (increment < 0 || static_cast<uintptr_t>(increment) > heap_limit - heap_break) {
        errno = ENOMEM;
        return reinterpret_cast<void*>(-1);
    }
    const uintptr_t previous = heap_break;
    heap_break += static_cast<uintptr_t>(increment);
    return reinterpret_cast<void*>(previous);
}

}  // extern "C"
