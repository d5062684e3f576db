// What the firmware image costs in flash and RAM, read from the linked ELF
// (section headers and symbols) and split by module from the linker's map file.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace kx::bench {

class FootprintError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One input section as the map file places it.
struct MapPiece {
    std::string output_section;  // ".text"
    std::string input_section;   // ".text.main", "*fill*"
    uint64_t address = 0;
    uint64_t size = 0;
    std::string file;            // "main.o", "libc_nano.a(lib_a-memcpy.o)"; empty for fill
};

// The allocated input sections of a GNU ld map file (its "Linker script and
// memory map" part), in the order the map lists them.
std::vector<MapPiece> parse_map_file(const std::string& text);

// Where a piece of the image comes from.
enum class Module : uint8_t { Driver, Board, Startup, Platform, CLibrary, Linker };
const char* module_name(Module m);
inline constexpr Module kModules[] = {Module::Driver,   Module::Board,    Module::Startup,
                                      Module::Platform, Module::CLibrary, Module::Linker};

// The module of a map file's "file" column. Members of the board library are
// told apart by where their source lives under source_dir (Core/Src is the
// board, Platform/Target the platform layer).
Module classify(const std::string& file, const std::string& source_dir);

struct ModuleCost {
    uint64_t flash = 0;
    uint64_t ram = 0;
};

struct ElfSection {
    std::string name;
    uint64_t address = 0;
    uint64_t size = 0;
    bool has_contents = false;  // not NOBITS: its bytes are in the image
    bool writable = false;
};

struct Footprint {
    // Flash: every allocated section whose bytes the image carries (vector
    // table, code, read-only data, the load image of .data).
    uint64_t flash_bytes = 0;
    // RAM: every allocated section placed in RAM (.data, .bss, heap, stack).
    uint64_t ram_bytes = 0;
    // The fixed reservations and what is left outside them.
    std::map<std::string, uint64_t> reservations;  // symbol -> size
    uint64_t ram_outside_reservations_bytes = 0;
    std::vector<ElfSection> sections;              // allocated ones
    std::map<Module, ModuleCost> modules;          // from the map file
    uint64_t map_flash_bytes = 0;                  // the same totals, summed from the map
    uint64_t map_ram_bytes = 0;
};

inline constexpr const char* kReservationSymbols[] = {"ICM20649_Module", "Heap_Mem", "Stack_Mem"};

// RAM regions of the STM32F303xC: SRAM and CCM SRAM.
bool in_ram(uint64_t address);

Footprint measure_footprint(const std::string& elf_path, const std::string& map_path,
                            const std::string& source_dir);

}  // namespace kx::bench
