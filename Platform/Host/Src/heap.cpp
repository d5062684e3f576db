// The firmware's heap on the host. Test executables are linked with
// --wrap=malloc/calloc/free (kx_platform_host's link options), so the calls
// in our own code land here while the C++ runtime, which allocates inside the
// shared libstdc++, keeps the ordinary allocator. Only blocks handed out here
// are accounted; anything else passed to free goes straight through.
#include <cstdlib>
#include <cstring>

#include "host_state.h"

extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void __real_free(void* block);
void* __wrap_malloc(size_t size);
void* __wrap_calloc(size_t count, size_t size);
void __wrap_free(void* block);
}

namespace kx::host::detail {
namespace {

// What a block costs in the firmware's heap (see kFirmwareHeapBytes).
constexpr std::size_t kChunkOverhead = 8;
std::size_t chunk_cost(std::size_t size) { return ((size + 7u) & ~std::size_t{7u}) + kChunkOverhead; }

void* allocate(std::size_t size, bool zeroed) {
    State& s = state();
    HeapState& h = s.heap;
    const uint32_t request = h.requests++;
    const bool refused = s.faults.heap_exhausted || s.faults.heap_fail_allocation == request ||
                         size > kFirmwareHeapBytes ||
                         h.cost + chunk_cost(size) > kFirmwareHeapBytes;
    if (refused) {
        ++h.refusals;
        return nullptr;
    }
    // Never zero bytes from the real allocator, so every block is distinct.
    void* block = zeroed ? __real_calloc(1, size == 0 ? 1 : size) : __real_malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        ++h.refusals;
        return nullptr;
    }
    h.blocks.emplace(block, size);
    h.in_use += size;
    h.cost += chunk_cost(size);
    h.peak = h.in_use > h.peak ? h.in_use : h.peak;
    ++h.allocations;
    return block;
}

void release(void* block) {
    HeapState& h = state().heap;
    if (const auto it = h.blocks.find(block); it != h.blocks.end()) {
        h.in_use -= it->second;
        h.cost -= chunk_cost(it->second);
        h.blocks.erase(it);
    }
    __real_free(block);
}

}  // namespace

void reset_heap() {
    // Blocks still live stay valid for whoever holds them, they are simply
    // no longer counted (a leak of the firmware shows up in LeakSanitizer).
    state().heap = HeapState{};
}

}  // namespace kx::host::detail

extern "C" {

void* __wrap_malloc(size_t size) { return kx::host::detail::allocate(size, false); }

void __wrap_free(void* block) {
    if (block != nullptr) {
        kx::host::detail::release(block);
    }
}

void* __wrap_calloc(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) {
        ++kx::host::detail::state().heap.refusals;
        return nullptr;
    }
    return kx::host::detail::allocate(count * size, true);
}

}  // extern "C"
