/*
 * Sorts each SPI frame by its first byte and the register bank selected at that moment, and turns
 * a FIFO burst followed by a FIFO reset into one batch summary for the sink. The burst fills the
 * pending summary, and the reset adds the number, the time and the means from the firmware's
 * record. Frames must come in bus order, because a register address means nothing without the last
 * bank select. Replayed polls can be counted in bulk, and progress can be saved only between
 * batches, since a pending burst is no part of it.
 */
#include "Run/batch_watch.h"

#include "Korvex_ICM20649.h"
#include "board.h"
#include "Run/firmware_record.h"
#include "icm20649_registers.h"
#include "record_batch.h"

namespace kx::board {
namespace {

// The sensor's side of the frames the watcher recognises: the register
// addresses come from the sensor model's map.
namespace reg = kx::sim::icm20649::reg;
constexpr uint8_t kRegBankSel = reg::REG_BANK_SEL;
constexpr uint8_t kFifoRw = reg::FIFO_R_W;
constexpr uint8_t kFifoRst = reg::FIFO_RST;
constexpr uint8_t kIntStatus1 = reg::INT_STATUS_1;
constexpr uint8_t kReadBit = 0x80;  // first frame byte: bit 7 set for a read
constexpr uint32_t kWholePackets = 292;
constexpr size_t kFifoBytes = kx::sim::icm20649::kFifoSize;

}  // namespace

BatchWatcher::BatchWatcher(const Board& board, Sink sink) : board_(board), sink_(std::move(sink)) {}

std::optional<BatchWatcher::Progress> BatchWatcher::progress() const {
    if (burst_seen_) return std::nullopt;
    return Progress{batches_, samples_, polls_, bank_};
}

void BatchWatcher::resume(const Progress& p) {
    batches_ = p.batches;
    samples_ = p.samples;
    polls_ = p.polls;
    bank_ = p.bank;
    burst_seen_ = false;
}

// Callers read mosi[1] only for kinds returned after the size test. The bank select comes before
// the bank test because it must be seen from every bank. A status read in bank 0 starts with 0x80
// | 0x1A = 0x9A.
BatchWatcher::Kind BatchWatcher::kind_of(const SpiFrame& f, uint8_t bank) {
    if (f.mosi.size() < 2) return Kind::Other;
    const uint8_t head = f.mosi[0];
    if (head == kRegBankSel) return Kind::BankSelect;
    if (bank != 0) return Kind::Other;
    if (head == (kReadBit | kIntStatus1)) return Kind::Poll;
    if (head == (kReadBit | kFifoRw) && f.mosi.size() == kFifoBytes + 1) return Kind::Burst;
    // Only a write that sets one of the low five bits counts, so the later write that clears them
    // does not close a second batch.
    if (head == kFifoRst && (f.mosi[1] & 0x1Fu) != 0) return Kind::Reset;
    return Kind::Other;
}

// Works on a copy of the bank, so returning false leaves the watcher untouched. Two polls in a
// pass that comes 1000 times add 2000.
bool BatchWatcher::repeated(std::span<const SpiFrame* const> frames, uint64_t times) {
    uint8_t bank = bank_;
    uint64_t polls = 0;
    for (const SpiFrame* f : frames) {
        switch (kind_of(*f, bank)) {
            case Kind::BankSelect: bank = static_cast<uint8_t>((f->mosi[1] >> 4) & 3u); break;
            case Kind::Poll: ++polls; break;
            case Kind::Other: break;
            case Kind::Burst:
            case Kind::Reset: return false;
        }
    }
    if (bank != bank_) return false;  // each pass would start elsewhere
    polls_ += polls * times;
    return true;
}

void BatchWatcher::frame(const SpiFrame& f) {
    switch (kind_of(f, bank_)) {
        case Kind::Other: return;
        case Kind::BankSelect: bank_ = static_cast<uint8_t>((f.mosi[1] >> 4) & 3u); return;
        case Kind::Poll: ++polls_; return;
        case Kind::Burst:
            burst_seen_ = true;
            pending_ = BatchSummary{};
            pending_.burst_start_ns = f.start_ns;
            pending_.burst_end_ns = f.end_ns;
            // The first MISO byte is clocked in while the address goes out, so it is not FIFO
            // data.
            pending_.burst_miso.assign(f.miso.begin() + 1, f.miso.end());
            return;
        case Kind::Reset: break;
    }
    // A reset with no burst before it completes nothing.
    if (!burst_seen_) return;
    burst_seen_ = false;
    BatchSummary b = std::move(pending_);
    b.number = ++batches_;
    b.t_ns = f.end_ns;
    b.samples = kWholePackets;
    // An image without the record's symbol still moved the batch over the
    // bus: it counts, without values.
    if (auto rec = read_record(board_)) {
        static const std::vector<uint64_t> kNoTimes(KX_ICM20649_FIFO_SAMPLES, 0);
        const BatchStats st = batch_stats(batch_samples(rec->bytes, b.number, kNoTimes));
        for (int a = 0; a < 3; ++a) {
            b.accel_g[a] = st.mean[a];
            b.gyro_dps[a] = st.mean[3 + a];
        }
        b.temp_c = st.mean[6];
        b.record = std::move(*rec);
    } else {
        b.has_record = false;
    }
    // The counts are final and burst_seen_ is clear before the sink runs, so progress() called
    // from it already includes this batch.
    samples_ += b.samples;
    if (sink_) sink_(b);
}

}  // namespace kx::board
