// libFuzzer target: a firmware image as `vboard run IMAGE` loads it (ELF
// header, program headers, section headers, the symbol table and its
// strings), and the look-ups the board makes in it (the record's and the
// poll's symbols, the names of addresses in reports). Anything that is not
// an image the board can run must end in an ImageError naming the file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Engine/elf_image.h"

namespace {

[[noreturn]] void broken(const std::string& what) {
    std::fprintf(stderr, "elf_image_fuzzer: %s\n", what.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> bytes(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size);
    try {
        const kx::board::ElfImage image = kx::board::ElfImage::parse(std::move(bytes), "image.elf");
        if (image.segments().empty()) broken("an image without a loadable segment was taken");
        (void)image.find("ICM20649_Module");
        (void)image.find("KX_ICM20649_Get_Data");
        (void)image.describe(image.entry());
        for (const kx::board::LoadSegment& s : image.segments()) {
            if (s.bytes.size() > size) broken("a segment larger than the file");
            (void)image.describe(s.paddr);
            (void)image.describe(s.vaddr + s.memsz);
        }
        for (size_t i = 0; i < image.symbols().size() && i < 256; ++i) {
            const kx::board::Symbol& sym = image.symbols()[i];
            (void)image.describe(sym.address + sym.size / 2);
        }
    } catch (const kx::board::ImageError& e) {
        const std::string what = e.what();
        if (what.rfind("image.elf: ", 0) != 0 && what.rfind("libelf: ", 0) != 0) broken("an error that does not name the file: " + what);
    }
    return 0;
}
