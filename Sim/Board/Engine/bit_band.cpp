// The Cortex-M4's bit-band: SRAM 0x20000000-0x200FFFFF aliased bit by bit at
// 0x22000000, the peripherals 0x40000000-0x400FFFFF (APB1, APB2 and AHB1,
// with RCC and FLASH; the GPIO ports on AHB2 lie outside) at 0x42000000.
// Each word of an alias is one bit of its target: a read returns the bit
// (0 or 1), a write of bit 0 sets or clears it with one read-modify-write of
// the target, made at the alias access's own size and reaching the target's
// model with its side effects (the bus matrix holds the bus between the two,
// so nothing comes between them). A target where nothing is answers as the
// plain access would: a bus fault at a reserved address, a stop where the
// board has no model.
#include <unicorn/unicorn.h>

#include <cstring>

#include "board.h"
#include "Engine/board_internal.h"
#include "stm32f303xc.h"

namespace kx::board {

using detail::check;

namespace {

constexpr uint32_t kAliasSize = 0x02000000u;

}  // namespace

void Board::map_bit_band() {
    bit_band_[0] = BitBand{this, SRAM_BASE, SRAM_BASE + 0x02000000u};
    bit_band_[1] = BitBand{this, PERIPH_BASE, PERIPH_BASE + 0x02000000u};
    for (BitBand& b : bit_band_) {
        check(uc_mmio_map(uc_, b.alias, kAliasSize, &Board::bit_band_read, &b, &Board::bit_band_write, &b),
              "map a bit-band alias");
    }
}

uint32_t Board::bit_band_target(uint32_t address, unsigned size, bool write, uint32_t value) {
    if (uint8_t* m = host_pointer(address, size); m && ram_range(address, size)) {
        if (!write) {
            uint32_t v = 0;
            std::memcpy(&v, m, size);
            return v;
        }
        std::memcpy(m, &value, size);
        ram_written(address, size);
        return value;
    }
    const uint32_t page_base = address & ~(detail::kMmioBlock - 1);
    for (auto& pg : pages_) {
        if (pg->base != page_base) continue;
        if (write) {
            mmio_write(uc_, address - page_base, size, value, pg.get());
            return value;
        }
        return static_cast<uint32_t>(mmio_read(uc_, address - page_base, size, pg.get()));
    }
    no_peripheral(address, size, write);
    return 0;
}

namespace {

// The target of an alias access: the word (halfword, byte) of the alias
// access's size holding the bit, and the bit's place in it.
struct BitTarget {
    uint32_t address;
    unsigned bit;
};

BitTarget bit_target(uint32_t base, uint64_t offset, unsigned size) {
    const uint32_t bit_index = static_cast<uint32_t>(offset >> 2);
    const uint32_t byte = bit_index >> 3;
    const uint32_t start = byte & ~(size - 1u);
    return {base + start, (byte - start) * 8u + (bit_index & 7u)};
}

}  // namespace

uint64_t Board::bit_band_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
    const BitBand& b = *static_cast<BitBand*>(user);
    const BitTarget t = bit_target(b.target, offset, size);
    return (b.board->bit_band_target(t.address, size, false, 0) >> t.bit) & 1u;
}

void Board::bit_band_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
    const BitBand& b = *static_cast<BitBand*>(user);
    Board& board = *b.board;
    const BitTarget t = bit_target(b.target, offset, size);
    if (!board.ram_range(t.address, size) && !board.peripheral_at(t.address)) {
        board.no_peripheral(t.address, size, true);  // nothing there to modify
        return;
    }
    const uint32_t old = board.bit_band_target(t.address, size, false, 0);
    const uint32_t mask = 1u << t.bit;
    board.bit_band_target(t.address, size, true, (value & 1u) ? old | mask : old & ~mask);
}

}  // namespace kx::board
