#include "board_test_support.h"

#include <stdexcept>

namespace kx::board::test {

std::string test_image(const std::string& name) {
    return std::string(KX_TEST_IMAGE_DIR) + "/" + name + ".elf";
}

std::vector<uint64_t> Recorder::entry_cycles(int exc) const {
    std::vector<uint64_t> out;
    for (const ExceptionEvent& e : exceptions) {
        if (e.entry && e.exc == exc) out.push_back(e.cycle);
    }
    return out;
}

ImageRun::ImageRun(const std::string& name, uint32_t mode, BoardOptions options,
                   kx::sim::SpiDevice* device)
    : image_(ElfImage::load(test_image(name))) {
    board_ = std::make_unique<Board>(image_, options);
    board_->add_listener(&rec);
    if (device) board_->attach_sensor(device);
    // g_mode is initialised data: its copy in flash is what the runtime loads.
    const auto sym = image_.find("g_mode");
    if (!sym) throw std::runtime_error(name + ": no g_mode");
    uint32_t lma = 0;
    for (const LoadSegment& s : image_.segments()) {
        if (sym->address >= s.vaddr && sym->address < s.vaddr + s.memsz && s.paddr != s.vaddr) {
            lma = s.paddr + (sym->address - s.vaddr);
        }
    }
    if (!lma || !board_->write_memory(lma, &mode, sizeof mode)) {
        throw std::runtime_error(name + ": cannot set g_mode");
    }
}

const StopInfo& ImageRun::run(uint64_t until_ns) { return board_->run_until_ns(until_ns); }

uint32_t ImageRun::result(unsigned i) const { return word("g_result", i); }

uint32_t ImageRun::word(const std::string& symbol, unsigned index) const {
    const auto sym = image_.find(symbol);
    if (!sym) throw std::runtime_error("no symbol " + symbol);
    return board_->read_u32(sym->address + 4 * index);
}

}  // namespace kx::board::test
