// A debugger's transfers on the system bus, from outside the core: the debug
// port's AHB-AP makes them one at a time, and gdb's memory packets are runs
// of them. They reach what the core's loads and stores reach, the debug
// components' ID registers and the ROM table included, but they take no core
// time and fault nothing: an error is the bus's answer to the debugger,
// which records it in its own sticky flag (the access port) or stops its
// run of transfers there (gdb). Read protection decides first: at level 1
// main flash answers the debugger with errors (its programming and erase are
// refused by the flash interface), at level 2 nothing answers it.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>

#include "Core/debug_unit.h"
#include "DebugPort/coresight.h"
#include "Stm32f303/flash_if.h"
#include "Stm32f303/memory_map.h"
#include "Stm32f303/rcc.h"
#include "board.h"
#include "peripheral.h"
#include "stm32f303xc.h"

namespace kx::board {
namespace {

// The widest access (4, 2 or 1 bytes) that is aligned and fits.
unsigned access_width(uint32_t address, size_t left) {
    if (left >= 4 && (address & 3u) == 0) return 4;
    if (left >= 2 && (address & 1u) == 0) return 2;
    return 1;
}

}  // namespace

Board::DebugAccess Board::flash_answer(uint32_t address, DebugView view) {
    if (flash_->debug_port_disabled()) return DebugAccess::Error;
    if (!in_main_flash(address)) return DebugAccess::Ok;
    if (flash_->closed_to_debugger()) return DebugAccess::Error;
    // The bus holds a read of flash while an operation is under way; a
    // debugger only looking sees the cells as they stand.
    return view == DebugView::Bus && !flash_->readable() ? DebugAccess::Held : DebugAccess::Ok;
}

Board::DebugAccess Board::debugger_read(uint32_t address, unsigned size, uint32_t& value, DebugView view) {
    value = 0;
    if (const DebugAccess gate = flash_answer(address, view); gate != DebugAccess::Ok) return gate;
    if (const uint8_t* m = host_pointer(address, size)) {
        std::memcpy(&value, m, size);
        return DebugAccess::Ok;
    }
    uint32_t word = 0;
    if (coresight_register(address & ~3u, word)) {
        value = (word >> (8 * (address & 3u))) & (size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1u);
        return DebugAccess::Ok;
    }
    Peripheral* p = peripheral_at(address);
    if (!p) return DebugAccess::Error;
    if (view == DebugView::Look) {
        value = p->inspect(address - p->base(), size);
        return DebugAccess::Ok;
    }
    return debugger_peripheral_access(*p, address, size, false, value) ? DebugAccess::Ok : DebugAccess::Error;
}

Board::DebugAccess Board::debugger_write(uint32_t address, unsigned size, uint32_t value) {
    if (flash_->debug_port_disabled()) return DebugAccess::Error;
    if (ram_range(address, size)) {
        write_memory(address, &value, size);
        return DebugAccess::Ok;
    }
    if (in_main_flash(address)) {
        // Only through the programming interface, as a half-word with PG set.
        debugger_access_ = true;
        const FlashModel::StoreResult r = flash_->store(address & (FLASH_SIZE - 1), size, value, true);
        debugger_access_ = false;
        return r == FlashModel::StoreResult::BusError ? DebugAccess::Error : DebugAccess::Ok;
    }
    if (Peripheral* p = peripheral_at(address)) {
        return debugger_peripheral_access(*p, address, size, true, value) ? DebugAccess::Ok : DebugAccess::Error;
    }
    return DebugAccess::Error;  // ID registers, reserved space
}

bool Board::debugger_peripheral_access(Peripheral& p, uint32_t address, unsigned size, bool write,
                                       uint32_t& value) {
    debugger_access_ = true;
    debugger_bus_error_ = false;
    if (write) {
        p.bus_write(address - p.base(), size, value);
    } else {
        value = p.bus_read(address - p.base(), size);
    }
    debugger_access_ = false;
    // bus_error(), called from within the model's handlers, sets it.
    // cppcheck-suppress knownConditionTrueFalse
    return !debugger_bus_error_;
}

size_t Board::debug_read(uint32_t address, void* out, size_t size, DebugView view) {
    auto* dst = static_cast<uint8_t*>(out);
    size_t done = 0;
    while (done < size) {
        const uint32_t a = address + static_cast<uint32_t>(done);
        const uint8_t* p = host_pointer(a, 1);
        // Main flash copied only when the debug port would read it now.
        if (p && flash_answer(a, view) == DebugAccess::Ok) {
            // A memory: up to its end in one copy.
            size_t n = 1;
            while (done + n < size && host_pointer(a + static_cast<uint32_t>(n), 1) == p + n) ++n;
            std::memcpy(dst + done, p, n);
            done += n;
            continue;
        }
        const unsigned w = access_width(a, size - done);
        uint32_t v = 0;
        if (debugger_read(a, w, v, view) != DebugAccess::Ok) break;
        std::memcpy(dst + done, &v, w);
        done += w;
    }
    return done;
}

size_t Board::debug_write(uint32_t address, const void* data, size_t size) {
    const auto* src = static_cast<const uint8_t*>(data);
    size_t done = 0;
    if (flash_->debug_port_disabled()) return 0;
    while (done < size) {
        const uint32_t a = address + static_cast<uint32_t>(done);
        if (ram_range(a, 1)) {
            size_t n = 1;
            while (done + n < size && ram_range(a, n + 1)) ++n;
            write_memory(a, src + done, n);
            done += n;
            continue;
        }
        const unsigned w = access_width(a, size - done);
        uint32_t v = 0;
        std::memcpy(&v, src + done, w);
        if (debugger_write(a, w, v) != DebugAccess::Ok) break;
        done += w;
    }
    return done;
}

std::shared_ptr<const RetainedMemory> Board::retained_memory() const {
    auto m = std::make_shared<RetainedMemory>();
    m->flash.assign(flash_mem_.data, flash_mem_.data + flash_mem_.size);
    m->sram.assign(sram_mem_.data, sram_mem_.data + sram_mem_.size);
    m->ccm.assign(ccm_mem_.data, ccm_mem_.data + ccm_mem_.size);
    m->option_bytes = flash_->option_bytes();
    m->loaded_options = flash_->loaded_options();
    m->reset_flags = rcc_->reset_flags();
    return m;
}

bool Board::debugger_connected() const { return debug_->debug_enabled(); }

}  // namespace kx::board
