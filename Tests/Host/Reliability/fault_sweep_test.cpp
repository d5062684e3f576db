// Fault sweep: the firmware's main() on the host board with the sensor model,
// booting, configuring and taking FIFO batches, once cleanly and then once
// for each fault: a failed SPI transfer at a chosen transfer index with each
// failing status, a failed clock step, a failed HAL_SPI_Init.
//
// Every run is watched from outside the firmware: a bus observer between the
// board and the model sees each chip-select period and the bytes of the FIFO
// bursts, and the main loop's KX_ICM20649_Get_Data is wrapped at link time
// (--wrap) so that the state is checked between two polls. Each run checks:
// - one chip-select period per transfer, and chip select high between polls;
// - the heap back to empty after every poll (a burst frees what it took);
// - the record as the failure rules say: settings mirrored whatever the bus
//   did, the identity left 0 when its read failed, a failed status read giving
//   0 in its field, a failed count read giving 0 in its part, a failed burst
//   converting, announcing and resetting nothing, so that the next poll
//   reads the same FIFO again: no batch lost, none converted twice;
// - every batch converted from the bytes the sensor sent, with the record's
//   scale factors;
// - when the fault leaves no setting undone on the chip, the batches after it
//   match the model's ground truth and the run takes all its batches.
// Sanitizers (the host preset) catch out-of-bounds writes on the way.
//
// The run is long in transfers (the main loop polls without pause: about
// 70 000 transfers per batch), so the sweep takes every transfer of the boot
// and of every poll that takes a batch or finds data ready, and a seeded
// sample of the idle polls, whose transfers repeat the same three frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Korvex_ICM20649.h"
#include "icm20649_model.h"
#include "kx_host.h"
#include "main.h"
#include "scenario.h"
#include "spi_device.h"

extern "C" {
void __real_KX_ICM20649_Get_Data(Korvex_ICM20649* ICM20649, ICM20649_Get_DATA get_data);
void __wrap_KX_ICM20649_Get_Data(Korvex_ICM20649* ICM20649, ICM20649_Get_DATA get_data);
}

namespace {

using kx::host::Board;
using kx::host::Call;
using kx::host::ClockStep;

constexpr size_t kBatches = 3;
constexpr uint8_t kIdentity = 0xE1;  // the model's WHO_AM_I
// Three batches take about 1.6 s of virtual time after a boot of about 0.1 s;
// a run that takes none for this long has stopped acquiring.
constexpr uint64_t kBudgetNs = 2'600'000'000ull;
// Blocking calls of a whole run are well under this; reaching it means the
// firmware spins with virtual time standing still.
constexpr uint64_t kCallBudget = 20'000'000ull;

// What one transfer of the clean run was, from its frame.
enum class Role : uint8_t {
    BankRead,         // read half of a bank selection
    BankWrite,        // write half of a bank selection, same bank as before
    BankSwitch,       // write half of a bank selection that changes the bank
    Read,             // a register read whose failure leaves nothing undone on the chip
    ReadForWrite,     // read half of a field write: its failure skips the write
    Write,            // a register write
    Burst,            // the FIFO burst
};

const char* to_string(Role role) {
    switch (role) {
        case Role::BankRead: return "bank-select read";
        case Role::BankWrite: return "bank-select write";
        case Role::BankSwitch: return "bank-select write changing the bank";
        case Role::Read: return "read";
        case Role::ReadForWrite: return "read of a field write";
        case Role::Write: return "write";
        case Role::Burst: return "FIFO burst";
    }
    return "?";
}

// A failure that leaves a chip setting undone may stop acquisition for good
// (a FIFO left in reset, a sensor left asleep): the failure rules allow it.
// A failed burst leaves the FIFO full and unread, for the next poll.
bool leaves_chip_as_it_was(Role role) {
    return role == Role::BankRead || role == Role::BankWrite || role == Role::Read ||
           role == Role::Burst;
}

constexpr uint8_t kReadBit = 0x80;
constexpr uint8_t kBankSelect = 0x7F;
constexpr uint8_t kIntStatus1 = 0x1A;   // data ready, bit 0
constexpr uint8_t kIntStatus2 = 0x1B;   // FIFO overflow, bits 4..0
constexpr uint8_t kFifoCountH = 0x70;
constexpr uint8_t kFifoCountL = 0x71;
constexpr uint8_t kFifoRw = 0x72;
constexpr size_t kBurstBytes = KX_ICM20649_FIFO_BYTES + 1;

struct Transfer {
    uint8_t first = 0;   // address byte
    uint8_t second = 0;  // first data byte (the bank value of a bank-select write)
    uint32_t bytes = 0;
    int poll = -1;       // main-loop poll it belongs to; -1 for the boot
    Role role = Role::Read;
};

// Between the board and the model: forwards everything, counts chip-select
// periods, checks each period's length and keeps the bytes of FIFO bursts.
class BusObserver final : public kx::sim::SpiDevice {
public:
    explicit BusObserver(kx::sim::SpiDevice& chip, bool keep_transfers)
        : chip_(chip), keep_(keep_transfers) {}

    void advance_to(uint64_t t_ns) override { chip_.advance_to(t_ns); }
    uint64_t next_event_ns() const override { return chip_.next_event_ns(); }
    void chip_select(bool selected, uint64_t t_ns) override {
        chip_.chip_select(selected, t_ns);
        if (selected) {
            ++periods;
            bytes_ = 0;
            mosi_.fill(0);
            burst_.clear();
            return;
        }
        // One transfer per period: 2 bytes, the 4097-byte burst, or none at all
        // when the transfer failed before a byte moved.
        if (bytes_ != 0 && bytes_ != 2 && bytes_ != kBurstBytes) {
            problems.push_back("a chip-select period of " + std::to_string(bytes_) + " bytes");
        }
        if (bytes_ == kBurstBytes) last_burst = burst_;
        if (keep_) transfers.push_back({mosi_[0], mosi_[1], bytes_, poll});
    }
    uint8_t exchange(uint8_t mosi, const kx::sim::SpiBusConfig& bus, uint64_t t_ns) override {
        const uint8_t miso = chip_.exchange(mosi, bus, t_ns);
        if (bytes_ < mosi_.size()) mosi_[bytes_] = mosi;
        if (mosi_[0] == (kFifoRw | kReadBit) && bytes_ > 0) burst_.push_back(miso);
        ++bytes_;
        return miso;
    }

    uint64_t periods = 0;
    int poll = -1;
    std::vector<uint8_t> last_burst;  // FIFO bytes of the latest whole burst
    std::vector<Transfer> transfers;  // every period, when kept
    std::vector<std::string> problems;

private:
    kx::sim::SpiDevice& chip_;
    bool keep_;
    uint32_t bytes_ = 0;
    std::array<uint8_t, 2> mosi_{};
    std::vector<uint8_t> burst_;
};

// The conversions of a FIFO batch, worked out here from the record's scale
// factors and the bytes: counts to g and degrees per second by one float
// division, temperature in double precision with the FIFO path's offsets.
float to_units(int16_t raw, float counts_per_unit) { return static_cast<float>(raw) / counts_per_unit; }
float fifo_celsius(int16_t raw) { return static_cast<float>(static_cast<double>(raw) / 333.87 + 25.0 - 3.5); }
int16_t be16(const uint8_t* p) { return static_cast<int16_t>(static_cast<uint16_t>(p[0] << 8 | p[1])); }

// The seven result arrays lie one after the other in the record.
constexpr size_t kResultBytes = offsetof(Korvex_ICM20649, VALID_FIFO_TEMP) + sizeof(Korvex_ICM20649::VALID_FIFO_TEMP) -
                                offsetof(Korvex_ICM20649, VALID_FIFO_ACCEL_X);

const float* channel(const Korvex_ICM20649& r, size_t k) {
    const float* channels[] = {r.VALID_FIFO_ACCEL_X, r.VALID_FIFO_ACCEL_Y, r.VALID_FIFO_ACCEL_Z,
                               r.VALID_FIFO_GYRO_X,  r.VALID_FIFO_GYRO_Y,  r.VALID_FIFO_GYRO_Z,
                               r.VALID_FIFO_TEMP};
    return channels[k];
}

// "" when the seven arrays hold the conversion of FIFO_DATA.
std::string conversion_mismatch(const Korvex_ICM20649& r) {
    const float accel = static_cast<float>(r.ACCEL_SCALE_FACTOR);
    for (size_t i = 0; i < KX_ICM20649_FIFO_SAMPLES; ++i) {
        const size_t values = i < KX_ICM20649_FIFO_PACKETS ? 7 : 4;
        for (size_t k = 0; k < values; ++k) {
            const int16_t raw = be16(&r.FIFO_DATA[i * KX_ICM20649_FIFO_PACKET_BYTES + 2 * k]);
            const float expected = k < 3 ? to_units(raw, accel)
                                 : k < 6 ? to_units(raw, r.PRECISE_GYRO_SF)
                                         : fifo_celsius(raw);
            const float got = channel(r, k)[i];
            if (std::memcmp(&got, &expected, sizeof got) != 0) {
                std::ostringstream s;
                s << "sample " << i << " value " << k << " is " << got << ", the bytes give " << expected;
                return s.str();
            }
        }
    }
    return "";
}

// "" when the batch just read holds, in order, the samples the model
// produced, each within one count of what the model measured.
std::string truth_mismatch(const Korvex_ICM20649& r, kx::sim::Icm20649& model) {
    const std::vector<kx::sim::FifoRead> reads = model.take_fifo_reads();
    if (reads.size() != KX_ICM20649_FIFO_SAMPLES) {
        return "the burst took " + std::to_string(reads.size()) + " samples";
    }
    const auto& log = model.sample_log();
    for (size_t i = 0; i < reads.size(); ++i) {
        if (reads[i].entry.bytes != (i < KX_ICM20649_FIFO_PACKETS ? 14u : 8u)) {
            return "sample " + std::to_string(i) + " is cut short in the FIFO";
        }
        if (i > 0 && reads[i].entry.sample_index != reads[i - 1].entry.sample_index + 1) {
            return "samples " + std::to_string(i - 1) + " and " + std::to_string(i) + " are not consecutive";
        }
        const uint64_t index = reads[i].entry.sample_index;
        if (log.empty() || index < log.front().index) return "sample not in the model's log";
        const kx::sim::SampleRecord& s = log.at(static_cast<size_t>(index - log.front().index));
        const double measured[7] = {s.measured.accel_g.x,  s.measured.accel_g.y,  s.measured.accel_g.z,
                                    s.measured.gyro_dps.x, s.measured.gyro_dps.y, s.measured.gyro_dps.z,
                                    s.measured.temp_c};
        // One count in each unit; the FIFO path reads 0.5 °C above the model's
        // temperature (its offset is 25 − 3.5, the model's 21).
        const double quantum[7] = {1 / 8192.0, 1 / 8192.0, 1 / 8192.0, 1 / 32.8, 1 / 32.8, 1 / 32.8, 1 / 333.87};
        const double bias[7] = {0, 0, 0, 0, 0, 0, 0.5};
        const size_t values = i < KX_ICM20649_FIFO_PACKETS ? 7 : 4;
        for (size_t k = 0; k < values; ++k) {
            const double got = channel(r, k)[i];
            if (std::abs(got - (measured[k] + bias[k])) > quantum[k]) {
                std::ostringstream m;
                m << "sample " << i << " value " << k << " is " << got << ", the sensor measured "
                  << measured[k];
                return m.str();
            }
        }
    }
    return "";
}

// The settings the two start-up sequences leave in the record, whatever the
// bus did: every setter stores its value after writing the chip.
struct Expected {
    const char* name;
    int64_t actual;
    int64_t expected;
};
std::vector<Expected> mirrored_settings(const Korvex_ICM20649& r) {
    return {
        {"RESET", r.RESET, DONE},
        {"INTERFACE", r.INTERFACE, IS_SPI},
        {"IS_ICM20649_SLEEP", r.IS_ICM20649_SLEEP, ICM20649_AWAKE},
        {"CLOCK_SOURCE", r.CLOCK_SOURCE, AUTO_SELECT},
        {"DMP", r.DMP, Disable},
        {"TEMPERATURE", r.TEMPERATURE, Enable},
        {"TEMP_DLPF", r.TEMP_DLPF, ICM20649_TEMP_DLPF_218},
        {"GYRO", r.GYRO, SENSOR_ENABLE},
        {"ACCEL", r.ACCEL, SENSOR_ENABLE},
        {"GYRO_POWER_MODE", r.GYRO_POWER_MODE, ICM20649_LOW_NOISE},
        {"ACCEL_POWER_MODE", r.ACCEL_POWER_MODE, ICM20649_LOW_NOISE},
        {"GYRO_FCHOICEB", r.GYRO_FCHOICEB, ENABLE_DLPF_FCHOICEB_1},
        {"ACCEL_FCHOICEB", r.ACCEL_FCHOICEB, ENABLE_DLPF_FCHOICEB_1},
        {"GYRO_DLPF", r.GYRO_DLPF, ICM20649_GYRO_DLPF_152},
        {"ACCEL_DLPF", r.ACCEL_DLPF, ICM20649_ACCEL_DLPF_246},
        {"GYRO_FULL_SCALE", r.GYRO_FULL_SCALE, FS_1000_DPS},
        {"GYRO_SCALE_FACTOR", r.GYRO_SCALE_FACTOR, SCALE_FACTOR_32p8_LSB_DPS},
        {"PRECISE_GYRO_SF x 10", std::lround(r.PRECISE_GYRO_SF * 10.0f), 328},
        {"ACCEL_FULL_SCALE", r.ACCEL_FULL_SCALE, FULL_SCALE_4g},
        {"ACCEL_SCALE_FACTOR", r.ACCEL_SCALE_FACTOR, SCALE_FACTOR_8192_LSB_g},
        {"INT1_PIN_LEVEL", r.INT1_PIN_LEVEL, ACTIVE_LOW},
        {"INT1_PIN_TYPE", r.INT1_PIN_TYPE, OPEN_DRAIN},
        {"INT1_PIN_LATCH", r.INT1_PIN_LATCH, HELD_STATUS_CLEAR},
        {"INT2_PIN_LEVEL", r.INT2_PIN_LEVEL, ACTIVE_LOW},
        {"INT2_PIN_TYPE", r.INT2_PIN_TYPE, OPEN_DRAIN},
        {"INT2_PIN_LATCH", r.INT2_PIN_LATCH, HELD_STATUS_CLEAR},
        {"FIFO", r.FIFO, FIFO_ENABLE},
        {"FIFO_PACKET_QTY", r.FIFO_PACKET_QTY, 292},
        {"INTERFACE_ACCESS_FIFO", r.INTERFACE_ACCESS_FIFO, Enable},
        {"TEMP_TO_FIFO", r.TEMP_TO_FIFO, Enable},
        {"GYRO_TO_FIFO", r.GYRO_TO_FIFO, Enable},
        {"ACCEL_TO_FIFO", r.ACCEL_TO_FIFO, Enable},
        {"FIFO_MODE", r.FIFO_MODE, STOP_ON_FULL_FIFO_SNAPSHOT},
        {"INTERRUPT", r.INTERRUPT, Disable},
        {"GYRO_AVERAGING_FILTER", r.GYRO_AVERAGING_FILTER, 0},
        {"ACCEL_AVERAGING_FILTER", r.ACCEL_AVERAGING_FILTER, 0},
        {"FIFO_RESET", r.FIFO_RESET, 0},
    };
}

struct Fault {
    enum class Kind : uint8_t { None, Transfer, ClockStep, SpiInit } kind = Kind::None;
    uint32_t index = 0;
    HAL_StatusTypeDef status = HAL_OK;
    ClockStep step = ClockStep::OscConfig;
};

std::string describe(const Fault& f, const std::vector<Transfer>& map) {
    std::ostringstream s;
    switch (f.kind) {
        case Fault::Kind::None: s << "no fault"; break;
        case Fault::Kind::ClockStep: s << "clock step " << static_cast<int>(f.step) << " fails"; break;
        case Fault::Kind::SpiInit: s << "HAL_SPI_Init fails"; break;
        case Fault::Kind::Transfer: {
            const Transfer& t = map.at(f.index);
            s << "transfer " << f.index << " (" << to_string(t.role) << ", byte 0 0x" << std::hex
              << int(t.first) << std::dec << ", " << (t.poll < 0 ? "boot" : "poll " + std::to_string(t.poll))
              << ") fails with " << int(f.status);
            break;
        }
    }
    return s.str();
}

struct RunComplete {};

// The sensor has been powered since long before main() starts: the sweep is
// about failed transfers, and with a cold chip the map would hold the
// identity reads of its start-up time, which only repeat one frame (the
// driver's own tests show that case).
kx::sim::Icm20649Params powered_sensor() {
    kx::sim::Icm20649Params p;
    p.register_startup_ns = 0;
    return p;
}

// One run of main(): everything the wrapper around the main loop's poll needs.
class FirmwareRun {
public:
    static FirmwareRun* current;

    FirmwareRun(const Fault& fault, const std::vector<Transfer>* map, std::shared_ptr<const kx::sim::Scenario> scenario)
        : fault_(fault), map_(map), model_(powered_sensor(), std::move(scenario)), bus_(model_, map == nullptr) {}

    // Boots and polls until the batches are in, or the run stops.
    void execute() {
        Board& board = Board::instance();
        board.reset();
        board.set_log_capacity(0, 0);  // the polls would fill memory; counts stay
        std::memset(&ICM20649_Module, 0, sizeof ICM20649_Module);
        std::memset(&hspi1, 0, sizeof hspi1);
        board.attach(&bus_);
        kx::host::FaultPlan& plan = board.faults();
        switch (fault_.kind) {
            case Fault::Kind::Transfer: plan.transfers.push_back({fault_.index, fault_.status}); break;
            case Fault::Kind::ClockStep: plan.clock_step = fault_.step; break;
            case Fault::Kind::SpiInit: plan.spi_init = true; break;
            case Fault::Kind::None: break;
        }
        board.stop_at(kBudgetNs);
        board.stop_after_calls(kCallBudget);
        current = this;
        try {
            kx_firmware_main();
            fail("main returned");
        } catch (const RunComplete&) {
            stop = "complete";
        } catch (const kx::host::ErrorHandlerReached&) {
            stop = "Error_Handler";
        } catch (const kx::host::TimeBudgetExhausted&) {
            stop = "time budget";
        } catch (const kx::host::CallBudgetExhausted&) {
            stop = "call budget";
        }
        current = nullptr;
        board.attach(nullptr);
        transfers = board.transfers_made();
        for (const std::string& p : bus_.problems) fail(p);
        finish();
    }

    void before_poll() {
        if (polls == 0) after_boot();
        bus_.poll = static_cast<int>(polls);
        transfers_before_ = Board::instance().transfers_made();
        delays_before_ = Board::instance().count_of(Call::Delay);
        get_data_before_ = ICM20649_Module.GET_DATA;
        std::memcpy(results_before_.data(), channel(ICM20649_Module, 0), results_before_.size());
    }

    void after_poll() {
        Board& board = Board::instance();
        const Korvex_ICM20649& r = ICM20649_Module;
        check_bus_and_heap("after poll " + std::to_string(polls));
        const uint32_t transfers_after = board.transfers_made();
        const bool faulty = fault_in(transfers_before_, transfers_after);
        const Transfer* failed = faulty ? &map_->at(fault_.index) : nullptr;

        // A failed status read leaves 0 in its field; a failed count read 0 in its part.
        if (failed != nullptr && failed->role == Role::Read) {
            const uint8_t address = failed->first & ~kReadBit;
            if (address == kIntStatus1 && r.DATA_STATUS != IS_NOT_Ready) fail("DATA_STATUS not 0 after its read failed");
            if (address == kIntStatus2 && r.FIFO_OVERFLOW != NOT_FIFO_OVERFLOW) fail("FIFO_OVERFLOW not 0 after its read failed");
            if (address == kFifoCountH && (r.FIFO_COUNT >> 8) != 0) fail("FIFO_COUNT high part not 0 after its read failed");
            if (address == kFifoCountL && (r.FIFO_COUNT & 0xFF) != 0) fail("FIFO_COUNT low part not 0 after its read failed");
        }

        // A poll that took a batch resets the FIFO: 5 ms and 1 ms.
        const bool batch = board.count_of(Call::Delay) == delays_before_ + 2;
        ++polls;
        // A failed burst: nothing converted, nothing announced, the FIFO left
        // full for the next poll. Resetting it would lose the batch, and
        // announcing it would hand on the previous one again.
        const bool burst_failed = faulty && fault_role() == Role::Burst;
        if (burst_failed) {
            if (batch) {
                ++batches_lost;
                ++batches_duplicated;
                fail("a failed burst announced as a batch and its FIFO reset");
            }
            if (std::memcmp(r.FIFO_DATA, fifo_before_.data(), fifo_before_.size()) != 0) {
                fail("FIFO_DATA changed by a failed burst");
            }
            if (std::memcmp(results_before_.data(), channel(r, 0), results_before_.size()) != 0) {
                fail("results converted after a failed burst");
            }
            if (r.GET_DATA != get_data_before_) fail("GET_DATA changed by a failed burst");
            return;
        }
        if (!batch) return;
        ++batches;
        if (r.GET_DATA != FROM_FIFO) fail("GET_DATA not FROM_FIFO after a batch");
        if (r.FIFO_OVERFLOW != FIFO_OVERFLOW) fail("a batch taken without the overflow status 1");
        const bool burst_whole = bus_.last_burst.size() == KX_ICM20649_FIFO_BYTES;
        if (!burst_whole || std::memcmp(r.FIFO_DATA, bus_.last_burst.data(), bus_.last_burst.size()) != 0) {
            fail("FIFO_DATA is not what the sensor sent in batch " + std::to_string(batches));
        }
        if (const std::string m = conversion_mismatch(r); !m.empty()) fail("batch " + std::to_string(batches) + ": " + m);
        std::memcpy(fifo_before_.data(), r.FIFO_DATA, fifo_before_.size());  // only batches change it
        const bool after_fault = fault_.kind != Fault::Kind::Transfer || fault_.index < transfers_before_;
        if ((!faulty || fault_.kind == Fault::Kind::None) && after_fault && recovery_expected()) {
            if (r.FIFO_COUNT != KX_ICM20649_FIFO_BYTES) fail("FIFO_COUNT " + std::to_string(r.FIFO_COUNT) + " for a full FIFO");
            if (const std::string m = truth_mismatch(r, model_); !m.empty()) fail("batch " + std::to_string(batches) + ": " + m);
            ++good_batches_after_fault;
        } else {
            (void)model_.take_fifo_reads();
        }
        const bool done = batches >= kBatches && (fault_.kind != Fault::Kind::Transfer ||
                                                  !recovery_expected() || good_batches_after_fault > 0);
        if (done) throw RunComplete{};
    }

    const std::vector<Transfer>& transfer_map() const { return bus_.transfers; }
    bool survived() const { return failures.empty(); }

    std::vector<std::string> failures;
    std::string stop;
    size_t polls = 0;
    size_t batches = 0;
    size_t good_batches_after_fault = 0;
    // Batches a failed burst threw away with its FIFO reset, and batches
    // announced without a burst of their own (the previous bytes again).
    size_t batches_lost = 0;
    size_t batches_duplicated = 0;
    uint32_t transfers = 0;
    uint32_t boot_transfers = 0;

private:
    void fail(const std::string& what) {
        if (failures.size() < 8) failures.push_back(what);
    }

    bool fault_in(uint32_t from, uint32_t to) const {
        return fault_.kind == Fault::Kind::Transfer && fault_.index >= from && fault_.index < to;
    }
    Role fault_role() const { return map_->at(fault_.index).role; }
    bool recovery_expected() const {
        return fault_.kind != Fault::Kind::Transfer || leaves_chip_as_it_was(fault_role());
    }

    void check_bus_and_heap(const std::string& when) {
        Board& board = Board::instance();
        if (board.chip_select_low()) fail("chip select low " + when);
        if (bus_.periods != board.transfers_made()) {
            fail(std::to_string(board.transfers_made()) + " transfers in " + std::to_string(bus_.periods) +
                 " chip-select periods " + when);
        }
        if (board.heap_in_use() != 0) fail("heap holds " + std::to_string(board.heap_in_use()) + " bytes " + when);
        if (!board.stray_transfers().empty()) fail("bytes moved with chip select high " + when);
    }

    void after_boot() {
        const Korvex_ICM20649& r = ICM20649_Module;
        boot_transfers = Board::instance().transfers_made();
        check_bus_and_heap("after the boot");
        for (const Expected& e : mirrored_settings(r)) {
            if (e.actual != e.expected) {
                fail(std::string(e.name) + " is " + std::to_string(e.actual) + " after the boot, not " +
                     std::to_string(e.expected));
            }
        }
        // A failed identity read is read again, well within the sensor's
        // start-up bound, so the identity is always the sensor's.
        if (r.WHO_AM_I != kIdentity) {
            fail("WHO_AM_I is " + std::to_string(r.WHO_AM_I) + " after the boot");
        }
        // A rate is stored with its divider, or skipped with both left 0; it is
        // skipped only when the fault fell between the filter set-up and the rate step.
        const bool gyro_set = r.GYRO_SAMPLE_RATE == 500 && r.GYRO_SAMPLE_DEVIDE == 1;
        const bool accel_set = r.ACCEL_SAMPLE_RATE == 500 && r.ACCEL_SAMPLE_DEVIDE == 1;
        const bool gyro_skipped = r.GYRO_SAMPLE_RATE == 0 && r.GYRO_SAMPLE_DEVIDE == 0;
        const bool accel_skipped = r.ACCEL_SAMPLE_RATE == 0 && r.ACCEL_SAMPLE_DEVIDE == 0;
        if (!(gyro_set || gyro_skipped) || !(accel_set || accel_skipped)) fail("rate fields inconsistent after the boot");
        if ((gyro_skipped || accel_skipped) && !fault_before_rates()) fail("a rate skipped with no fault before it");
        if (r.GET_DATA != FROM_REGISTER || r.DATA_STATUS != 0 || r.FIFO_OVERFLOW != 0 || r.FIFO_COUNT != 0) {
            fail("status fields set before the first poll");
        }
    }

    bool fault_before_rates() const {
        return fault_.kind == Fault::Kind::Transfer && map_ != nullptr && fault_.index < boot_transfers;
    }

    void finish() {
        Board& board = Board::instance();
        const bool boot_fault = fault_.kind == Fault::Kind::ClockStep || fault_.kind == Fault::Kind::SpiInit;
        if (boot_fault) {
            // The set-up fails before the sensor is touched.
            if (stop != "Error_Handler") fail("stopped by " + stop + ", not in Error_Handler");
            if (!board.irq_disabled()) fail("interrupts not masked in Error_Handler");
            if (transfers != 0) fail("the sensor was touched after a failed set-up");
            if (board.chip_select_low()) fail("chip select low in Error_Handler");
            Korvex_ICM20649 zero{};
            std::memset(&zero, 0, sizeof zero);
            if (std::memcmp(&ICM20649_Module, &zero, sizeof zero) != 0) fail("record written after a failed set-up");
            return;
        }
        if (stop == "Error_Handler" || stop == "call budget") fail("stopped by " + stop);
        if (recovery_expected() && stop != "complete") {
            fail("took " + std::to_string(batches) + " batches (" + std::to_string(good_batches_after_fault) +
                 " right after the fault) before the " + stop);
        }
        if (board.heap_in_use() != 0) fail("heap not empty at the end");
    }

    Fault fault_;
    const std::vector<Transfer>* map_;
    kx::sim::Icm20649 model_;
    BusObserver bus_;
    uint32_t transfers_before_ = 0;
    uint64_t delays_before_ = 0;
    std::array<uint8_t, KX_ICM20649_FIFO_BYTES> fifo_before_{};  // FIFO_DATA before the latest batch
    // The seven result arrays and GET_DATA before the poll under way.
    std::array<uint8_t, kResultBytes> results_before_{};
    ICM20649_Get_DATA get_data_before_{};
};

FirmwareRun* FirmwareRun::current = nullptr;

std::shared_ptr<const kx::sim::Scenario> scenario() {
    static std::shared_ptr<const kx::sim::Scenario> s(kx::sim::make_scenario("rotate-z", 7));
    return s;
}

// Roles from the clean run's frames: a read followed by a write of the same
// register is the read half of a field write; a bank selection that writes
// another bank than the one in use switches the bank.
void assign_roles(std::vector<Transfer>& map) {
    uint8_t bank = 0;
    for (size_t i = 0; i < map.size(); ++i) {
        Transfer& t = map[i];
        if (t.first == (kBankSelect | kReadBit)) {
            t.role = Role::BankRead;
        } else if (t.first == kBankSelect) {
            const uint8_t wanted = (t.second >> 4) & 3;
            t.role = wanted == bank ? Role::BankWrite : Role::BankSwitch;
            bank = wanted;
        } else if (t.first == (kFifoRw | kReadBit) && t.bytes == kBurstBytes) {
            t.role = Role::Burst;
        } else if (t.first & kReadBit) {
            const bool rmw = i + 1 < map.size() && map[i + 1].first == (t.first & ~kReadBit);
            t.role = rmw ? Role::ReadForWrite : Role::Read;
        } else {
            t.role = Role::Write;
        }
    }
}

struct SweepFigures {
    size_t runs = 0;
    size_t faults_injected = 0;
    size_t survived = 0;
    size_t transfers_in_clean_run = 0;
    size_t transfer_indices_swept = 0;
    size_t runs_with_recovery_checked = 0;
    size_t batches_lost = 0;
    size_t batches_duplicated = 0;
};

// The shards of the sweep run as separate processes; each writes its own
// figures, which the figures check adds up (fault_sweep_figures.sh).
constexpr int kShards = 4;

std::filesystem::path figures_path(int shard) {
    const char* dir = std::getenv("KX_FAULT_SWEEP_DIR");
    return std::filesystem::path(dir != nullptr ? dir : KX_RELIABILITY_OUT) /
           ("fault_sweep.shard" + std::to_string(shard) + ".json");
}

void write_figures(int shard, const SweepFigures& f) {
    const std::filesystem::path path = figures_path(shard);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path);
    out << "{\n"
        << "  \"fault_runs\": " << f.runs << ",\n"
        << "  \"faults_injected\": " << f.faults_injected << ",\n"
        << "  \"faults_survived\": " << f.survived << ",\n"
        << "  \"transfers_in_clean_run\": " << f.transfers_in_clean_run << ",\n"
        << "  \"transfer_indices_swept\": " << f.transfer_indices_swept << ",\n"
        << "  \"runs_with_recovery_checked\": " << f.runs_with_recovery_checked << ",\n"
        << "  \"batches_lost\": " << f.batches_lost << ",\n"
        << "  \"batches_duplicated\": " << f.batches_duplicated << "\n"
        << "}\n";
}

// Polls of the main loop come in three kinds: idle (data not ready, one
// status read), ready (data ready, FIFO not full, two status reads) and the
// batch polls. The sweep takes every transfer of the boot and of every batch
// poll, and every transfer of a seeded sample of the other two kinds, which
// repeat the same frames poll after poll.
constexpr size_t kReadyPollsSampled = 4;
constexpr size_t kIdlePollsSampled = 8;

std::vector<uint32_t> indices_to_fail(const std::vector<Transfer>& map) {
    std::map<int, std::vector<uint32_t>> by_poll;
    for (uint32_t i = 0; i < map.size(); ++i) by_poll[map[i].poll].push_back(i);
    std::vector<int> idle, ready;
    std::vector<uint32_t> out = by_poll[-1];
    for (const auto& [poll, transfers] : by_poll) {
        if (poll < 0) continue;
        bool batch = false, busy = false;
        for (uint32_t i : transfers) {
            batch = batch || map[i].role == Role::Burst;
            busy = busy || map[i].first == (kIntStatus2 | kReadBit);
        }
        if (batch) {
            out.insert(out.end(), transfers.begin(), transfers.end());
        } else {
            (busy ? ready : idle).push_back(poll);
        }
    }
    std::mt19937 pick(20649);
    for (auto [polls, count] : {std::pair{&ready, kReadyPollsSampled}, std::pair{&idle, kIdlePollsSampled}}) {
        std::shuffle(polls->begin(), polls->end(), pick);
        for (size_t k = 0; k < std::min(count, polls->size()); ++k) {
            const auto& transfers = by_poll[(*polls)[k]];
            out.insert(out.end(), transfers.begin(), transfers.end());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

class FaultSweep : public ::testing::TestWithParam<int> {};

TEST_P(FaultSweep, EveryFaultLeavesBusHeapAndRecordSoundAndLaterBatchesRight) {
    const int shard = GetParam();
    // The clean run: its transfers, one chip-select period each, are the sweep's map.
    FirmwareRun clean({}, nullptr, scenario());
    clean.execute();
    ASSERT_TRUE(clean.survived()) << clean.failures.front();
    ASSERT_EQ(clean.stop, "complete");
    ASSERT_EQ(clean.batches, kBatches);
    std::vector<Transfer> map = clean.transfer_map();
    ASSERT_EQ(map.size(), clean.transfers);
    assign_roles(map);
    const std::vector<uint32_t> indices = indices_to_fail(map);

    std::vector<Fault> faults;
    for (uint32_t index : indices) {
        for (HAL_StatusTypeDef status : {HAL_ERROR, HAL_BUSY, HAL_TIMEOUT}) {
            faults.push_back({Fault::Kind::Transfer, index, status, ClockStep::OscConfig});
        }
    }
    for (ClockStep step : {ClockStep::OscConfig, ClockStep::ClockConfig, ClockStep::PeriphClkConfig}) {
        faults.push_back({Fault::Kind::ClockStep, 0, HAL_OK, step});
    }
    faults.push_back({Fault::Kind::SpiInit, 0, HAL_OK, ClockStep::OscConfig});

    SweepFigures figures;
    figures.transfers_in_clean_run = map.size();
    std::vector<std::string> report;
    for (size_t k = static_cast<size_t>(shard); k < faults.size(); k += kShards) {
        const Fault& fault = faults[k];
        FirmwareRun run(fault, &map, scenario());
        run.execute();
        ++figures.runs;
        ++figures.faults_injected;
        figures.batches_lost += run.batches_lost;
        figures.batches_duplicated += run.batches_duplicated;
        if (fault.kind == Fault::Kind::Transfer) {
            if (leaves_chip_as_it_was(map[fault.index].role)) ++figures.runs_with_recovery_checked;
        }
        if (run.survived()) {
            ++figures.survived;
        } else if (report.size() < 12) {
            report.push_back(describe(fault, map) + ": " + run.failures.front());
        }
    }
    figures.transfer_indices_swept = indices.size();  // the whole sweep's, the same in every shard
    write_figures(shard, figures);
    std::ostringstream all;
    for (const std::string& line : report) all << "\n  " << line;
    EXPECT_EQ(figures.survived, figures.runs) << "runs that failed a check:" << all.str();
    std::printf("fault sweep shard %d: %zu runs over %zu of %zu transfer indices (%zu with recovery "
                "checked), %zu survived\n",
                shard, figures.runs, figures.transfer_indices_swept, figures.transfers_in_clean_run,
                figures.runs_with_recovery_checked, figures.survived);
}

INSTANTIATE_TEST_SUITE_P(Shard, FaultSweep, ::testing::Range(0, kShards));

}  // namespace

extern "C" void __wrap_KX_ICM20649_Get_Data(Korvex_ICM20649* ICM20649, ICM20649_Get_DATA get_data) {
    FirmwareRun* run = FirmwareRun::current;
    if (run != nullptr) run->before_poll();
    __real_KX_ICM20649_Get_Data(ICM20649, get_data);
    if (run != nullptr) run->after_poll();
}
