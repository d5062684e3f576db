/*
 * Runs the firmware on the virtual board and turns two streams of events, bus frames and code
 * probes, into one BatchTrace per FIFO batch. An INT_STATUS_2 frame that reads an overflow value
 * of 1 opens a batch in open_; later frames and the conversion probes add their marks, and the
 * reset probe moves it to batches_. The return from the conversion starts the comparison of the
 * record with the bytes of the last burst. Fill times come from the logs of samples and FIFO
 * releases, so attribute_fill_times has to run after the firmware and before fill_ns is read.
 */
#include "firmware_run.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <set>
#include <stdexcept>

#include "Korvex_ICM20649.h"
#include "icm20649_registers.h"

namespace kx::bench {

namespace reg = kx::sim::icm20649::reg;
namespace bit = kx::sim::icm20649::bit;
using kx::board::Board;
using kx::board::ElfImage;

namespace {

// memory_marks counts a byte as used when it differs from this value, so the painting and the
// search must share it.
constexpr uint8_t kPaint = 0xA5;
constexpr size_t kBurstBytes = sizeof(Korvex_ICM20649::FIFO_DATA);  // what the firmware reads per batch
constexpr size_t kPacketBytes = 14;
// The partial packet starts at byte 292 * 14 = 4088; the four values check_batch reads from it end
// at byte 4096.
constexpr size_t kWholePackets = kBurstBytes / kPacketBytes;        // 292; the 293rd is cut short

uint32_t symbol_address(const ElfImage& image, const char* name, uint32_t* size = nullptr) {
    const auto s = image.find(name);
    if (!s) throw std::runtime_error(image.path() + ": no symbol " + name);
    if (size) *size = s->size;
    return s->address;
}

// The inner cast keeps 16 bits and the outer one gives them their sign: FF FE becomes 0xFFFE,
// which is -2.
int16_t be16(const uint8_t* p) { return static_cast<int16_t>(static_cast<uint16_t>(p[0] << 8 | p[1])); }

// Compares bits, not values: a result one rounding step away is a mismatch, and so is 0.0 against
// -0.0.
bool same_float(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

}  // namespace

Sensitivity sensor_sensitivity(const kx::sim::Icm20649& sensor) {
    using namespace kx::sim::icm20649;
    // The full-scale choice sits in bits 1 and 2, so the index stays within 0 to 3: a register
    // value of 5 gives (5 >> 1) & 3 = 2.
    const unsigned afs = (sensor.peek(2, reg::B2_ACCEL_CONFIG) >> 1) & 3u;
    const unsigned gfs = (sensor.peek(2, reg::B2_GYRO_CONFIG_1) >> 1) & 3u;
    return {static_cast<float>(kAccelCountsPerG[afs]), static_cast<float>(kGyroCountsPerDps[gfs])};
}

float accel_g(int16_t raw, const Sensitivity& s) { return static_cast<float>(raw) / s.accel_counts_per_g; }
float gyro_dps(int16_t raw, const Sensitivity& s) { return static_cast<float>(raw) / s.gyro_counts_per_dps; }
// The FIFO path's temperature: in double, raw / 333.87 + 25 - 3.5, rounded once.
float fifo_temp_c(int16_t raw) {
    // A raw 0 gives 21.5. Rounding to float after each step could change the last bit, which the
    // bitwise comparison in check_batch would count as a mismatch.
    return static_cast<float>(static_cast<double>(raw) / kx::sim::icm20649::kTempCountsPerC + 25.0 - 3.5);
}

FirmwareRun::FirmwareRun(const ElfImage& image, const RunOptions& options)
    : image_(image), options_(options) {
    std::shared_ptr<const kx::sim::Scenario> scenario = kx::sim::make_scenario(options.scenario, options.noise_seed);
    sensor_ = std::make_unique<kx::sim::Icm20649>(options.sensor, scenario, options.faults);
    sensor_->set_sample_callback(
        [this](const kx::sim::SampleRecord& s) { samples_.push_back({s.t_ns, s.fifo_bytes}); });
    board_ = std::make_unique<Board>(image, options.board);
    board_->attach_sensor(sensor_.get());
    board_->add_listener(this);

    record_address_ = symbol_address(image, "ICM20649_Module");
    stack_address_ = symbol_address(image, "Stack_Mem", &stack_size_);
    heap_address_ = symbol_address(image, "Heap_Mem", &heap_size_);
    if (options.paint_memory) {
        // Before the first instruction: the start-up code leaves both as it finds them.
        const std::vector<uint8_t> stack(stack_size_, kPaint), heap(heap_size_, kPaint);
        if (!board_->write_memory(stack_address_, stack.data(), stack.size()) ||
            !board_->write_memory(heap_address_, heap.data(), heap.size())) {
            throw std::runtime_error("the stack or heap reservation lies outside RAM");
        }
    }

    if (options.fast_forward) {
        board_->set_fast_forward_entry(symbol_address(image, "KX_ICM20649_Get_Data"));
    } else {
        board_->add_code_probe(symbol_address(image, "KX_ICM20649_Get_ACCEL_GYRO_TEMP_From_FIFO"),
                               [this](uint32_t) { on_poll_entry(); });
    }
    board_->add_code_probe(symbol_address(image, "KX_ICM20649_FIFO_Data_Partition_ACCEL_GYRO_XYZ_TEMP"),
                           [this](uint32_t) { on_conversion_entry(); });
    board_->add_code_probe(symbol_address(image, "KX_ICM20649_FIFO_Reset"), [this](uint32_t) { on_reset_entry(); });
}

FirmwareRun::~FirmwareRun() = default;

const kx::board::StopInfo& FirmwareRun::run_until_ns(uint64_t t_ns) {
    const auto& stop = board_->run_until_ns(t_ns);
    // The board can stop before t_ns, so the sensor follows the time actually reached.
    sensor_->advance_to(board_->now_ns());
    return stop;
}

Mark FirmwareRun::mark_now() const { return Mark{board_->now_ns(), board_->stats().instructions, true}; }

// ---- the bus -------------------------------------------------------------

void FirmwareRun::on_chip_select(const kx::board::ChipSelectEdge& e) {
    Mark m = mark_now();
    m.t_ns = e.t_ns;
    if (e.selected) {
        frame_ = BusFrame{};
        frame_->start = m;
        frame_->bank = bank_;
        // Noted at the start of every frame, because only its end shows whether it was a burst;
        // frame_done then keeps the count for check_batch.
        popped_before_ = sensor_->counters().fifo_bytes_popped;
    } else if (frame_) {
        frame_->end = m;
        frame_done(*frame_);
        frame_.reset();
    }
}

void FirmwareRun::on_spi_byte(const kx::board::SpiByte& b, const kx::board::BusTiming&) {
    if (!frame_) return;
    if (frame_->mosi.empty()) first_byte_ns_ = b.start_ns;
    frame_->mosi.push_back(b.mosi);
    frame_->miso.push_back(b.miso);
}

void FirmwareRun::frame_done(BusFrame& f) {
    // Below this a frame has an address and at least one data byte. MISO grows together with MOSI,
    // so index 1 exists in both.
    if (f.mosi.size() < 2) return;
    const uint8_t a = f.address();
    // Bank changes are followed here, ahead of the bank filter, so that a switch is noticed from
    // whichever bank is selected. The registers handled after the filter count in bank 0 only,
    // since an address means another register elsewhere.
    if (a == reg::REG_BANK_SEL && !f.read()) {
        bank_ = static_cast<uint8_t>((f.mosi[1] & bit::REG_BANK_SEL_BANK) >>
                                     bit::REG_BANK_SEL_SHIFT);
        return;
    }
    if (f.bank != 0) return;
    if (f.read() && a == reg::INT_STATUS_1 && options_.fast_forward) {
        if (!first_poll_.seen) first_poll_ = f.start;
        last_poll_ = f.start;
        ++polls_;
    } else if (f.read() && a == reg::WHO_AM_I) {
        who_am_i_ = f.miso[1];
    } else if (f.read() && a == reg::PWR_MGMT_1) {
        reset_bit_ = (f.miso[1] & bit::PWR_MGMT_1_DEVICE_RESET) ? 1 : 0;
    } else if (f.read() && a == reg::INT_STATUS_2) {
        // The firmware takes a batch when the five overflow bits read exactly 1.
        if ((f.miso[1] & bit::INT_STATUS_2_FIFO_OVERFLOW) == 1) {
            BatchTrace& b = open_batch();
            b.poll = poll_entry_;
            b.overflow_read = f.end;
        }
    } else if (f.read() && (a == reg::FIFO_COUNTH || a == reg::FIFO_COUNTL)) {
        if (open_ && !open_->burst_start.seen) open_->count_read = f.end;
    } else if (f.read() && a == reg::FIFO_R_W && f.mosi.size() == kBurstBytes + 1) {
        // The first MISO byte was clocked in while the address went out and is no data. Reads of
        // FIFO_R_W of any other length are not taken as bursts.
        last_burst_.assign(f.miso.begin() + 1, f.miso.end());
        last_burst_reads_ = sensor_->take_fifo_reads();
        burst_popped_before_ = popped_before_;
        if (open_) {
            open_->burst_start = f.start;
            open_->burst_end = f.end;
            open_->burst_first_byte_ns = first_byte_ns_;
        }
    } else if (!f.read() && a == reg::FIFO_RST) {
        if ((f.mosi[1] & bit::FIFO_RST_MASK) == 0) releases_.push_back(f.end.t_ns);
    }
}

// ---- code probes ---------------------------------------------------------

BatchTrace& FirmwareRun::open_batch() {
    // Replaces a batch that is still open: one whose reset never came is dropped, and its number
    // is given out again.
    open_ = BatchTrace{};
    open_->number = static_cast<uint32_t>(batches_.size() + 1);
    return *open_;
}

void FirmwareRun::on_poll_entry() {
    poll_entry_ = mark_now();
    if (!first_poll_.seen) first_poll_ = poll_entry_;
    last_poll_ = poll_entry_;
    ++polls_;
}

void FirmwareRun::on_conversion_entry() {
    if (!open_) return;
    open_->conversion_start = mark_now();
    open_->conversion_end = Mark{};
    // On entry LR holds the return address with the Thumb bit set; clearing bit 0 gives the
    // instruction's address, such as 0x08001234 for 0x08001235.
    const uint32_t ret = board_->cpu_register(UC_ARM_REG_LR) & ~1u;
    if (ret != conversion_return_) {
        conversion_return_ = ret;
        board_->add_code_probe(ret, [this, ret](uint32_t) {
            // Probes of earlier call sites stay in place, so each one acts only while its address
            // is the current return address.
            if (ret == conversion_return_) on_conversion_return();
        });
    }
}

void FirmwareRun::on_conversion_return() {
    // The code at the return address may also run with no conversion under way, or carry two
    // probes; only the first hit after an entry counts.
    if (!open_ || !open_->conversion_start.seen || open_->conversion_end.seen) return;
    open_->conversion_end = mark_now();
    check_batch(*open_);
}

void FirmwareRun::on_reset_entry() {
    if (!open_) return;
    open_->reset = mark_now();
    // Batches are stored only here, so one still open when the run ends does not show up in
    // batches().
    batches_.push_back(*open_);
    open_.reset();
}

void FirmwareRun::check_batch(BatchTrace& b) {
    if (last_burst_.size() != kBurstBytes) return;
    Korvex_ICM20649 rec;
    if (!board_->read_memory(record_address_, &rec, sizeof rec)) return;
    const Sensitivity s = sensor_sensitivity(*sensor_);
    const float* arrays[7] = {rec.VALID_FIFO_ACCEL_X, rec.VALID_FIFO_ACCEL_Y, rec.VALID_FIFO_ACCEL_Z,
                              rec.VALID_FIFO_GYRO_X,  rec.VALID_FIFO_GYRO_Y,  rec.VALID_FIFO_GYRO_Z,
                              rec.VALID_FIFO_TEMP};
    auto expected = [&](unsigned channel, int16_t raw) {
        if (channel < 3) return accel_g(raw, s);
        if (channel < 6) return gyro_dps(raw, s);
        return fifo_temp_c(raw);
    };
    // Packets that left the FIFO whole, as sensor samples, by offset in the burst.
    std::set<uint64_t> whole;
    for (const kx::sim::FifoRead& r : last_burst_reads_) {
        // Keeps entries that hold all 14 bytes of one sample from its first byte on, and stores
        // their offset in the burst: with 8192 bytes popped before, an entry at byte 8220 gives
        // 28, the start of packet 2.
        if (r.entry.sample_index != kx::sim::kNoSample && r.entry.first_byte == 0 && r.entry.bytes == kPacketBytes &&
            r.fifo_byte >= burst_popped_before_) {
            whole.insert(r.fifo_byte - burst_popped_before_);
        }
    }
    b.checked = true;
    for (size_t j = 0; j <= kWholePackets; ++j) {
        // The partial packet after the last whole one carries four values.
        const unsigned channels = j < kWholePackets ? 7 : 4;
        bool all = true;
        for (unsigned c = 0; c < channels; ++c) {
            const size_t at = j * kPacketBytes + 2 * c;
            ++b.values_checked;
            if (!same_float(arrays[c][j], expected(c, be16(&last_burst_[at])))) {
                ++b.mismatches;
                all = false;
            }
        }
        // Matching values alone do not prove a whole sample, because the expected values come from
        // the same bytes: a packet pieced together from two samples would match as well.
        if (j < kWholePackets && all && whole.count(j * kPacketBytes)) ++b.whole_packets;
    }
}

// ---- after the run -------------------------------------------------------

void FirmwareRun::attribute_fill_times() {
    // Moves only forward over all batches, which works because batches, releases and samples are
    // logged in time order.
    size_t s = 0;
    for (BatchTrace& b : batches_) {
        if (!b.burst_start.seen) continue;
        // The FIFO came out of its last reset before this burst...
        const auto r = std::upper_bound(releases_.begin(), releases_.end(), b.burst_start.t_ns);
        // r is the first release after the burst began, so the one before it started this fill.
        // Without one, fill_ns stays 0.
        if (r == releases_.begin()) continue;
        const uint64_t from = *(r - 1);
        while (s < samples_.size() && samples_[s].t_ns < from) ++s;
        // ...and filled with the sample that brought it to its capacity.
        size_t held = 0;
        for (size_t i = s; i < samples_.size() && samples_[i].t_ns < b.burst_start.t_ns; ++i) {
            held += samples_[i].fifo_bytes;
            // With 14 bytes a sample, 292 samples give 4088 bytes, so the 293rd is the one that
            // reaches 4096.
            if (held >= kBurstBytes) {
                b.fill_ns = samples_[i].t_ns;
                break;
            }
        }
    }
}

std::vector<uint8_t> FirmwareRun::record_bytes() const {
    std::vector<uint8_t> bytes(sizeof(Korvex_ICM20649));
    if (!board_->read_memory(record_address_, bytes.data(), bytes.size())) bytes.clear();
    return bytes;
}

MemoryMarks FirmwareRun::memory_marks() const {
    MemoryMarks m{stack_size_, 0, heap_size_, 0};
    std::vector<uint8_t> stack(stack_size_), heap(heap_size_);
    board_->read_memory(stack_address_, stack.data(), stack.size());
    board_->read_memory(heap_address_, heap.data(), heap.size());
    // The stack grows down from the top of its block, the heap up from the bottom of its.
    const auto low = std::find_if(stack.begin(), stack.end(), [](uint8_t v) { return v != kPaint; });
    // Counts from the lowest changed byte to the top: in a block of 1024 with the first change at
    // offset 700, the peak is 324. An untouched block gives 0.
    m.stack_peak = static_cast<uint32_t>(stack.end() - low);
    const auto high = std::find_if(heap.rbegin(), heap.rend(), [](uint8_t v) { return v != kPaint; });
    // Counts from the bottom through the highest changed byte, so a last change at offset 99 gives
    // a peak of 100.
    m.heap_peak = static_cast<uint32_t>(heap.rend() - high);
    return m;
}

ICM20649 record_of(const FirmwareRun& run) {
    Korvex_ICM20649 rec{};
    const auto bytes = run.record_bytes();
    if (bytes.size() == sizeof rec) std::memcpy(&rec, bytes.data(), sizeof rec);
    return rec;
}

}  // namespace kx::bench
