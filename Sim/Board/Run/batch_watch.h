// Finds the firmware's FIFO batches by watching its SPI frames: a burst read
// of FIFO_R_W (bank 0, 0x72) followed by the write that asserts FIFO_RST
// (bank 0, 0x68) completes a batch. By then the firmware has converted the
// burst into its record, which is read from emulated RAM at that moment.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "trace.h"

namespace kx::board {

class Board;

struct BatchSummary {
    uint32_t number = 0;          // from 1
    uint64_t t_ns = 0;            // the FIFO reset write that closed it
    uint64_t burst_start_ns = 0;
    uint64_t burst_end_ns = 0;
    uint32_t samples = 0;         // whole packets the firmware delivered
    std::array<double, 3> accel_g{};   // means over the whole packets
    std::array<double, 3> gyro_dps{};
    double temp_c = 0;
    std::vector<uint8_t> burst_miso;   // the FIFO bytes as they came over the wire
    RecordImage record;
    // False for an image without the module record's symbol: the batch
    // crossed the bus, but there are no values to read.
    bool has_record = true;
};

class BatchWatcher {
public:
    using Sink = std::function<void(const BatchSummary&)>;
    explicit BatchWatcher(const Board& board, Sink sink);

    // Every frame of the run, in order.
    void frame(const SpiFrame& f);
    // The frames of one call that come `times` times in a row (a replayed
    // poll's), when all they do is poll the status (a bank selected again,
    // the frames the watcher ignores): counted at once, true. False, and
    // nothing taken, for any other frames: they go to frame() one by one,
    // each with its own times.
    bool repeated(std::span<const SpiFrame* const> frames, uint64_t times);
    uint32_t batches() const { return batches_; }
    uint64_t samples_delivered() const { return samples_; }
    // Reads of INT_STATUS_1 (bank 0, 0x1A): the main loop asking for data.
    uint64_t status_polls() const { return polls_; }

    // Where the watcher stands between batches, for a run that continues
    // from a saved state: the counts, and the register bank last selected.
    struct Progress {
        uint32_t batches = 0;
        uint64_t samples = 0, polls = 0;
        uint8_t bank = 0;
    };
    // nullopt while a batch is being read out (its burst seen, its FIFO
    // reset not yet).
    std::optional<Progress> progress() const;
    void resume(const Progress& p);

private:
    enum class Kind { Other, BankSelect, Poll, Burst, Reset };
    // What the frame is to the watcher with `bank` selected.
    static Kind kind_of(const SpiFrame& f, uint8_t bank);

    const Board& board_;
    Sink sink_;
    uint8_t bank_ = 0;
    bool burst_seen_ = false;
    BatchSummary pending_;
    uint32_t batches_ = 0;
    uint64_t samples_ = 0;
    uint64_t polls_ = 0;
};

}  // namespace kx::board
