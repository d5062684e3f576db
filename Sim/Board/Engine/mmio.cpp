// The peripheral bus: Unicorn's MMIO pages, each word mapped to the model
// that answers it, and what an access that reaches no model is on the chip.
// Every peripheral access of the firmware comes through mmio_read and
// mmio_write: they count it, charge its bus cycle and hand it to the model.
#include <unicorn/unicorn.h>

#include <memory>
#include <string>

#include "board.h"
#include "Core/exceptions.h"
#include "Engine/board_internal.h"
#include "Stm32f303/memory_map.h"
#include "Stm32f303/spi.h"
#include "peripheral.h"
#include "stm32f303xc.h"

namespace kx::board {

using detail::check;
using detail::hex;
using detail::kMmioBlock;
using detail::kPageSize;

Board::MmioPage& Board::mmio_block(uint32_t address) {
    const uint32_t base = address & ~(kMmioBlock - 1);
    for (const auto& pg : pages_) {
        if (pg->base == base) return *pg;
    }
    pages_.push_back(std::make_unique<MmioPage>());
    MmioPage& page = *pages_.back();
    page.board = this;
    page.base = base;
    return page;
}

void Board::attach(Peripheral& p) {
    peripherals_.push_back(&p);
    for (uint32_t a = p.base(); a < p.base() + p.size(); a += 4) {
        MmioPage& page = mmio_block(a);
        page.slot[(a - page.base) / 4] = &p;
    }
}

Peripheral* Board::peripheral_at(uint32_t address) const {
    const uint32_t base = address & ~(kMmioBlock - 1);
    for (const auto& pg : pages_) {
        if (pg->base == base) return pg->slot[(address - base) / 4];
    }
    return nullptr;
}

void Board::map_peripherals() {
    // The system control space is mapped whole: its words without a
    // register read as zero (no_peripheral).
    for (uint32_t a = SCS_BASE; a < SCS_BASE + kPageSize; a += kMmioBlock) (void)mmio_block(a);
    for (auto& pg : pages_) {
        check(uc_mmio_map(uc_, pg->base, kMmioBlock, &Board::mmio_read, pg.get(), &Board::mmio_write,
                          pg.get()),
              "map a peripheral block");
    }
}

uint64_t Board::mmio_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
    MmioPage& page = *static_cast<MmioPage*>(user);
    Board& b = *page.board;
    ++b.stats_.mmio_accesses;
    b.clock_.advance(b.access_q_);
    const uint32_t address = page.base + static_cast<uint32_t>(offset);
    Peripheral* p = page.slot[offset / 4];
    if (p != b.spi1_.get() && !(address >= GPIOA_BASE && address < GPIOF_BASE + 0x400u)) ++b.other_accesses_;
    if (!p) {
        b.no_peripheral(address, size, false);
        return 0;
    }
    if (offset % size != 0) {
        b.report(Category::Fidelity, "unaligned " + std::to_string(size) + "-byte read of " + p->name() +
                                         " at " + hex(address) + " (unpredictable on device memory)");
    }
    return p->bus_read(address - p->base(), size);
}

void Board::mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
    MmioPage& page = *static_cast<MmioPage*>(user);
    Board& b = *page.board;
    ++b.stats_.mmio_accesses;
    b.clock_.advance(b.access_q_);
    const uint32_t address = page.base + static_cast<uint32_t>(offset);
    Peripheral* p = page.slot[offset / 4];
    if (p != b.spi1_.get() && !(address >= GPIOA_BASE && address < GPIOF_BASE + 0x400u)) ++b.other_accesses_;
    if (!p) {
        b.no_peripheral(address, size, true);
        return;
    }
    if (offset % size != 0) {
        b.report(Category::Fidelity, "unaligned " + std::to_string(size) + "-byte write of " +
                                         p->name() + " at " + hex(address) +
                                         " (unpredictable on device memory)");
    }
    p->bus_write(address - p->base(), size, static_cast<uint32_t>(value));
}

void Board::no_peripheral(uint32_t address, unsigned size, bool write) {
    const MemoryRegion r = classify_address(address);
    const std::string access = std::string(write ? "write" : "read") + " of " + std::to_string(size) +
                               " byte" + (size == 1 ? "" : "s") + " at " + hex(address);
    switch (r.kind) {
        case MemoryRegion::Kind::Reserved:
            // The chip answers with a bus error; from here the core cannot be
            // redirected, so the fault is taken at the next block.
            raise_pending_fault(kExcBusFault, write ? SCB_CFSR_IMPRECISERR_Msk : SCB_CFSR_PRECISERR_Msk,
                                "bus fault: " + access + " (reserved address)", block_pc_, address,
                                !write);
            break;
        case MemoryRegion::Kind::PrivateReserved:
            report(Category::Nowhere, access + " in " + r.name + ": no register there (reads 0)");
            break;
        default:
            report(Category::Unmodelled, access + ": the board has no model of " + r.name);
            stop_run(StopInfo::Reason::BoardLimit, access + ": no model of " + r.name);
            break;
    }
}

}  // namespace kx::board
