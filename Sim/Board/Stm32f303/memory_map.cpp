/*
 * Names what the chip has at an address by testing ranges in turn: flash and its alias at 0, the
 * two RAMs, the table of unmodelled blocks, then the system control space. An address that matches
 * none is reserved. Blocks the board does model, such as the GPIO ports, have no entry and would
 * come out as reserved, so this is to be asked only once no model has claimed the address.
 */
#include "Stm32f303/memory_map.h"

#include <cstdio>

#include "stm32f303xc.h"

namespace kx::board {
namespace {

// A range of size bytes from base, with the name given to MemoryRegion.
struct Block {
    uint32_t base;
    uint32_t size;
    const char* name;
};

// Blocks of the STM32F303xC beyond those the board models. The bus bases,
// memories and SPI2/SPI3 are confirmed; the other peripheral addresses are
// the device's usual map, believed but not checked against a datasheet.
constexpr Block kBlocks[] = {
    {0x1FFFD800u, 0x2000u, "system memory (bootloader)"},
    {0x40000000u, 0x400u, "TIM2"},
    {0x40000400u, 0x400u, "TIM3"},
    {0x40000800u, 0x400u, "TIM4"},
    {0x40001000u, 0x400u, "TIM6"},
    {0x40001400u, 0x400u, "TIM7"},
    {0x40002800u, 0x400u, "RTC"},
    {0x40002C00u, 0x400u, "WWDG"},
    {0x40003000u, 0x400u, "IWDG"},
    {0x40003400u, 0x400u, "I2S2ext"},
    {SPI2_BASE, 0x400u, "SPI2"},
    {SPI3_BASE, 0x400u, "SPI3"},
    {0x40004000u, 0x400u, "I2S3ext"},
    {0x40004400u, 0x400u, "USART2"},
    {0x40004800u, 0x400u, "USART3"},
    {0x40004C00u, 0x400u, "UART4"},
    {0x40005000u, 0x400u, "UART5"},
    {0x40005400u, 0x400u, "I2C1"},
    {0x40005800u, 0x400u, "I2C2"},
    {0x40005C00u, 0x400u, "USB"},
    {0x40006000u, 0x400u, "USB/CAN SRAM"},
    {0x40006400u, 0x400u, "bxCAN"},
    {0x40007000u, 0x400u, "PWR"},
    {0x40007400u, 0x400u, "DAC1"},
    {0x40010000u, 0x400u, "SYSCFG/COMP/OPAMP"},
    {0x40010400u, 0x400u, "EXTI"},
    {0x40012C00u, 0x400u, "TIM1"},
    {0x40013400u, 0x400u, "TIM8"},
    {0x40013800u, 0x400u, "USART1"},
    {0x40014000u, 0x400u, "TIM15"},
    {0x40014400u, 0x400u, "TIM16"},
    {0x40014800u, 0x400u, "TIM17"},
    {0x40020000u, 0x400u, "DMA1"},
    {0x40020400u, 0x400u, "DMA2"},
    {0x40023000u, 0x400u, "CRC"},
    {0x40024000u, 0x400u, "TSC"},
    {0x50000000u, 0x400u, "ADC1/ADC2"},
    {0x50000400u, 0x400u, "ADC3/ADC4"},
    {0xE0000000u, 0x1000u, "ITM"},
    {0xE0001000u, 0x1000u, "DWT"},
    {0xE0002000u, 0x1000u, "FPB"},
    {0xE0040000u, 0x1000u, "TPIU"},
    {0xE0041000u, 0x1000u, "ETM"},
    {0xE00FF000u, 0x1000u, "ROM table"},
};

// Compares the offset rather than base + size, which could wrap at the top of the 32-bit space.
// The end is exclusive: 0x40000400 is offset 0x400 from TIM2 and so belongs to TIM3.
bool within(uint32_t a, uint32_t base, uint32_t size) { return a >= base && a - base < size; }

}  // namespace

MemoryRegion classify_address(uint32_t address) {
    if (within(address, FLASH_BASE, FLASH_SIZE) || within(address, 0, FLASH_SIZE)) {
        return {MemoryRegion::Kind::Flash, "flash"};
    }
    if (within(address, SRAM_BASE, SRAM_SIZE) || within(address, CCMSRAM_BASE, CCMSRAM_SIZE)) {
        return {MemoryRegion::Kind::Ram, "RAM"};
    }
    // The first match wins, so a new entry must not overlap an earlier one. Gaps fall through:
    // 0x40001800, just past TIM7, matches nothing and ends as reserved.
    for (const Block& b : kBlocks) {
        if (within(address, b.base, b.size)) return {MemoryRegion::Kind::Block, b.name};
    }
    // Kept apart from the table because it has a kind of its own: the space exists, but nothing
    // answers at this offset.
    if (within(address, SCS_BASE, 0x1000u)) {
        return {MemoryRegion::Kind::PrivateReserved, "the system control space"};
    }
    return {MemoryRegion::Kind::Reserved, "reserved"};
}

}  // namespace kx::board
