/*
 * Measures how much flash and RAM a linked image takes and splits both by module. The ELF file
 * gives the section totals and the sizes of the reserved data symbols; the linker map gives the
 * individual pieces, which are assigned to modules by the object or archive they came from.
 * measure_footprint joins the two by output section name, so the ELF and the map have to come from
 * the same link. Input that cannot be read or assigned throws FootprintError, so no partial result
 * is returned.
 */
#include "footprint.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "stm32f303xc.h"

namespace kx::bench {

namespace fs = std::filesystem;

namespace {

bool parse_hex(const std::string& token, uint64_t* out) {
    // Fewer than three characters cannot hold a digit after the prefix.
    if (token.size() < 3 || token[0] != '0' || (token[1] != 'x' && token[1] != 'X')) return false;
    try {
        size_t used = 0;
        *out = std::stoull(token, &used, 16);
        // Trailing characters are refused: "0x12g" is used only up to its fourth character. A
        // value too large for stoull throws and also ends as false.
        return used == token.size();
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<std::string> split(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> tokens;
    for (std::string t; in >> t;) tokens.push_back(t);
    return tokens;
}

// "0xADDR 0xSIZE file..." once the section name is known.
bool parse_placement(const std::vector<std::string>& t, size_t from, MapPiece* p) {
    if (t.size() < from + 2) return false;
    if (!parse_hex(t[from], &p->address) || !parse_hex(t[from + 1], &p->size)) return false;
    // Names with spaces were split into tokens and are joined again, so "linker stubs" reaches
    // classify as one name.
    p->file.clear();
    for (size_t i = from + 2; i < t.size(); ++i) {
        if (!p->file.empty()) p->file += ' ';
        p->file += t[i];
    }
    return true;
}

}  // namespace

// Walks the map line by line, remembering the current output section and, when a long name fills
// its line, the input section still waiting for its address.
std::vector<MapPiece> parse_map_file(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    bool in_map = false;
    std::string output;
    std::string pending_input;  // an input section whose placement is on the next line
    std::vector<MapPiece> pieces;
    while (std::getline(in, line)) {
        if (!in_map) {
            // Lines before this heading are ignored; GNU ld lists discarded sections there in a
            // similar layout, and they take no space in the image.
            in_map = line.rfind("Linker script and memory map", 0) == 0;
            continue;
        }
        if (line.empty()) continue;
        const auto t = split(line);
        if (t.empty()) continue;
        if (line[0] != ' ') {
            // An output section (".text  0x08000188  0x243c"), or a LOAD /
            // OUTPUT / group line.
            pending_input.clear();
            // A line at the left margin that is not a section clears the name, so the indented
            // lines after it are skipped.
            output = line[0] == '.' ? t[0] : std::string{};
            continue;
        }
        if (output.empty()) continue;
        if (!pending_input.empty()) {
            MapPiece p{output, pending_input, 0, 0, {}};
            pending_input.clear();
            // If the line is no placement, it falls through and is examined as an entry of its
            // own.
            if (parse_placement(t, 0, &p) && !p.file.empty()) {
                pieces.push_back(p);
                continue;
            }
        }
        const std::string& name = t[0];
        const bool fill = name == "*fill*";
        const bool input = fill || name[0] == '.' || name == "COMMON";
        // Address-and-name lines are symbols; "*(.text ...)" lines are the
        // script's patterns.
        if (!input || line.size() < 2 || line[1] == ' ') continue;
        MapPiece p{output, name, 0, 0, {}};
        if (t.size() == 1) {
            // The name stood alone, so the piece is added only when the next line supplies its
            // address, size and file.
            pending_input = name;
        } else if (parse_placement(t, 1, &p) && (fill || !p.file.empty())) {
            pieces.push_back(p);
        }
    }
    return pieces;
}

const char* module_name(Module m) {
    switch (m) {
        case Module::Driver: return "driver";
        case Module::Board: return "board";
        case Module::Startup: return "startup";
        case Module::Platform: return "platform";
        case Module::CLibrary: return "C library";
        case Module::Linker: return "linker (fill, stubs)";
    }
    return "?";
}

// Decides by the shape of the name: "main.o" is a plain object, while "libc.a(x.o)" is an archive
// member and counts as C library unless the archive is the board's own.
Module classify(const std::string& file, const std::string& source_dir) {
    if (file.empty() || file == "linker stubs") return Module::Linker;
    const auto open = file.find('(');
    const std::string archive = fs::path(file.substr(0, open)).filename().string();
    if (open == std::string::npos) {
        if (archive == "korvex_icm20649.o") return Module::Driver;
        if (archive == "main.o") return Module::Board;
        if (archive == "startup.o") return Module::Startup;
        return Module::Linker;
    }
    if (archive != "libkx_board_target.a") return Module::CLibrary;
    // "libkx_board_target.a(hal_spi.cpp.obj)" -> hal_spi.cpp
    std::string member = file.substr(open + 1);
    if (!member.empty() && member.back() == ')') member.pop_back();
    const std::string source = fs::path(member).stem().string();
    // The directory that holds the source decides the module. A member found in neither throws, so
    // its bytes are not silently charged to the wrong module.
    if (fs::exists(fs::path(source_dir) / "Core/Src" / source)) return Module::Board;
    if (fs::exists(fs::path(source_dir) / "Platform/Target" / source)) return Module::Platform;
    throw FootprintError("map file: no source for board library member " + member);
}

bool in_ram(uint64_t address) {
    // The ends are exclusive and computed in 64 bits, so they cannot wrap around at the top of the
    // 32-bit address space.
    return (address >= SRAM_BASE && address < uint64_t{SRAM_BASE} + SRAM_SIZE) ||
           (address >= CCMSRAM_BASE && address < uint64_t{CCMSRAM_BASE} + CCMSRAM_SIZE);
}

namespace {

struct ElfContents {
    std::vector<ElfSection> sections;
    std::map<std::string, uint64_t> symbol_sizes;
};

ElfContents read_elf(const std::string& path) {
    // libelf requires this version call before its other functions are used.
    if (elf_version(EV_CURRENT) == EV_NONE) throw FootprintError("libelf: out of date");
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) throw FootprintError(path + ": cannot open");
    Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
    ElfContents out;
    // The descriptor and the libelf handle have no owning object, so each way out of this block
    // has to release both, the handle first.
    try {
        if (elf == nullptr || elf_kind(elf) != ELF_K_ELF) throw FootprintError(path + ": not an ELF file");
        size_t shstrndx = 0;
        if (elf_getshdrstrndx(elf, &shstrndx) != 0) throw FootprintError(path + ": no section names");
        for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
            GElf_Shdr sh;
            if (gelf_getshdr(scn, &sh) == nullptr) continue;
            if (sh.sh_type == SHT_SYMTAB) {
                Elf_Data* data = elf_getdata(scn, nullptr);
                // A zero entry size yields no symbols instead of a division by zero.
                const size_t n = sh.sh_entsize ? sh.sh_size / sh.sh_entsize : 0;
                for (size_t i = 0; data != nullptr && i < n; ++i) {
                    GElf_Sym sym;
                    if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) continue;
                    if (GELF_ST_TYPE(sym.st_info) != STT_OBJECT) continue;
                    const char* name = elf_strptr(elf, sh.sh_link, sym.st_name);
                    // Only named data objects are kept; if a name occurs more than once, the last
                    // size stays.
                    if (name != nullptr && *name != '\0') out.symbol_sizes[name] = sym.st_size;
                }
            }
            // The symbol table is handled above this test because it is normally not allocated and
            // would be skipped here.
            if ((sh.sh_flags & SHF_ALLOC) == 0 || sh.sh_size == 0) continue;
            const char* name = elf_strptr(elf, shstrndx, sh.sh_name);
            out.sections.push_back(ElfSection{name ? name : "?", sh.sh_addr, sh.sh_size,
                                              sh.sh_type != SHT_NOBITS, (sh.sh_flags & SHF_WRITE) != 0});
        }
    } catch (...) {
        if (elf != nullptr) elf_end(elf);
        ::close(fd);
        throw;
    }
    elf_end(elf);
    ::close(fd);
    return out;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw FootprintError(path + ": cannot open");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

Footprint measure_footprint(const std::string& elf_path, const std::string& map_path,
                            const std::string& source_dir) {
    Footprint f;
    const ElfContents elf = read_elf(elf_path);
    f.sections = elf.sections;
    std::set<std::string> flash_sections, ram_sections;
    for (const ElfSection& s : f.sections) {
        // The two tests are independent: 100 bytes of .data count in flash, for the stored initial
        // values, and again in RAM, while 100 bytes of .bss count in RAM only.
        if (s.has_contents) {
            f.flash_bytes += s.size;
            flash_sections.insert(s.name);
        }
        if (in_ram(s.address)) {
            f.ram_bytes += s.size;
            ram_sections.insert(s.name);
        }
    }
    uint64_t reserved = 0;
    for (const char* name : kReservationSymbols) {
        const auto it = elf.symbol_sizes.find(name);
        if (it == elf.symbol_sizes.end()) throw FootprintError(elf_path + ": no data symbol " + name);
        f.reservations[name] = it->second;
        reserved += it->second;
    }
    // Both values are unsigned, so the reservations must lie in sections already counted as RAM.
    f.ram_outside_reservations_bytes = f.ram_bytes - reserved;

    const auto pieces = parse_map_file(read_file(map_path));
    if (pieces.empty()) throw FootprintError(map_path + ": no memory map");
    // Gives each module an entry, so one without any pieces shows up as zero.
    for (Module m : kModules) f.modules[m] = {};
    for (const MapPiece& p : pieces) {
        const bool flash = flash_sections.count(p.output_section) != 0;
        const bool ram = ram_sections.count(p.output_section) != 0;
        // Pieces of sections that take neither flash nor RAM, such as debug data, are dropped
        // before classify, which could otherwise throw over them.
        if (!flash && !ram) continue;
        ModuleCost& cost = f.modules[classify(p.file, source_dir)];
        if (flash) {
            cost.flash += p.size;
            // The map's totals are summed apart from the ELF's, which lets the two be compared.
            f.map_flash_bytes += p.size;
        }
        if (ram) {
            cost.ram += p.size;
            f.map_ram_bytes += p.size;
        }
    }
    return f;
}

}  // namespace kx::bench
