// The firmware image on the virtual board: its set-up as the chip sees it,
// its batches against the bytes the sensor sent, and how it ends when the
// board or the sensor fails.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <deque>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>

#include "board_test_support.h"
#include "Core/debug_unit.h"
#include "Core/exceptions.h"
#include "Run/firmware_record.h"
#include "Stm32f303/flash_if.h"
#include "Stm32f303/gpio.h"
#include "Stm32f303/rcc.h"
#include "stm32f303xc.h"
#include "Core/systick.h"

namespace kx::board::test {
namespace {

constexpr uint64_t kMs = 1'000'000;

int16_t be16(const std::vector<uint8_t>& b, size_t i) {
    return static_cast<int16_t>((b[i] << 8) | b[i + 1]);
}

bool frame_is(const SpiFrame& f, std::vector<uint8_t> mosi) { return f.mosi == mosi; }

// Frames that read INT_STATUS_1 (bank 0, 0x1A): the polling loop's first read.
size_t status_polls(const std::vector<SpiFrame>& frames, size_t from = 0) {
    size_t n = 0;
    for (size_t i = from; i < frames.size(); ++i) n += frame_is(frames[i], {0x9A, 0x00});
    return n;
}

// ---- set-up as the chip sees it ----

// A suite's shared run; a missing image fails every test of the suite.
class SharedRun : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(run_, nullptr) << error_; }
    static void start(FirmwareSetup setup, const std::function<void(FirmwareRun&)>& drive) {
        try {
            run_ = new FirmwareRun(std::move(setup));
            drive(*run_);
        } catch (const std::exception& e) {
            error_ = e.what();
        }
    }
    static void TearDownTestSuite() {
        delete run_;
        run_ = nullptr;
    }
    static inline FirmwareRun* run_ = nullptr;
    static inline std::string error_;
};

// The sensor powered since before the reset (as after a reset from the
// debugger): the set-up meets a chip that answers. A cold start follows.
class FirmwareBoot : public SharedRun {
protected:
    static void SetUpTestSuite() {
        FirmwareSetup s;
        s.sensor.register_startup_ns = 0;
        start(s, [](FirmwareRun& r) { r.run_until(120 * kMs); });
    }
};

TEST_F(FirmwareBoot, ClockTreeRunsAt72MHzFromTheCrystal) {
    ASSERT_FALSE(run_->board().stopped()) << run_->board().stop_info().message;
    RccModel& rcc = run_->board().rcc();
    EXPECT_EQ(run_->board().core_hz(), 72'000'000u);
    EXPECT_EQ(rcc.sysclk_hz(), 72'000'000u);
    EXPECT_EQ(rcc.pclk1_hz(), 36'000'000u);
    EXPECT_EQ(rcc.pclk2_hz(), 72'000'000u);
    EXPECT_EQ(run_->board().flash().latency(), 2u);
    EXPECT_EQ(run_->board().diagnostics().count(Category::Timing), 0u);
}

TEST_F(FirmwareBoot, SysTickFiresEveryMillisecondAtPriority15) {
    EXPECT_EQ(run_->board().exceptions().priority_byte(kExcSysTick), 0xF0u);
    const std::vector<uint64_t> at = run_->rec.entry_cycles(kExcSysTick);
    ASSERT_GT(at.size(), 100u);
    // The last 50 ticks run on the 72 MHz clock: 72000 cycles apart, give or
    // take the block in which each is taken.
    for (size_t i = at.size() - 50; i < at.size(); ++i) {
        EXPECT_NEAR(static_cast<double>(at[i] - at[i - 1]), 72000.0, 200.0) << "tick " << i;
    }
    // And in virtual time: 1 ms apart.
    std::vector<uint64_t> t;
    for (const ExceptionEvent& e : run_->rec.exceptions) {
        if (e.entry && e.exc == kExcSysTick) t.push_back(e.t_ns);
    }
    EXPECT_NEAR(static_cast<double>(t.back() - t[t.size() - 51]) / 50.0, 1e6, 3e3);
}

TEST_F(FirmwareBoot, Spi1ClocksAt2p25MHzInMode0) {
    ASSERT_FALSE(run_->rec.timing.empty());
    for (const BusTiming& b : run_->rec.timing) {
        EXPECT_EQ(b.bit_rate_hz, 2'250'000u);
        EXPECT_FALSE(b.cpol);
        EXPECT_FALSE(b.cpha);
        EXPECT_FALSE(b.lsb_first);
        EXPECT_EQ(b.bits, 8u);
    }
    // A byte takes its 8 bit times: 3.556 us back to back inside a frame.
    const auto& f = run_->frames().at(0);
    ASSERT_GE(f.mosi.size(), 2u);
    EXPECT_GE(f.end_ns - f.start_ns, 2 * 3555u);
    EXPECT_TRUE(run_->sensor().violations().empty())
        << run_->sensor().violations().front().reason;
}

TEST_F(FirmwareBoot, ChipSelectIsHighFromTheFirstInstantItIsAnOutput) {
    bool seen_output = false;
    for (const PinEvent& e : run_->rec.pins) {
        if (e.port != 'C' || e.pin != 13) continue;
        if (e.mode == GPIO_MODER_OUTPUT && !seen_output) {
            seen_output = true;
            EXPECT_TRUE(e.level) << "PC13 became an output driving low at " << e.t_ns << " ns";
        }
    }
    EXPECT_TRUE(seen_output);
    // The first falling edge of chip select opens the first frame.
    ASSERT_FALSE(run_->rec.cs.empty());
    EXPECT_TRUE(run_->rec.cs.front().selected);
    ASSERT_FALSE(run_->rec.bytes.empty());
    EXPECT_LE(run_->rec.cs.front().t_ns, run_->rec.bytes.front().start_ns);
}

TEST_F(FirmwareBoot, FirstFramesReadRegBankSelThenWhoAmI) {
    const auto& f = run_->frames();
    ASSERT_GE(f.size(), 3u);
    EXPECT_EQ(f[0].mosi, (std::vector<uint8_t>{0xFF, 0x00})) << "read REG_BANK_SEL";
    // Bank 0 with the other bits as they read back (0 after power-up).
    EXPECT_EQ(f[1].mosi, (std::vector<uint8_t>{0x7F, static_cast<uint8_t>(f[0].miso[1] & 0xCF)}));
    EXPECT_EQ(f[2].mosi, (std::vector<uint8_t>{0x80, 0x00})) << "read WHO_AM_I";
    EXPECT_EQ(f[2].miso[1], 0xE1);
    const auto rec = read_record(run_->board());
    ASSERT_TRUE(rec);
    EXPECT_EQ(record_uint(rec->bytes, "WHO_AM_I"), 0xE1u);
}

// Two writes of the set-up that the sensor's register map does not allow
// for: the INT2 pin settings go to bits 7..5 of INT_ENABLE_1, which only
// defines bit 0 (the chip has no such fields there), and the DMP low-power
// bit goes to bank 0, 0x54, where bank 0 has no register (the map puts
// MOD_CTRL_USR in bank 2).
TEST_F(FirmwareBoot, TheSetUpWritesReservedBitsOfIntEnable1AndBank0Address0x54) {
    const auto& writes = run_->sensor().map_writes();
    ASSERT_EQ(writes.size(), 2u);
    bool int_enable_1 = false, undefined_0x54 = false;
    for (const kx::sim::MapWrite& m : writes) {
        int_enable_1 |= m.bank == 0 && m.address == 0x11 && !m.undefined && m.reserved_bits == 0xE0;
        undefined_0x54 |= m.bank == 0 && m.address == 0x54 && m.undefined;
    }
    EXPECT_TRUE(int_enable_1);
    EXPECT_TRUE(undefined_0x54);
}

// ---- cold start: sensor and microcontroller powered up together ----

// The set-up first reads the sensor about 7 ms after power-on, before the
// chip's register start-up time (11 ms assumed) is over: every byte of those
// frames reads the undriven line. It reads the identity again, a millisecond
// apart, until the chip answers with its own, and only then resets it, so the
// soft reset reaches a chip that listens.
class FirmwareColdStart : public SharedRun {
protected:
    static void SetUpTestSuite() {
        start({}, [](FirmwareRun& r) { r.run_until(120 * kMs); });
    }
};

TEST_F(FirmwareColdStart, TheIdentityIsReadAgainUntilTheChipAnswers) {
    const auto& sensor = run_->sensor();
    const uint64_t answers_from = sensor.params().register_startup_ns;
    size_t early = 0, early_identity_reads = 0;
    std::optional<SpiFrame> first_answer;
    for (const SpiFrame& f : run_->frames()) {
        if (f.start_ns >= answers_from) {
            if (f.mosi == std::vector<uint8_t>{0x80, 0x00}) {
                first_answer = f;
                break;
            }
            continue;
        }
        ++early;
        early_identity_reads += f.mosi == std::vector<uint8_t>{0x80, 0x00};
        EXPECT_EQ(f.miso, std::vector<uint8_t>(f.miso.size(), sensor.params().miso_undriven)) << f.start_ns;
    }
    ASSERT_GE(early_identity_reads, 2u) << "the first identity read comes before the start-up is over";
    EXPECT_EQ(sensor.counters().frames_before_startup, early);
    ASSERT_TRUE(first_answer) << "no identity read once the chip answered";
    EXPECT_EQ(first_answer->miso[1], 0xE1);
    EXPECT_LT(first_answer->start_ns, answers_from + 2 * kMs) << "read again a millisecond apart";
    const auto rec = read_record(run_->board());
    ASSERT_TRUE(rec);
    EXPECT_EQ(record_uint(rec->bytes, "WHO_AM_I"), 0xE1u);
}

TEST_F(FirmwareColdStart, TheResetReachesTheChipAndFinishes) {
    const auto& sensor = run_->sensor();
    EXPECT_EQ(sensor.counters().resets_started, 1u);
    EXPECT_EQ(sensor.counters().resets_completed, 1u);
    const auto& frames = run_->frames();
    const auto reset_write = std::find_if(frames.begin(), frames.end(), [](const SpiFrame& f) {
        return f.mosi.size() == 2 && f.mosi[0] == 0x06 && (f.mosi[1] & 0x80) != 0;
    });
    ASSERT_NE(reset_write, frames.end());
    EXPECT_GE(reset_write->start_ns, sensor.params().register_startup_ns) << "reset before the chip answered";
    const auto rec = read_record(run_->board());
    ASSERT_TRUE(rec);
    EXPECT_EQ(record_uint(rec->bytes, "RESET"), 0u) << "DONE";
    EXPECT_EQ(sensor.peek(0, 0x06), 0x01) << "awake, auto clock: the configuration after the reset landed";
    EXPECT_FALSE(run_->board().stopped()) << run_->board().stop_info().message;
}

// ---- the register path: a test image whose loop reads the data registers ----

// One data value as the firmware read it: the high and the low byte, each in
// a frame of its own, and the samples that were in the registers while each
// frame ran (the chip may take a new sample between the two reads).
struct RegisterRead {
    uint8_t address = 0;
    const SpiFrame* frame = nullptr;
};

class FirmwareRegisterPath : public SharedRun {
protected:
    static void SetUpTestSuite() {
        FirmwareSetup s;
        s.image = register_path_image();
        s.scenario = "vibration";  // every sample differs
        s.noise_seed = 3;
        start(s, [](FirmwareRun& r) {
            // At every entry of the loop's call the record holds the last
            // call's results: keep them with the frames that made them.
            const uint32_t entry = r.symbol_address("KX_ICM20649_Get_Data");
            r.board().add_code_probe(entry, [&r](uint32_t) {
                if (const auto rec = read_record(r.board())) {
                    snapshots_.push_back({rec->bytes, r.frames().size()});
                }
            });
            r.run_until(300 * kMs);
        });
    }
    struct Snapshot {
        std::vector<uint8_t> record;
        size_t frames;  // frames finished by then
    };
    static inline std::vector<Snapshot> snapshots_;
};

// The samples the model held in its data registers while a frame ran: the
// latest produced before its start, and the latest before its end.
std::pair<const kx::sim::SampleRecord*, const kx::sim::SampleRecord*> samples_during(
    const std::deque<kx::sim::SampleRecord>& log, const SpiFrame& f) {
    const kx::sim::SampleRecord* at_start = nullptr;
    const kx::sim::SampleRecord* at_end = nullptr;
    for (const auto& s : log) {
        if (s.t_ns <= f.start_ns) at_start = &s;
        if (s.t_ns <= f.end_ns) at_end = &s;
    }
    return {at_start, at_end};
}

TEST_F(FirmwareRegisterPath, EverySampleReadIsConvertedFromTheBytesTheSensorHeld) {
    ASSERT_FALSE(run_->board().stopped()) << run_->board().stop_info().message;
    const auto& frames = run_->frames();
    const auto& log = run_->sensor().sample_log();
    ASSERT_FALSE(log.empty());
    ASSERT_GT(log.front().t_ns, 0u);
    // Value k of the record, in the model's order: accel X, Y, Z, gyro X, Y, Z, temperature.
    struct Channel {
        const char* raw;
        const char* converted;
        uint8_t high_address;
    };
    const Channel channels[7] = {
        {"REGISTER_RAW_ACCEL_X", "VALID_ACCEL_DATA_X", 0x2D}, {"REGISTER_RAW_ACCEL_Y", "VALID_ACCEL_DATA_Y", 0x2F},
        {"REGISTER_RAW_ACCEL_Z", "VALID_ACCEL_DATA_Z", 0x31}, {"REGISTER_RAW_GYRO_X", "VALID_GYRO_DATA_X", 0x33},
        {"REGISTER_RAW_GYRO_Y", "VALID_GYRO_DATA_Y", 0x35},   {"REGISTER_RAW_GYRO_Z", "VALID_GYRO_DATA_Z", 0x37},
        {"REGISTER_RAW_TEMP", "VALID_TEMP_DATA", 0x39}};

    size_t samples_checked = 0, from_frame = 0;
    uint8_t bank = 0;
    for (const Snapshot& snap : snapshots_) {
        // The data-register reads of the call that ended here, by address.
        std::array<const SpiFrame*, 0x3B> read_at{};
        bool any = false;
        for (size_t i = from_frame; i < snap.frames; ++i) {
            const SpiFrame& f = frames[i];
            if (f.mosi.size() == 2 && f.mosi[0] == 0x7F) bank = static_cast<uint8_t>((f.mosi[1] >> 4) & 3);
            const uint8_t address = f.mosi.empty() ? 0 : f.mosi[0] & 0x7F;
            if (bank == 0 && f.mosi.size() == 2 && (f.mosi[0] & 0x80) && address >= 0x2D && address <= 0x3A) {
                read_at[address] = &f;
                any = true;
            }
        }
        from_frame = snap.frames;
        if (!any) continue;
        ++samples_checked;
        const float accel_sf = static_cast<float>(record_uint(snap.record, "ACCEL_SCALE_FACTOR"));
        const float gyro_sf = record_f32(snap.record, "PRECISE_GYRO_SF");
        for (size_t k = 0; k < 7; ++k) {
            const Channel& c = channels[k];
            const SpiFrame* hi = read_at[c.high_address];
            const SpiFrame* lo = read_at[c.high_address + 1];
            ASSERT_TRUE(hi && lo) << c.raw << ": not read in call " << samples_checked;
            // The bytes on the bus are bytes the sensor held in that register.
            for (const auto& [frame, shift] : {std::pair{hi, 8}, std::pair{lo, 0}}) {
                const auto [a, b] = samples_during(log, *frame);
                ASSERT_TRUE(a || b) << "a data register read before the first sample";
                const auto byte_of = [&](const kx::sim::SampleRecord* s) {
                    return s ? static_cast<uint8_t>(static_cast<uint16_t>(s->counts[k]) >> shift) : -1;
                };
                EXPECT_TRUE(frame->miso[1] == byte_of(a) || frame->miso[1] == byte_of(b))
                    << c.raw << (shift ? " high" : " low") << " byte at " << frame->start_ns << " ns";
            }
            int16_t raw = 0;
            std::memcpy(&raw, snap.record.data() + record_offset(c.raw), sizeof raw);
            ASSERT_EQ(static_cast<uint16_t>(raw), static_cast<uint16_t>(hi->miso[1] << 8 | lo->miso[1])) << c.raw;
            const float expected = k < 3   ? static_cast<float>(raw) / accel_sf
                                   : k < 6 ? static_cast<float>(raw) / gyro_sf
                                           : static_cast<float>(static_cast<double>(raw) / 333.87 + 21.0 - 3.5);
            const float got = record_f32(snap.record, c.converted);
            ASSERT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << c.converted << " " << got << " != " << expected;
        }
    }
    // 562.5 samples a second from about 0.07 s on: over a hundred reads by 0.3 s.
    EXPECT_GE(samples_checked, 100u);
    const auto last = read_record(run_->board());
    ASSERT_TRUE(last);
    EXPECT_EQ(record_uint(last->bytes, "GET_DATA"), 0u) << "FROM_REGISTER";
    EXPECT_EQ(record_uint(last->bytes, "FIFO"), 0u) << "FIFO_DISABLE";
}

// ---- batches ----

class FirmwareBatches : public SharedRun {
protected:
    static void SetUpTestSuite() {
        FirmwareSetup s;
        s.scenario = "vibration";  // every sample differs: a mixed-up packet shows
        s.noise_seed = 7;
        start(s, [](FirmwareRun& r) { r.run_until_batches(2, 2000 * kMs); });
    }
};

TEST_F(FirmwareBatches, ArriveAtTheRateTheSensorFillsItsFifo) {
    const auto& b = run_->batches();
    ASSERT_GE(b.size(), 2u) << run_->board().stop_info().message;
    const double rate = run_->sensor().output_rate_hz();
    EXPECT_DOUBLE_EQ(rate, 562.5);
    // A full FIFO is 292 packets and 8 bytes of the 293rd; the next batch can
    // start filling only once the burst has emptied it.
    const double fill_s = 293.0 / rate;
    const double burst_s = 4097 * 8 / 2.25e6;
    const double gap = static_cast<double>(b[1].t_ns - b[0].t_ns) / 1e9;
    EXPECT_GT(gap, fill_s + burst_s);
    EXPECT_LT(gap, fill_s + burst_s + 0.030) << "polling and the 6 ms FIFO reset add little";
    EXPECT_EQ(b[0].burst_end_ns - b[0].burst_start_ns > static_cast<uint64_t>(burst_s * 1e9), true);
}

TEST_F(FirmwareBatches, RecordHoldsTheBurstConvertedToUnits) {
    ASSERT_GE(run_->batches().size(), 1u);
    const BatchSummary& b = run_->batches()[0];
    const std::vector<uint8_t>& fifo = b.burst_miso;
    ASSERT_EQ(fifo.size(), 4096u);
    const std::vector<uint8_t>& rec = b.record.bytes;
    // The raw bytes as they came over the wire.
    EXPECT_EQ(0, std::memcmp(rec.data() + record_offset("FIFO_DATA"), fifo.data(), fifo.size()));
    // Full scales +-4 g and +-1000 dps: 8192 counts per g, 32.8 per dps.
    // Temperature on this path: counts / 333.87 + 25 - 3.5, in double.
    const char* const accel[3] = {"VALID_FIFO_ACCEL_X", "VALID_FIFO_ACCEL_Y", "VALID_FIFO_ACCEL_Z"};
    const char* const gyro[3] = {"VALID_FIFO_GYRO_X", "VALID_FIFO_GYRO_Y", "VALID_FIFO_GYRO_Z"};
    size_t mismatches = 0;
    for (size_t p = 0; p < 292; ++p) {
        const size_t o = 14 * p;
        for (int a = 0; a < 3; ++a) {
            mismatches += record_f32(rec, accel[a], p) != static_cast<float>(be16(fifo, o + 2 * a)) / 8192.0f;
            mismatches += record_f32(rec, gyro[a], p) != static_cast<float>(be16(fifo, o + 6 + 2 * a)) / 32.8f;
        }
        const float temp = static_cast<float>(be16(fifo, o + 12) / 333.87 + 25.0 - 3.5);
        mismatches += record_f32(rec, "VALID_FIFO_TEMP", p) != temp;
    }
    EXPECT_EQ(mismatches, 0u);
    // The partial packet: acceleration and gyro X from its 8 bytes.
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(record_f32(rec, accel[a], 292), static_cast<float>(be16(fifo, 4088 + 2 * a)) / 8192.0f);
    }
    EXPECT_EQ(record_f32(rec, gyro[0], 292), static_cast<float>(be16(fifo, 4094)) / 32.8f);
    // The vibration is there: accelerometer Z swings around 1 g.
    float lo = 10, hi = -10;
    for (size_t p = 0; p < 292; ++p) {
        lo = std::min(lo, record_f32(rec, accel[2], p));
        hi = std::max(hi, record_f32(rec, accel[2], p));
    }
    EXPECT_LT(lo, 0.7f);
    EXPECT_GT(hi, 1.3f);
}

// The burst's two buffers as the allocator hands them out: a breakpoint on
// malloc reads the size asked for and the caller, one on the caller's return
// the block given. Both lie in Heap_Mem, held at the same time, apart.
TEST_F(FirmwareBatches, HeapServesBothBurstBuffersAtOnce) {
    FirmwareRun r;
    Board& b = r.board();
    const uint32_t malloc_at = r.symbol_address("malloc") & ~1u;
    const auto burst = r.image().find("KX_ICM20649_Burst_Read");
    ASSERT_TRUE(burst);
    const uint32_t burst_at = burst->address & ~1u;
    struct Block {
        uint32_t size = 0, address = 0;
    };
    std::vector<Block> blocks;
    uint32_t asked = 0, back_at = 0;  // the burst's call in progress
    b.debug().attach();
    ASSERT_TRUE(b.debug().set_breakpoint(malloc_at));
    while (blocks.size() < 2) {
        const StopInfo& s = b.run_until_ns(2000 * kMs);
        ASSERT_EQ(s.reason, StopInfo::Reason::DebugHalt) << "no burst's buffers by " << b.now_ns() << " ns";
        const uint32_t pc = b.pc();
        if (pc == malloc_at) {
            const uint32_t lr = static_cast<uint32_t>(b.cpu_register(UC_ARM_REG_LR)) & ~1u;
            if (lr >= burst_at && lr < burst_at + burst->size) {
                asked = static_cast<uint32_t>(b.cpu_register(UC_ARM_REG_R0));
                back_at = lr;
                ASSERT_TRUE(b.debug().set_breakpoint(back_at));
            }
            // Past the breakpoint at the PC, which would hit again.
            ASSERT_TRUE(b.debug().clear_breakpoint(malloc_at));
            b.debug().step();
            b.run_until_ns(2000 * kMs);
            ASSERT_TRUE(b.debug().set_breakpoint(malloc_at));
        } else {
            ASSERT_EQ(pc, back_at);
            blocks.push_back({asked, static_cast<uint32_t>(b.cpu_register(UC_ARM_REG_R0))});
            ASSERT_TRUE(b.debug().clear_breakpoint(back_at));
        }
        b.debug().resume();
    }
    b.debug().clear_all();
    b.debug().resume();
    r.run_until_batches(1, 2000 * kMs);
    ASSERT_EQ(r.batches().size(), 1u) << r.board().stop_info().message;

    const uint32_t heap = r.symbol_address("Heap_Mem");
    const uint32_t heap_end = heap + r.image().find("Heap_Mem")->size;
    const Block& tx = blocks[0];
    const Block& rx = blocks[1];
    for (const Block& blk : blocks) {
        EXPECT_EQ(blk.size, 4097u) << "the address byte and the FIFO";
        EXPECT_GE(blk.address, heap);
        EXPECT_LE(blk.address + blk.size, heap_end);
    }
    EXPECT_TRUE(tx.address + tx.size <= rx.address || rx.address + rx.size <= tx.address)
        << "the blocks overlap: " << std::hex << tx.address << " and " << rx.address;
    // What went through them, as far as the allocator's own bookkeeping in
    // a freed block's first bytes leaves it: the FIFO received, zeros sent.
    std::vector<uint8_t> got(rx.size), sent(tx.size);
    ASSERT_TRUE(b.read_memory(rx.address, got.data(), got.size()));
    ASSERT_TRUE(b.read_memory(tx.address, sent.data(), sent.size()));
    const std::vector<uint8_t>& fifo = r.batches().back().burst_miso;
    ASSERT_EQ(fifo.size(), 4096u);
    EXPECT_TRUE(std::equal(fifo.begin() + 16, fifo.end(), got.begin() + 17));
    EXPECT_EQ(std::count(sent.begin() + 16, sent.end(), 0), static_cast<std::ptrdiff_t>(sent.size() - 16));
}

TEST_F(FirmwareBatches, SensorSamplesAndDeliveredSamplesAddUp) {
    const auto& c = run_->sensor().counters();
    const size_t batches = run_->batches().size();
    EXPECT_GE(c.samples_produced, batches * 293u);
    // Each batch emptied a FIFO that held 292 whole packets and a partial one.
    EXPECT_GE(c.fifo_whole, batches * 292u);
    EXPECT_GE(c.fifo_partial, batches);
    EXPECT_EQ(c.fifo_bytes_popped, batches * 4096u);
    EXPECT_EQ(run_->board().diagnostics().count(Category::Fault), 0u);
    EXPECT_EQ(run_->board().diagnostics().count(Category::BusRule), 0u);
}

// ---- when the board fails ----

TEST(FirmwareFaults, CrystalThatNeverStartsStopsInErrorHandlerBeforeAnyPin) {
    FirmwareSetup s;
    s.board.hse_never_ready = true;
    FirmwareRun r(s);
    const StopInfo& stop = r.run_until(1000 * kMs);
    ASSERT_EQ(stop.reason, StopInfo::Reason::EndlessLoop) << stop.message;
    EXPECT_EQ(stop.symbol, "Error_Handler");
    EXPECT_EQ(r.board().cpu_register(UC_ARM_REG_PRIMASK) & 1u, 1u) << "interrupts masked";
    // No pin configured: no port clocked, every mode register as at reset.
    for (char port : {'A', 'B', 'C', 'F'}) {
        EXPECT_FALSE(r.board().rcc().gpio_clock_on(port - 'A')) << port;
    }
    EXPECT_EQ(r.board().gpio('A').peek(0x00), GPIOA_MODER_RESET);
    EXPECT_EQ(r.board().gpio('B').peek(0x00), GPIOB_MODER_RESET);
    EXPECT_EQ(r.board().gpio('C').peek(0x00), 0u);
    EXPECT_TRUE(r.rec.pins.empty());
    EXPECT_TRUE(r.rec.bytes.empty());
    EXPECT_TRUE(r.rec.cs.empty());
    // The tick stops with it: run on through the loop and no SysTick is taken.
    const uint64_t stopped_at = stop.t_ns;
    FirmwareSetup on = s;
    on.board.stop_on_endless_loop = false;
    FirmwareRun r2(on);
    r2.run_until(stopped_at + 30 * kMs);
    EXPECT_FALSE(r2.board().stopped());
    std::vector<uint64_t> ticks;
    for (const ExceptionEvent& e : r2.rec.exceptions) {
        if (e.entry && e.exc == kExcSysTick) ticks.push_back(e.t_ns);
    }
    ASSERT_FALSE(ticks.empty()) << "the tick ran while the crystal was awaited";
    EXPECT_LT(ticks.back(), stopped_at);
    EXPECT_TRUE(r2.board().exceptions().pending(kExcSysTick)) << "pending, masked by PRIMASK";
}

TEST(FirmwareFaults, Spi1WithoutItsClockStopsInErrorHandlerAfterThePins) {
    FirmwareSetup s;
    s.board.spi1_clock_ignored = true;
    FirmwareRun r(s);
    const StopInfo& stop = r.run_until(1000 * kMs);
    ASSERT_EQ(stop.reason, StopInfo::Reason::EndlessLoop) << stop.message;
    EXPECT_EQ(stop.symbol, "Error_Handler");
    GpioModel& c = r.board().gpio('C');
    EXPECT_EQ(c.mode(13), GPIO_MODER_OUTPUT);
    EXPECT_TRUE(c.level(13)) << "chip select high";
    GpioModel& b = r.board().gpio('B');
    for (unsigned pin : {3u, 4u, 5u}) EXPECT_TRUE(b.in_alternate(pin, 5)) << "PB" << pin;
    EXPECT_TRUE(r.rec.bytes.empty());
    EXPECT_TRUE(r.rec.cs.empty()) << "chip select never went low";
    EXPECT_GE(r.board().diagnostics().find(Category::ClockOff, "SPI1").size(), 1u);
}

TEST(FirmwareFaults, AbsentSensorBootsToThePollingLoopAfterTheBoundedReset) {
    struct Case {
        const char* name;
        uint8_t miso;
    };
    for (const Case c : {Case{"MISO high", 0xFF}, Case{"MISO low", 0x00}}) {
        FirmwareSetup s;
        s.sensor_faults.absent_miso = c.miso;
        FirmwareRun r(s);
        const StopInfo& stop = r.run_until(1500 * kMs);
        EXPECT_EQ(stop.reason, StopInfo::Reason::TimeLimit) << c.name << ": " << stop.message;
        const auto rec = read_record(r.board());
        ASSERT_TRUE(rec);
        // The reset bit reads back as MISO holds it: stuck high, the driver
        // gives up after its reset passes and records FAILED.
        EXPECT_EQ(record_uint(rec->bytes, "RESET"), c.miso ? 1u : 0u) << c.name;
        // The main loop polls the status, and nothing ever reads the FIFO.
        size_t first_poll = r.frames().size();
        for (size_t i = 0; i < r.frames().size(); ++i) {
            if (frame_is(r.frames()[i], {0x9A, 0x00})) {
                first_poll = i;
                break;
            }
        }
        ASSERT_LT(first_poll, r.frames().size()) << c.name << ": never reached the polling loop";
        EXPECT_LT(r.frames()[first_poll].start_ns, 1400 * kMs) << c.name;
        EXPECT_GT(status_polls(r.frames(), first_poll), 100u) << c.name;
        EXPECT_TRUE(r.batches().empty()) << c.name;
    }
}

TEST(FirmwareFaults, AnUnexpectedDeviceInterruptStopsInDefaultHandler) {
    FirmwareRun r;
    r.run_until(150 * kMs);
    // As if something had enabled and raised the RCC interrupt.
    const int irq = kExcIrq0 + 5;
    r.board().exceptions().set_enabled(irq, true);
    r.board().pend_exception(irq);
    const StopInfo& stop = r.run_until(200 * kMs);
    EXPECT_EQ(stop.reason, StopInfo::Reason::EndlessLoop) << stop.message;
    EXPECT_EQ(stop.symbol, "Default_Handler");
    EXPECT_EQ(stop.exception, irq);
}

// ---- exceptions the firmware does not use ----

// The FIFO bursts of a run: what the sensor sent in each 4097-byte frame.
template <typename Frames>
std::vector<std::vector<uint8_t>> bursts(const Frames& frames) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& f : frames) {
        if (f.mosi.size() == 4097) out.push_back(f.miso);
    }
    return out;
}

TEST(FirmwareExceptions, SvcPendSvAndDebugMonitorReturnWithNoEffect) {
    // The same run with and without an exception injected at 200 ms: the
    // handler runs and returns, and the firmware's traffic and record stay
    // exactly those of the undisturbed run.
    FirmwareRun plain;
    plain.run_until(650 * kMs);
    ASSERT_EQ(plain.batches().size(), 1u);
    for (int exc : {kExcSvc, kExcPendSv, kExcDebugMon}) {
        FirmwareRun r;
        r.run_until(200 * kMs);
        r.board().pend_exception(exc);
        const StopInfo& stop = r.run_until(650 * kMs);
        EXPECT_EQ(stop.reason, StopInfo::Reason::TimeLimit) << exception_name(exc) << ": " << stop.message;
        size_t entries = 0, returns = 0;
        for (const ExceptionEvent& e : r.rec.exceptions) {
            if (e.exc != exc) continue;
            (e.entry ? entries : returns) += 1;
        }
        EXPECT_EQ(entries, 1u) << exception_name(exc);
        EXPECT_EQ(returns, 1u) << exception_name(exc);
        ASSERT_EQ(r.batches().size(), 1u) << exception_name(exc);
        EXPECT_EQ(r.batches()[0].record.bytes, plain.batches()[0].record.bytes) << exception_name(exc);
        // The handler's few cycles may shift the idle polls against the sensor's
        // sample clock, so their number can differ; the data the firmware
        // fetched cannot.
        EXPECT_EQ(bursts(r.frames()), bursts(plain.frames())) << exception_name(exc);
    }
}

// ---- determinism ----

TEST(FirmwareDeterminism, TwoRunsGiveTheSameTraceByteForByte) {
    FirmwareSetup s;
    s.scenario = "rotate-z";
    s.noise_seed = 3;
    FirmwareRun a(s), b(s);
    a.run_until(620 * kMs);
    b.run_until(620 * kMs);
    ASSERT_EQ(a.frames().size(), b.frames().size());
    ASSERT_GE(a.batches().size(), 1u);
    size_t differ = 0;
    for (size_t i = 0; i < a.frames().size(); ++i) {
        const SpiFrame& x = a.frames()[i];
        const SpiFrame& y = b.frames()[i];
        differ += x.start_ns != y.start_ns || x.end_ns != y.end_ns || x.mosi != y.mosi || x.miso != y.miso;
    }
    EXPECT_EQ(differ, 0u);
    EXPECT_EQ(a.board().stats().instructions, b.board().stats().instructions);
    EXPECT_EQ(a.board().now_ns(), b.board().now_ns());
    EXPECT_EQ(a.batches()[0].record.bytes, b.batches()[0].record.bytes);
    EXPECT_EQ(a.rec.entry_cycles(kExcSysTick), b.rec.entry_cycles(kExcSysTick));
}

}  // namespace
}  // namespace kx::board::test
