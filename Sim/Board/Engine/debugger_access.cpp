// A debugger's transfers on the system bus, as the AHB-AP makes them: they
// reach what the core's loads and stores reach, with the same side effects
// (a debugger read of SPI1 DR pops its FIFO, as on the chip), but they take
// no core time and fault nothing: an error is the bus's answer to the
// debugger, which records it in its own sticky flag. Read protection
// decides first: at level 1 main flash answers the debugger with errors
// (its programming and erase are refused by the flash interface), at level
// 2 nothing answers it.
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

Board::DebugAccess Board::debugger_read(uint32_t address, unsigned size, uint32_t& value) {
    value = 0;
    if (flash_->debug_port_disabled()) return DebugAccess::Error;
    const bool flash = address < FLASH_SIZE || (address >= FLASH_BASE && address - FLASH_BASE < FLASH_SIZE);
    if (flash && flash_->closed_to_debugger()) return DebugAccess::Error;
    if (flash && !flash_->readable()) return DebugAccess::Held;
    if (const uint8_t* m = host_pointer(address, size)) {
        std::memcpy(&value, m, size);
        return DebugAccess::Ok;
    }
    uint32_t word = 0;
    if (coresight_register(address & ~3u, word)) {
        value = (word >> (8 * (address & 3u))) & (size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1u);
        return DebugAccess::Ok;
    }
    if (Peripheral* p = peripheral_at(address)) {
        return debugger_peripheral_access(*p, address, size, false, value) ? DebugAccess::Ok : DebugAccess::Error;
    }
    return DebugAccess::Error;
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

Board::DebugAccess Board::debugger_write(uint32_t address, unsigned size, uint32_t value) {
    if (flash_->debug_port_disabled()) return DebugAccess::Error;
    if (ram_range(address, size)) {
        write_memory(address, &value, size);
        // A debugger may put code there (a flash loader).
        if (options_.ram_executable) uc_ctl_remove_cache(uc_, address, address + uint64_t{size});
        return DebugAccess::Ok;
    }
    const bool flash = address < FLASH_SIZE || (address >= FLASH_BASE && address - FLASH_BASE < FLASH_SIZE);
    if (flash) {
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
