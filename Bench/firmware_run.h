// One run of the firmware image on the virtual board against the sensor model,
// watched closely enough to time and check every FIFO batch:
//
// - the sensor's bus, frame by frame (which register each frame reads or
//   writes, in which bank), with the virtual time and the instruction count at
//   each chip-select edge;
// - code probes at the entry of the FIFO poll, of the partition (and its
//   return) and of the FIFO reset, which give the instruction count between
//   those firmware events;
// - every sample the sensor produced, with the bytes it put into its FIFO;
// - after each batch's conversion, the record's seven arrays against the
//   float32 conversion of the bytes the sensor sent in that burst.
//
// Optionally the stack and heap reservations are painted before the first
// instruction, and their high-water marks read at the end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board.h"
#include "Engine/elf_image.h"
#include "icm20649_model.h"

struct ICM20649;  // the driver's module record (Korvex_ICM20649.h)

namespace kx::bench {

struct RunOptions {
    std::string scenario = "still";
    std::optional<uint64_t> noise_seed;
    kx::sim::Icm20649Faults faults;
    kx::sim::Icm20649Params sensor;
    kx::board::BoardOptions board;
    bool paint_memory = false;
    // Replay identical idle polls instead of running them (the board's
    // default for vboard). A probe spoils a replay, so the poll-entry probe is
    // left out then: polls are counted from their data-ready reads on the bus,
    // and batches carry no poll mark (no batch cost).
    bool fast_forward = false;
};

// A point in the run: virtual time and instructions executed until then.
struct Mark {
    uint64_t t_ns = 0;
    uint64_t instructions = 0;
    bool seen = false;
};

// One FIFO batch, from the poll that found the FIFO full to its reset.
struct BatchTrace {
    uint32_t number = 0;           // from 1
    Mark poll;                     // entry of the FIFO poll that found it full
    Mark overflow_read;            // end of the INT_STATUS_2 read that returned 1
    Mark count_read;               // end of the last FIFO count read after it
    Mark burst_start, burst_end;   // chip select of the FIFO_R_W burst
    uint64_t burst_first_byte_ns = 0;
    Mark conversion_start, conversion_end;
    Mark reset;                    // entry of the FIFO reset
    uint64_t fill_ns = 0;          // the sensor sample that filled the FIFO (0: not seen)
    // The record checked against the burst's bytes, once the conversion ended.
    bool checked = false;
    unsigned values_checked = 0;
    unsigned mismatches = 0;
    unsigned whole_packets = 0;    // packets 0..291 that match and were whole sensor samples
};

// A frame on the sensor's bus, decoded enough for the probes.
struct BusFrame {
    Mark start, end;
    uint8_t bank = 0;              // bank selected when the frame began
    std::vector<uint8_t> mosi, miso;
    bool read() const { return !mosi.empty() && (mosi[0] & 0x80u) != 0; }
    uint8_t address() const { return mosi.empty() ? 0 : static_cast<uint8_t>(mosi[0] & 0x7Fu); }
};

struct MemoryMarks {
    uint32_t stack_size = 0, stack_peak = 0;
    uint32_t heap_size = 0, heap_peak = 0;
};

class FirmwareRun : private kx::board::BoardListener {
public:
    FirmwareRun(const kx::board::ElfImage& image, const RunOptions& options);
    ~FirmwareRun() override;

    // Runs to virtual time t_ns or until the firmware stops.
    const kx::board::StopInfo& run_until_ns(uint64_t t_ns);

    kx::board::Board& board() { return *board_; }
    kx::sim::Icm20649& sensor() { return *sensor_; }

    const std::vector<BatchTrace>& batches() const { return batches_; }
    // Times the FIFO came out of reset (the write of 0 to FIFO_RST ended).
    const std::vector<uint64_t>& fifo_releases() const { return releases_; }
    // Every sample the sensor produced: its time and the FIFO bytes it took.
    struct Sample {
        uint64_t t_ns;
        uint8_t fifo_bytes;
    };
    const std::vector<Sample>& samples() const { return samples_; }

    // What the start-up showed on the bus.
    std::optional<uint8_t> who_am_i_on_bus() const { return who_am_i_; }
    std::optional<uint8_t> last_reset_bit_on_bus() const { return reset_bit_; }
    // The firmware's polling loop at work: entries of the FIFO poll (or, with
    // fast_forward, its data-ready reads).
    Mark first_poll() const { return first_poll_; }
    Mark last_poll() const { return last_poll_; }
    uint64_t polls() const { return polls_; }

    // The module record as it lies in the image's memory now.
    std::vector<uint8_t> record_bytes() const;
    // High-water marks of the painted reservations (run with paint_memory).
    MemoryMarks memory_marks() const;

    // The sample that filled the FIFO, per batch, from the samples log.
    void attribute_fill_times();

private:
    void on_chip_select(const kx::board::ChipSelectEdge& e) override;
    void on_spi_byte(const kx::board::SpiByte& b, const kx::board::BusTiming& t) override;
    void frame_done(BusFrame& f);
    Mark mark_now() const;
    void on_poll_entry();
    void on_conversion_entry();
    void on_conversion_return();
    void on_reset_entry();
    void check_batch(BatchTrace& b);
    BatchTrace& open_batch();

    const kx::board::ElfImage& image_;
    RunOptions options_;
    std::unique_ptr<kx::sim::Icm20649> sensor_;
    std::unique_ptr<kx::board::Board> board_;
    uint32_t record_address_ = 0;
    uint32_t stack_address_ = 0, stack_size_ = 0, heap_address_ = 0, heap_size_ = 0;

    uint8_t bank_ = 0;
    std::optional<BusFrame> frame_;
    std::vector<uint8_t> last_burst_;  // MISO data bytes of the latest FIFO_R_W burst
    std::vector<kx::sim::FifoRead> last_burst_reads_;
    uint64_t popped_before_ = 0;        // FIFO bytes popped before the open frame
    uint64_t burst_popped_before_ = 0;  // ... before the latest burst
    uint64_t first_byte_ns_ = 0;        // of the open frame
    std::optional<uint8_t> who_am_i_, reset_bit_;
    Mark first_poll_, last_poll_;
    uint64_t polls_ = 0;

    Mark poll_entry_;                 // of the poll under way
    std::optional<BatchTrace> open_;  // a batch between its overflow read and its reset
    uint32_t conversion_return_ = 0;
    std::vector<BatchTrace> batches_;
    std::vector<uint64_t> releases_;
    std::vector<Sample> samples_;
};

// The module record as it lies in the image's memory now (all zeros when the
// image has none); the driver header completes the type.
ICM20649 record_of(const FirmwareRun& run);

// The sensitivities the sensor is configured for, from its registers.
struct Sensitivity {
    float accel_counts_per_g = 0;
    float gyro_counts_per_dps = 0;
};
Sensitivity sensor_sensitivity(const kx::sim::Icm20649& sensor);

// The firmware's conversions of a FIFO batch, done here from the bytes alone.
float accel_g(int16_t raw, const Sensitivity& s);
float gyro_dps(int16_t raw, const Sensitivity& s);
float fifo_temp_c(int16_t raw);

}  // namespace kx::bench
