// Shared pieces of the board tests: running an image with a mode chosen by
// the test, reading its results by symbol, and recording what the board
// emits.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Run/batch_watch.h"
#include "board.h"
#include "Engine/elf_image.h"
#include "icm20649_model.h"
#include "spi_device.h"
#include "spi_frame_builder.h"

namespace kx::board::test {

std::string test_image(const std::string& name);

struct ExceptionEvent {
    int exc = 0;
    uint64_t t_ns = 0;
    uint64_t cycle = 0;
    bool entry = true;
    bool tail_chained = false;
};

class Recorder : public BoardListener {
public:
    void on_chip_select(const ChipSelectEdge& e) override { cs.push_back(e); }
    void on_spi_byte(const SpiByte& b, const BusTiming& t) override {
        bytes.push_back(b);
        timing.push_back(t);
    }
    void on_pin(const PinEvent& e) override { pins.push_back(e); }
    void on_exception_entry(int exc, uint64_t t_ns, uint64_t cycle, bool tail) override {
        exceptions.push_back({exc, t_ns, cycle, true, tail});
    }
    void on_exception_return(int exc, uint64_t t_ns) override {
        exceptions.push_back({exc, t_ns, 0, false, false});
    }
    std::vector<uint64_t> entry_cycles(int exc) const;

    std::vector<ChipSelectEdge> cs;
    std::vector<SpiByte> bytes;
    std::vector<BusTiming> timing;
    std::vector<PinEvent> pins;
    std::vector<ExceptionEvent> exceptions;
};

// Answers every byte with its complement and keeps what it saw.
class EchoDevice : public kx::sim::SpiDevice {
public:
    void advance_to(uint64_t) override {}
    void chip_select(bool selected, uint64_t) override { selected_ = selected; }
    uint8_t exchange(uint8_t mosi, const kx::sim::SpiBusConfig&, uint64_t) override {
        if (selected_) seen.push_back(mosi);
        return static_cast<uint8_t>(~mosi);
    }
    uint64_t next_event_ns() const override { return kx::sim::kNoEvent; }
    std::vector<uint8_t> seen;

private:
    bool selected_ = false;
};

// One of the board's test images on a fresh board, in a mode the image reads
// from g_mode.
class ImageRun {
public:
    ImageRun(const std::string& name, uint32_t mode, BoardOptions options = {},
             kx::sim::SpiDevice* device = nullptr);
    const StopInfo& run(uint64_t until_ns = 100'000'000);
    uint32_t result(unsigned i) const;
    uint32_t word(const std::string& symbol, unsigned index = 0) const;
    bool done() const { return word("g_done") == 1; }
    Board& board() { return *board_; }
    const ElfImage& image() const { return image_; }
    Recorder rec;

private:
    ElfImage image_;
    std::unique_ptr<Board> board_;
};

// The firmware image under test (KX_FIRMWARE_ELF), on a board with the
// sensor model, keeping every frame and batch.
struct FirmwareSetup {
    std::string image{};  // empty: the firmware image under test
    BoardOptions board{};
    std::string scenario = "still";
    std::optional<uint64_t> noise_seed{};
    kx::sim::Icm20649Params sensor{};  // powered up with the board: cold start
    kx::sim::Icm20649Faults sensor_faults{};
};

// A run whose samples all differ: rotating, with sensor noise.
inline FirmwareSetup rotating_with_noise() {
    FirmwareSetup s;
    s.scenario = "rotate-x";
    s.noise_seed = 7;
    return s;
}

class FirmwareRun {
public:
    explicit FirmwareRun(FirmwareSetup setup = {});
    ~FirmwareRun();
    const StopInfo& run_until(uint64_t t_ns);
    // Runs until the n-th batch is complete (or the time limit).
    const StopInfo& run_until_batches(size_t n, uint64_t limit_ns);
    Board& board() { return *board_; }
    kx::sim::Icm20649& sensor() { return *sensor_; }
    const ElfImage& image() const { return image_; }
    const std::vector<SpiFrame>& frames() const { return frames_; }
    const std::vector<BatchSummary>& batches() const { return batches_; }
    uint32_t symbol_address(const std::string& name) const;
    Recorder rec;

private:
    ElfImage image_;
    std::unique_ptr<kx::sim::Icm20649> sensor_;
    std::unique_ptr<Board> board_;
    std::vector<SpiFrame> frames_;
    std::vector<BatchSummary> batches_;
    std::unique_ptr<BatchWatcher> watcher_;
    std::unique_ptr<SpiFrameBuilder> builder_;
    class Feed;
    std::unique_ptr<Feed> feed_;
};

// The firmware image path; fails the calling test when it is missing.
std::string firmware_image();
// The test-only image built from the same sources whose loop reads the data
// registers instead of the FIFO.
std::string register_path_image();

}  // namespace kx::board::test
