/*
 * Loads an ELF image onto a simulated board and lets a test run it to a time or batch limit, then
 * read results back by symbol. Bus events reach a recorder and, for firmware runs, also pass
 * through a feed into a frame builder, whose frames are stored and then handed to a batch watcher.
 * Setup problems such as a missing image or symbol throw std::runtime_error.
 */
#include "board_test_support.h"

#include <filesystem>
#include <stdexcept>

#include "scenario.h"

namespace kx::board::test {

std::string test_image(const std::string& name) {
    return std::string(KX_TEST_IMAGE_DIR) + "/" + name + ".elf";
}

std::vector<uint64_t> Recorder::entry_cycles(int exc) const {
    std::vector<uint64_t> out;
    for (const ExceptionEvent& e : exceptions) {
        // Returns are recorded with cycle 0, so the entry check keeps those placeholders out of
        // the result.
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
        // Only a segment whose load and run addresses differ has a separate initialiser copy. With
        // vaddr 0x20000000, paddr 0x08004000 and the symbol at 0x20000010, lma becomes 0x08004010.
        if (sym->address >= s.vaddr && sym->address < s.vaddr + s.memsz && s.paddr != s.vaddr) {
            lma = s.paddr + (sym->address - s.vaddr);
        }
    }
    // Zero doubles as the mark for no matching segment, so that case throws just as a refused
    // write does.
    if (!lma || !board_->write_memory(lma, &mode, sizeof mode)) {
        throw std::runtime_error(name + ": cannot set g_mode");
    }
}

const StopInfo& ImageRun::run(uint64_t until_ns) { return board_->run_until_ns(until_ns); }

uint32_t ImageRun::result(unsigned i) const { return word("g_result", i); }

uint32_t ImageRun::word(const std::string& symbol, unsigned index) const {
    const auto sym = image_.find(symbol);
    if (!sym) throw std::runtime_error("no symbol " + symbol);
    // The index counts 32-bit words: index 3 reads 12 bytes past the symbol.
    return board_->read_u32(sym->address + 4 * index);
}

std::string firmware_image() {
    const std::string path = KX_FIRMWARE_ELF;
    if (!std::filesystem::exists(path)) {
        throw std::runtime_error("firmware image " + path +
                                 " is missing: build the target first (make target)");
    }
    return path;
}

std::string register_path_image() {
    const std::string path = KX_REGISTER_PATH_ELF;
    if (!std::filesystem::exists(path)) {
        throw std::runtime_error("register-path image " + path + " is missing: build the target first (make target)");
    }
    return path;
}

class FirmwareRun::Feed : public BoardListener {
public:
    explicit Feed(FirmwareRun& r) : r_(r) {}
    void on_chip_select(const ChipSelectEdge& e) override { r_.builder_->chip_select(e); }
    void on_spi_byte(const SpiByte& b, const BusTiming&) override { r_.builder_->byte(b); }

private:
    FirmwareRun& r_;
};

FirmwareRun::FirmwareRun(FirmwareSetup setup)
    : image_(ElfImage::load(setup.image.empty() ? firmware_image() : setup.image)) {
    std::shared_ptr<const kx::sim::Scenario> scenario =
        kx::sim::make_scenario(setup.scenario, setup.noise_seed);
    sensor_ = std::make_unique<kx::sim::Icm20649>(setup.sensor, scenario, setup.sensor_faults);
    board_ = std::make_unique<Board>(image_, setup.board);
    board_->attach_sensor(sensor_.get());
    watcher_ = std::make_unique<BatchWatcher>(*board_, [this](const BatchSummary& b) {
        batches_.push_back(b);
    });
    // The frame is stored before the watcher sees it, so frames_ already holds it if a batch
    // completes during that call.
    builder_ = std::make_unique<SpiFrameBuilder>([this](const SpiFrame& f) {
        frames_.push_back(f);
        watcher_->frame(f);
    });
    feed_ = std::make_unique<Feed>(*this);
    board_->add_listener(feed_.get());
    board_->add_listener(&rec);
}

// Defined here because unique_ptr needs the complete Feed type to delete it, and the header only
// declares it.
FirmwareRun::~FirmwareRun() = default;

const StopInfo& FirmwareRun::run_until(uint64_t t_ns) { return board_->run_until_ns(t_ns); }

const StopInfo& FirmwareRun::run_until_batches(size_t n, uint64_t limit_ns) {
    const uint64_t step = 20'000'000;
    // The batch count is checked only between slices of at most 20 ms, so more than n batches may
    // be present on return. Reaching the limit or a stopped board also ends the loop, so callers
    // must check batches() themselves.
    while (batches_.size() < n && board_->now_ns() < limit_ns && !board_->stopped()) {
        board_->run_until_ns(std::min(limit_ns, board_->now_ns() + step));
    }
    return board_->stop_info();
}

uint32_t FirmwareRun::symbol_address(const std::string& name) const {
    const auto s = image_.find(name);
    if (!s) throw std::runtime_error("the image has no symbol " + name);
    return s->address;
}

}  // namespace kx::board::test
