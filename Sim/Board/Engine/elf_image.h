// The firmware image as the board loads it: the bytes of its PT_LOAD program
// headers placed at their physical (load) addresses, the entry point, and the
// symbol table for naming addresses in reports.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kx::board {

class ImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct LoadSegment {
    uint32_t paddr = 0;
    uint32_t vaddr = 0;
    uint32_t memsz = 0;
    std::vector<uint8_t> bytes;  // file contents (p_filesz); the rest up to memsz is zero
    bool executable = false;
    bool writable = false;
};

struct Symbol {
    std::string name;
    uint32_t address = 0;  // Thumb bit cleared for functions
    uint32_t size = 0;
    bool function = false;
    bool weak = false;
};

class ElfImage {
public:
    // Throws ImageError with a message naming the file for anything that is
    // not a 32-bit little-endian ARM executable.
    static ElfImage load(const std::string& path);
    // The same for the file's bytes in memory; `path` names it in messages.
    static ElfImage parse(std::vector<char> bytes, const std::string& path);

    const std::string& path() const { return path_; }
    uint32_t entry() const { return entry_; }
    const std::vector<LoadSegment>& segments() const { return segments_; }
    const std::vector<Symbol>& symbols() const { return symbols_; }

    std::optional<Symbol> find(const std::string& name) const;
    // The symbol whose extent holds the address (of several at one place: a
    // function before an object, a strong name before a weak alias); failing
    // that, the nearest label of size zero a little before it.
    const Symbol* symbol_at(uint32_t address) const;
    // "name+0x1c" or "0x08000123" when nothing covers the address.
    std::string describe(uint32_t address) const;

private:
    std::string path_;
    uint32_t entry_ = 0;
    std::vector<LoadSegment> segments_;
    std::vector<Symbol> symbols_;  // sorted by address
};

}  // namespace kx::board
