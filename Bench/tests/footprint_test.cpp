// The footprint's two sources agree: the map file's pieces, charged to their
// modules, add up to what the ELF's sections say; and the parser reads both
// layouts ld uses for an input section.
#include <gtest/gtest.h>

#include <numeric>

#include "footprint.h"

namespace kx::bench {
namespace {

TEST(Footprint, MapPiecesAddUpToTheImageAndHoldTheReservations) {
    const std::string elf = KX_FIRMWARE_ELF;
    const std::string map = elf.substr(0, elf.rfind('.')) + ".map";
    const Footprint f = measure_footprint(elf, map, KX_SOURCE_DIR);
    EXPECT_EQ(f.map_flash_bytes, f.flash_bytes);
    EXPECT_EQ(f.map_ram_bytes, f.ram_bytes);
    ASSERT_EQ(f.reservations.size(), 3u);
    uint64_t reserved = 0;
    for (const auto& [name, size] : f.reservations) reserved += size;
    EXPECT_EQ(f.ram_outside_reservations_bytes + reserved, f.ram_bytes);
    // Stack and heap are the startup module's, the record the application's.
    EXPECT_GE(f.modules.at(Module::Startup).ram, f.reservations.at("Stack_Mem") + f.reservations.at("Heap_Mem"));
    EXPECT_GE(f.modules.at(Module::Board).ram, f.reservations.at("ICM20649_Module"));
    EXPECT_GT(f.modules.at(Module::Driver).flash, 0u);
    EXPECT_EQ(f.modules.at(Module::Driver).ram, 0u);
}

TEST(Footprint, ParsesBothPlacementsFillAndSkipsSymbols) {
    const std::string text =
        "Discarded input sections\n"
        " .text.unused   0x00000000       0x10 main.o\n"
        "\n"
        "Linker script and memory map\n"
        "\n"
        ".text           0x08000188      0x100\n"
        " *(.text .text.*)\n"
        " .text.a_rather_long_section_name\n"
        "                0x08000188       0x54 korvex_icm20649.o\n"
        "                0x08000188                KX_ICM20649_Bank_Selection\n"
        " *fill*         0x080001dc        0x2 \n"
        " .text          0x080001de       0x20 /usr/lib/libc_nano.a(lib_a-memcpy.o)\n"
        ".bss            0x20000000       0x40\n"
        " COMMON         0x20000000       0x40 main.o\n";
    const auto pieces = parse_map_file(text);
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_EQ(pieces[0].input_section, ".text.a_rather_long_section_name");
    EXPECT_EQ(pieces[0].size, 0x54u);
    EXPECT_EQ(pieces[0].file, "korvex_icm20649.o");
    EXPECT_EQ(pieces[1].input_section, "*fill*");
    EXPECT_EQ(pieces[1].size, 2u);
    EXPECT_EQ(classify(pieces[2].file, KX_SOURCE_DIR), Module::CLibrary);
    EXPECT_EQ(pieces[3].output_section, ".bss");
    EXPECT_EQ(classify(pieces[3].file, KX_SOURCE_DIR), Module::Board);
}

}  // namespace
}  // namespace kx::bench
