/*
 * Turns a linked 32-bit little-endian ARM ELF file into loadable segments and a sorted symbol
 * table, then answers name and address queries from that table. Loading reads the whole file into
 * memory and hands it to the parser, which throws ImageError when the header or a program header
 * is unusable; symbol sections or entries it cannot read are skipped, so a stripped image still
 * loads. The address lookup depends on the sort at the end of parsing, and the text form of an
 * address is built on that lookup.
 */
#include "Engine/elf_image.h"

#include <gelf.h>
#include <libelf.h>

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

namespace kx::board {
namespace {

// Lets the unique_ptr in parse() release the libelf handle on every way out, the throws included.
struct ElfCloser {
    void operator()(Elf* e) const { elf_end(e); }
};

// C++ names as a reader knows them: demangled, without the parameter list.
std::string readable(const char* name) {
    // A name that does not demangle comes back as it is. The demangled buffer is malloc'd, so it
    // is copied and then freed here.
    int status = 0;
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || !d) return name;
    std::string s = d;
    std::free(d);
    const size_t paren = s.find('(');
    // "foo::bar(int)" becomes "foo::bar", so overloads end up sharing one name. Operators stay
    // whole, since operator() has a parenthesis in the name itself.
    if (paren != std::string::npos && s.find("operator") == std::string::npos) s.resize(paren);
    return s;
}

std::string hex32(uint32_t v) {
    char buf[16];
    (void)std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

}  // namespace

ElfImage ElfImage::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw ImageError(path + ": cannot open the image");
    }
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        throw ImageError(path + ": cannot read the image");
    }
    return parse(std::move(bytes), path);
}

// libelf refuses to work until elf_version() has been called. The handle reads straight from the
// bytes buffer, which as a by-value parameter outlives it; what the image keeps is copied out.
ElfImage ElfImage::parse(std::vector<char> bytes, const std::string& path) {
    if (elf_version(EV_CURRENT) == EV_NONE) {
        throw ImageError("libelf: " + std::string(elf_errmsg(-1)));
    }
    std::unique_ptr<Elf, ElfCloser> elf(elf_memory(bytes.data(), bytes.size()));
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF) {
        throw ImageError(path + ": not an ELF file");
    }
    GElf_Ehdr eh;
    if (!gelf_getehdr(elf.get(), &eh)) {
        throw ImageError(path + ": unreadable ELF header");
    }
    if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
        eh.e_machine != EM_ARM) {
        throw ImageError(path + ": not a 32-bit little-endian ARM image");
    }
    if (eh.e_type != ET_EXEC) {
        throw ImageError(path + ": not a linked executable (ELF type " +
                         std::to_string(eh.e_type) + ")");
    }

    ElfImage img;
    img.path_ = path;
    img.entry_ = static_cast<uint32_t>(eh.e_entry);

    size_t nph = 0;
    if (elf_getphdrnum(elf.get(), &nph) != 0) {
        throw ImageError(path + ": unreadable program headers");
    }
    // The raw file gives the segment contents without going through sections.
    size_t file_size = 0;
    const char* raw = elf_rawfile(elf.get(), &file_size);
    if (!raw) {
        throw ImageError(path + ": cannot read the file contents");
    }
    for (size_t i = 0; i < nph; ++i) {
        GElf_Phdr ph;
        if (!gelf_getphdr(elf.get(), static_cast<int>(i), &ph)) {
            throw ImageError(path + ": unreadable program header " + std::to_string(i));
        }
        // Segments with no size in memory are dropped, so an image with nothing else to load is
        // rejected below.
        if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
        if (ph.p_offset + ph.p_filesz > file_size) {
            throw ImageError(path + ": program header " + std::to_string(i) +
                             " runs past the end of the file");
        }
        LoadSegment seg;
        seg.paddr = static_cast<uint32_t>(ph.p_paddr);
        seg.vaddr = static_cast<uint32_t>(ph.p_vaddr);
        seg.memsz = static_cast<uint32_t>(ph.p_memsz);
        // Only the bytes in the file are copied: bytes can be shorter than memsz, as with
        // zero-initialised data, and the rest is left to whoever loads the segment.
        seg.bytes.assign(raw + ph.p_offset, raw + ph.p_offset + ph.p_filesz);
        seg.executable = (ph.p_flags & PF_X) != 0;
        seg.writable = (ph.p_flags & PF_W) != 0;
        img.segments_.push_back(std::move(seg));
    }
    if (img.segments_.empty()) {
        throw ImageError(path + ": no loadable segment");
    }

    for (Elf_Scn* scn = elf_nextscn(elf.get(), nullptr); scn; scn = elf_nextscn(elf.get(), scn)) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_SYMTAB) continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        if (!data || sh.sh_entsize == 0) continue;
        const size_t count = sh.sh_size / sh.sh_entsize;
        for (size_t k = 0; k < count; ++k) {
            GElf_Sym s;
            if (!gelf_getsym(data, static_cast<int>(k), &s)) continue;
            const int type = GELF_ST_TYPE(s.st_info);
            if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) continue;
            if (s.st_shndx == SHN_UNDEF) continue;
            const char* name = elf_strptr(elf.get(), sh.sh_link, s.st_name);
            if (!name || !*name || name[0] == '$' || name[0] == '.') continue;  // mapping symbols
            Symbol sym;
            sym.name = readable(name);
            sym.function = type == STT_FUNC;
            // Bit 0 of a function's value marks Thumb code and is not part of its address:
            // 0x08000101 is stored as 0x08000100. Other symbols keep their value.
            sym.address = static_cast<uint32_t>(s.st_value) & (sym.function ? ~1u : ~0u);
            sym.size = static_cast<uint32_t>(s.st_size);
            sym.weak = GELF_ST_BIND(s.st_info) == STB_WEAK;
            img.symbols_.push_back(std::move(sym));
        }
    }
    // symbol_at() needs this order: its binary search relies on the addresses, and at equal
    // addresses the preferred name comes first.
    std::sort(img.symbols_.begin(), img.symbols_.end(), [](const Symbol& a, const Symbol& b) {
        if (a.address != b.address) return a.address < b.address;
        if (a.function != b.function) return a.function;  // functions first
        if (a.weak != b.weak) return !a.weak;              // then strong names
        if (a.size != b.size) return a.size > b.size;
        return a.name < b.name;
    });
    return img;
}

// With duplicate names, the one at the lowest address wins.
std::optional<Symbol> ElfImage::find(const std::string& name) const {
    for (const Symbol& s : symbols_) {
        if (s.name == name) return s;
    }
    return std::nullopt;
}

const Symbol* ElfImage::symbol_at(uint32_t address) const {
    // Symbols sorted by address: walk back from the last one at or below it.
    auto it = std::upper_bound(symbols_.begin(), symbols_.end(), address,
                               [](uint32_t a, const Symbol& s) { return a < s.address; });
    // Fallback: the nearest symbol without a size, used only if no sized symbol further down
    // covers the address.
    const Symbol* label = nullptr;
    while (it != symbols_.begin()) {
        --it;
        if (it->size != 0 && address < it->address + it->size) {
            // A sized symbol covers it: take the first (preferred) of those at its address.
            while (it != symbols_.begin() && std::prev(it)->address == it->address &&
                   std::prev(it)->size != 0) {
                --it;
            }
            return &*it;
        }
        if (it->size == 0 && !label) {
            label = &*it;
        }
        // Bounds the walk to about 64 KiB; a symbol is tested for cover before its distance ends
        // the search.
        if (address - it->address > 0x10000u) break;
    }
    // A label has no known end, so it counts for 4 KiB: one at 0x08000100 names 0x080010FF but not
    // 0x08001100.
    if (label && address - label->address < 0x1000u) return label;
    return nullptr;
}

std::string ElfImage::describe(uint32_t address) const {
    const Symbol* s = symbol_at(address);
    if (!s) return hex32(address);
    // With main at 0x08000100, address 0x08000112 gives "main+0x12".
    const uint32_t off = address - s->address;
    if (off == 0) return s->name;
    char buf[24];
    (void)std::snprintf(buf, sizeof buf, "+0x%x", off);
    return s->name + buf;
}

}  // namespace kx::board
