// The footprint's figures are those of the image: the ELF's own section and
// symbol tables, as the toolchain's readelf prints them, give the flash, the
// RAM and the reservations; the map file's pieces, charged to their modules,
// add up to the same; and the parser reads both layouts ld uses for an input
// section.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "footprint.h"
#include "stm32f303xc.h"

namespace kx::bench {
namespace {

// Gives back what the command wrote to standard output, or an empty string when the pipe can't be
// opened. The exit status is not looked at, so callers notice a failed command only by what is
// absent from the text.
std::string command_output(const std::string& command) {
    // pclose is the deleter, so the pipe is closed on every way out; a null pipe is never passed
    // to it.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return {};
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, pipe.get())) > 0;) out.append(buf, n);
    return out;
}

struct ReadelfSection {
    std::string type;
    uint64_t address = 0, size = 0;
    std::string flags;
};

// "  [ 5] .bss   NOBITS   20000068 003068 0030cc 00  WA  0   0  4"
std::map<std::string, ReadelfSection> readelf_sections(const std::string& elf) {
    std::map<std::string, ReadelfSection> out;
    // The W option keeps each section on a single line, which the line-by-line parse below depends
    // on.
    std::istringstream in(command_output(std::string(KX_READELF) + " -SW '" + elf + "'"));
    for (std::string line; std::getline(in, line);) {
        const size_t close = line.find(']');
        if (line.find('[') == std::string::npos || close == std::string::npos) continue;
        // Parsing starts after the bracket because "[ 5]" splits into two words and "[10]" is one;
        // past it the fields line up for both.
        std::istringstream f(line.substr(close + 1));
        std::string name, type, addr, off, size, es, flags;
        if (!(f >> name >> type >> addr >> off >> size >> es >> flags)) continue;
        // The table's own heading also has brackets, "[Nr] Name Type", and gets this far with Name
        // as its section name.
        if (name == "Name" || type == "NULL") continue;
        // With an empty flags column the next word moves up: a row ending "10  17  5  4" gives
        // flags "17", which holds no flag letter and is cleared.
        if (flags.find_first_not_of("WAXMSILOGTCxoEDyp") != std::string::npos) flags.clear();  // no flags: Lk read
        // Address and size are printed as hex without a prefix, so the base must be given: 003068
        // is 12392 bytes.
        out[name] = {type, std::stoull(addr, nullptr, 16), std::stoull(size, nullptr, 16), flags};
    }
    return out;
}

struct ReadelfSymbol {
    uint64_t address = 0, size = 0;
};

// "    42: 20000068 12404 OBJECT  GLOBAL DEFAULT    5 ICM20649_Module"
std::map<std::string, ReadelfSymbol> readelf_objects(const std::string& elf) {
    std::map<std::string, ReadelfSymbol> out;
    std::istringstream in(command_output(std::string(KX_READELF) + " -sW '" + elf + "'"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string num, value, size, type, bind, vis, ndx, name;
        // Headings, blank lines and nameless entries run out of words and are skipped, as are
        // functions and other symbols that are not objects.
        if (!(f >> num >> value >> size >> type >> bind >> vis >> ndx >> name) || type != "OBJECT") continue;
        // The value is bare hex, but the size column is decimal, as in 12404, or hex with a 0x
        // prefix; base 0 reads either.
        out[name] = {std::stoull(value, nullptr, 16), std::stoull(size, nullptr, 0)};
    }
    return out;
}

TEST(Footprint, FiguresAreThoseOfTheElfSectionAndSymbolTables) {
    const std::string elf = KX_FIRMWARE_ELF;
    // The map is looked for beside the image under the same name: app.elf gives app.map.
    const std::string map = elf.substr(0, elf.rfind('.')) + ".map";
    const Footprint f = measure_footprint(elf, map, KX_SOURCE_DIR);
    const auto sections = readelf_sections(elf);
    const auto objects = readelf_objects(elf);
    // Stops the test here if readelf gave nothing, before the at() calls below throw on an absent
    // section.
    ASSERT_TRUE(sections.count(".text") && sections.count(".bss") && sections.count(".heap") &&
                sections.count(".stack"))
        << "readelf gave no section table";
    uint64_t flash = 0, ram = 0;
    for (const auto& [name, s] : sections) {
        // Sections without the A flag, such as debug information, take no room on the target.
        if (s.flags.find('A') == std::string::npos) continue;
        // Flash and RAM are separate tests because .data counts in both: 0x100 bytes of it add 256
        // to flash for the initial values and 256 to RAM. A NOBITS section such as .bss has no
        // bytes in the image and adds to RAM alone.
        if (s.type != "NOBITS") flash += s.size;
        if ((s.address >= SRAM_BASE && s.address < SRAM_BASE + SRAM_SIZE) ||
            (s.address >= CCMSRAM_BASE && s.address < CCMSRAM_BASE + CCMSRAM_SIZE))
            ram += s.size;
    }
    EXPECT_EQ(f.flash_bytes, flash);
    EXPECT_EQ(f.ram_bytes, ram);
    // The heap and stack blocks are the whole of their sections; the record
    // is an object of .bss.
    EXPECT_EQ(f.reservations.at("Heap_Mem"), sections.at(".heap").size);
    EXPECT_EQ(f.reservations.at("Stack_Mem"), sections.at(".stack").size);
    ASSERT_TRUE(objects.count("ICM20649_Module"));
    const ReadelfSymbol record = objects.at("ICM20649_Module");
    const ReadelfSection& bss = sections.at(".bss");
    EXPECT_EQ(f.reservations.at("ICM20649_Module"), record.size);
    // The remainder below subtracts the record from .bss, which is right only if the record lies
    // wholly inside it. The two ends may be equal, as each is one past the last byte.
    EXPECT_GE(record.address, bss.address);
    EXPECT_LE(record.address + record.size, bss.address + bss.size);
    // What is left: .data and the rest of .bss.
    EXPECT_EQ(f.ram_outside_reservations_bytes, sections.at(".data").size + bss.size - record.size);
}

TEST(Footprint, MapPiecesAddUpToTheImageAndHoldTheReservations) {
    const std::string elf = KX_FIRMWARE_ELF;
    const std::string map = elf.substr(0, elf.rfind('.')) + ".map";
    const Footprint f = measure_footprint(elf, map, KX_SOURCE_DIR);
    // The left side is summed from the map, the right side is the image's, so a piece left out or
    // charged twice shows as a difference.
    EXPECT_EQ(f.map_flash_bytes, f.flash_bytes);
    EXPECT_EQ(f.map_ram_bytes, f.ram_bytes);
    // Pins the set to the three names the tests look up. A fourth reservation would also change
    // the remainder worked out in the test above.
    ASSERT_EQ(f.reservations.size(), 3u);
    // Stack and heap are the startup module's, the record the application's.
    EXPECT_GE(f.modules.at(Module::Startup).ram, f.reservations.at("Stack_Mem") + f.reservations.at("Heap_Mem"));
    EXPECT_GE(f.modules.at(Module::Board).ram, f.reservations.at("ICM20649_Module"));
    EXPECT_GT(f.modules.at(Module::Driver).flash, 0u);
    // The driver has code but no static data; a single static variable in it would fail this.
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
    // Only four lines of the map are pieces. The discarded section, the output section headings,
    // the wildcard pattern and the symbol line, which has an address but no size, must yield none.
    ASSERT_EQ(pieces.size(), 4u);
    // A long name pushes address, size and file onto the next line, and the parser has to join the
    // two.
    EXPECT_EQ(pieces[0].input_section, ".text.a_rather_long_section_name");
    EXPECT_EQ(pieces[0].size, 0x54u);
    EXPECT_EQ(pieces[0].file, "korvex_icm20649.o");
    // Padding counts as a piece, or the sums would fall short: 0x08000188 plus 0x54 ends at
    // 0x080001dc, and 2 bytes of fill reach the next piece at 0x080001de.
    EXPECT_EQ(pieces[1].input_section, "*fill*");
    EXPECT_EQ(pieces[1].size, 2u);
    EXPECT_EQ(classify(pieces[2].file, KX_SOURCE_DIR), Module::CLibrary);
    // The input name here is COMMON, so .bss can only come from the heading above it.
    EXPECT_EQ(pieces[3].output_section, ".bss");
    EXPECT_EQ(classify(pieces[3].file, KX_SOURCE_DIR), Module::Board);
}

}  // namespace
}  // namespace kx::bench
