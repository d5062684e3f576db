// A debugger's transfers on the system bus, as the AHB-AP makes them: they
// reach what the core's loads and stores reach, with the same side effects
// (a debugger read of SPI1 DR pops its FIFO, as on the chip), but they take
// no core time and fault nothing: an error is the bus's answer to the
// debugger, which records it in its own sticky flag.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>

#include "DebugPort/coresight.h"
#include "Stm32f303/memory_map.h"
#include "board.h"
#include "peripheral.h"
#include "stm32f303xc.h"

namespace kx::board {

Peripheral* Board::peripheral_at(uint32_t address) const {
    for (Peripheral* p : peripherals_) {
        if (address >= p->base() && address - p->base() < p->size()) return p;
    }
    return nullptr;
}

bool Board::debugger_read(uint32_t address, unsigned size, uint32_t& value) {
    value = 0;
    if (const uint8_t* m = host_pointer(address, size)) {
        std::memcpy(&value, m, size);
        return true;
    }
    uint32_t word = 0;
    if (coresight_register(address & ~3u, word)) {
        value = (word >> (8 * (address & 3u))) & (size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1u);
        return true;
    }
    if (Peripheral* p = peripheral_at(address)) {
        value = p->bus_read(address - p->base(), size);
        return true;
    }
    return false;
}

bool Board::debugger_write(uint32_t address, unsigned size, uint32_t value) {
    if (ram_range(address, size)) {
        return write_memory(address, &value, size);
    }
    if (Peripheral* p = peripheral_at(address)) {
        p->bus_write(address - p->base(), size, value);
        return true;
    }
    return false;  // flash (outside programming), ID registers, reserved space
}

std::shared_ptr<const RetainedMemory> Board::retained_memory() const {
    auto m = std::make_shared<RetainedMemory>();
    m->flash.assign(flash_mem_.data, flash_mem_.data + flash_mem_.size);
    m->sram.assign(sram_mem_.data, sram_mem_.data + sram_mem_.size);
    m->ccm.assign(ccm_mem_.data, ccm_mem_.data + ccm_mem_.size);
    return m;
}

}  // namespace kx::board
