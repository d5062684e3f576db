#include "Run/batch_watch.h"

#include "board.h"
#include "Run/firmware_record.h"
#include "icm20649_registers.h"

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

void BatchWatcher::frame(const SpiFrame& f) {
    if (f.mosi.size() < 2) return;
    const uint8_t head = f.mosi[0];
    if (head == kRegBankSel) {
        bank_ = static_cast<uint8_t>((f.mosi[1] >> 4) & 3u);
        return;
    }
    if (bank_ != 0) return;
    if (head == (kReadBit | kIntStatus1)) {
        ++polls_;
        return;
    }
    if (head == (kReadBit | kFifoRw) && f.mosi.size() == kFifoBytes + 1) {
        burst_seen_ = true;
        pending_ = BatchSummary{};
        pending_.burst_start_ns = f.start_ns;
        pending_.burst_end_ns = f.end_ns;
        pending_.burst_miso.assign(f.miso.begin() + 1, f.miso.end());
        return;
    }
    if (head == kFifoRst && burst_seen_ && (f.mosi[1] & 0x1Fu) != 0) {
        burst_seen_ = false;
        auto rec = read_record(board_);
        if (!rec) return;
        BatchSummary b = std::move(pending_);
        b.number = ++batches_;
        b.t_ns = f.end_ns;
        b.samples = kWholePackets;
        static const char* const accel[3] = {"VALID_FIFO_ACCEL_X", "VALID_FIFO_ACCEL_Y", "VALID_FIFO_ACCEL_Z"};
        static const char* const gyro[3] = {"VALID_FIFO_GYRO_X", "VALID_FIFO_GYRO_Y", "VALID_FIFO_GYRO_Z"};
        for (uint32_t i = 0; i < kWholePackets; ++i) {
            for (int a = 0; a < 3; ++a) {
                b.accel_g[a] += record_f32(rec->bytes, accel[a], i);
                b.gyro_dps[a] += record_f32(rec->bytes, gyro[a], i);
            }
            b.temp_c += record_f32(rec->bytes, "VALID_FIFO_TEMP", i);
        }
        for (int a = 0; a < 3; ++a) {
            b.accel_g[a] /= kWholePackets;
            b.gyro_dps[a] /= kWholePackets;
        }
        b.temp_c /= kWholePackets;
        b.record = std::move(*rec);
        samples_ += b.samples;
        if (sink_) sink_(b);
    }
}

}  // namespace kx::board
