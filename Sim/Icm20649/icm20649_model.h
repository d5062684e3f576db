// Register-level model of the ICM-20649 six-axis IMU as seen on its SPI pins.
//
// The chip is driven only by the caller's virtual time: sampling, start-up and
// soft-reset timers run in advance_to(), lazily, so a caller may advance on
// every byte at almost no cost. Motion comes from a Scenario.
//
// Behaviours the public record of the chip leaves open are members of
// Icm20649Params with the value the model adopts by default, so a test can
// choose another. Faults are injected through Icm20649Faults, at construction
// or at any time later through faults().
//
// Measured motion becomes counts by rounding to nearest (halves away from
// zero) and saturating at the int16 limits.
//
// Observability for tests and the virtual board: side-effect-free peek/poke
// by (bank, address), a bounded log of every sample produced with its ground
// truth, the FIFO's contents by sample, a log of the samples read out of the
// FIFO, counters, and a list of bus-rule violations.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "icm20649_registers.h"
#include "scenario.h"
#include "spi_device.h"

namespace kx::sim {

struct Icm20649Params {
    // From power-on (the model's time 0) until the serial interface answers;
    // until then, as during a soft reset, SDO is not driven (a read gets
    // miso_undriven) and writes are lost. 0: the chip was powered long before
    // the run starts (a reset of the microcontroller alone).
    uint64_t register_startup_ns = 11'000'000;
    // Soft reset (PWR_MGMT_1 bit 7) takes this long, and the chip does not
    // answer meanwhile; afterwards every register is back at its reset value.
    uint64_t soft_reset_ns = 10'000'000;
    // Start-up when the chip starts sampling (wake, clock start, first sensor
    // enabled): the first sample comes one sample period after the longer
    // start-up of the sensors that are on.
    uint64_t gyro_startup_ns = 35'000'000;
    uint64_t accel_startup_ns = 20'000'000;
    // Writes while asleep are counted either way; when false they are dropped
    // (except PWR_MGMT_1 and REG_BANK_SEL, which must work to wake the chip).
    bool accept_writes_while_asleep = true;
    // Byte returned by a FIFO_R_W read of an empty FIFO.
    uint8_t empty_fifo_read = 0xFF;
    // MISO during the address byte of a frame, and during the data bytes of
    // a write frame.
    uint8_t miso_address_byte = 0x00;
    uint8_t miso_during_write = 0x00;
    // MISO when nobody drives it: a byte clocked while chip select is high,
    // or while the chip starts up or resets. The board's MISO input has no
    // pull resistor, so this is where the floating line is taken to settle.
    uint8_t miso_undriven = 0xFF;
    // Snapshot mode, a sample that does not fit whole: write the bytes that
    // fit (true) or none (false). Either way the overflow status is set. In
    // stream mode the oldest bytes make room, and the overflow status is set
    // too.
    bool fifo_partial_last_sample = true;
    // FIFO_CFG bit 0 = 1 reports an overflow in INT_STATUS_2 with one bit per
    // sensor routed to the FIFO (the FIFO_EN_2 bits 4..0 that are set); with
    // FIFO_CFG bit 0 = 0, or when this is false, bit 0 alone.
    bool fifo_cfg_per_sensor_overflow = true;
    // A FIFO reset (FIFO_RST bits 4..0 non-zero) also clears the overflow
    // bits of INT_STATUS_2. Off: like every status bit they stay set until
    // INT_STATUS_2 is read.
    bool fifo_reset_clears_overflow = false;
    // Bus rules: SCK at most this fast, these modes accepted (bit n = mode n).
    uint32_t max_spi_clock_hz = 7'000'000;
    uint8_t accepted_spi_modes = 0b1001;  // modes 0 and 3
    // Memory bounds of the logs: the oldest entries go first.
    size_t sample_log_capacity = 1u << 16;
    size_t fifo_read_log_capacity = 1u << 16;
    size_t violation_log_capacity = 1024;
};

struct Icm20649Faults {
    // No chip on the bus: MISO stuck at this level (0xFF or 0x00), nothing
    // else happens.
    std::optional<uint8_t> absent_miso;
    // A soft reset starts (registers back to reset values, bit 7 reads 1) but
    // never finishes: no sampling, writes dropped, bit 7 reads 1 for ever.
    bool reset_never_finishes = false;
    // The chip answers reads but drops every write (counted).
    bool ignore_writes = false;

    // One MISO byte XORed with a mask. The position counts, from 0, either
    // every byte exchanged while selected during the run (address bytes
    // included) or every byte popped from the FIFO through FIFO_R_W during the
    // run (so byte k of the first 4096-byte batch is index k, of the second
    // 4096 + k). Only the answer on the wire is corrupted, not the FIFO.
    struct Corruption {
        enum class Count : uint8_t { MisoByte, FifoByte };
        Count count = Count::FifoByte;
        uint64_t index = 0;
        uint8_t xor_mask = 0xFF;
    };
    std::optional<Corruption> corrupt;
};

// Every member a uint64_t count: counted repetitions of traffic multiply
// what one added (Icm20649::count_repetitions).
struct Icm20649Counters {
    uint64_t frames = 0;               // chip-select-low periods
    uint64_t bytes = 0;                // bytes exchanged while selected
    uint64_t samples_produced = 0;
    uint64_t values_saturated = 0;     // channel values beyond the full scale, cut to the int16 limit
    uint64_t fifo_whole = 0;           // samples written whole to the FIFO
    uint64_t fifo_partial = 0;         // samples cut short by a full FIFO
    uint64_t fifo_dropped = 0;         // FIFO fed but the sample got no byte (full, or held in reset)
    uint64_t fifo_bytes_overwritten = 0;  // stream mode: oldest bytes pushed out
    uint64_t fifo_bytes_popped = 0;    // FIFO_R_W reads that returned a FIFO byte
    uint64_t fifo_empty_reads = 0;     // FIFO_R_W reads of an empty FIFO
    uint64_t writes_while_asleep = 0;
    uint64_t frames_before_startup = 0;  // frames begun before the chip answered after power-on
    uint64_t frames_during_reset = 0;    // frames begun while a soft reset ran
    uint64_t writes_before_startup = 0;  // data bytes of write frames lost before the chip answered
    uint64_t writes_during_reset = 0;    // ... lost while a soft reset ran
    uint64_t writes_reserved_bits = 0;   // writes that set a bit the register map reserves
    uint64_t writes_undefined = 0;       // writes to an address the bank's map does not define
    uint64_t writes_ignored = 0;       // dropped by the ignore-writes fault
    uint64_t writes_read_only = 0;     // writes to a read-only register
    uint64_t resets_started = 0;
    uint64_t resets_completed = 0;
    uint64_t bytes_corrupted = 0;
    uint64_t bus_violations = 0;       // every byte or edge that broke a bus rule, logged or not
};

// "1 soft reset taken (1 finished)": the resets the chip took. One written
// before it answered, or while a reset ran, is lost and not counted.
std::string soft_resets_text(const Icm20649Counters& c);

inline constexpr uint64_t kNoSample = ~uint64_t{0};

// Every sample produced: the seven counts as they went into the data
// registers (accel X, Y, Z, gyro X, Y, Z, temperature), the noise-free truth
// and the measured motion (truth plus noise) they were converted from.
struct SampleRecord {
    uint64_t index = 0;        // 0, 1, 2 ... over the run
    uint64_t t_ns = 0;
    std::array<int16_t, 7> counts{};
    Motion truth;
    Motion measured;
    uint8_t fifo_bytes = 0;    // bytes of it written to the FIFO (0, partial, whole)
};

// A sample's bytes in the FIFO. Bytes loaded with poke_fifo() have kNoSample.
struct FifoEntry {
    uint64_t sample_index = kNoSample;
    uint64_t t_ns = 0;
    uint16_t first_byte = 0;   // offset within the sample of its first byte still held
    uint16_t bytes = 0;        // its bytes held (or, in the read log, popped)
};

// A sample whose first held byte was popped through FIFO_R_W.
struct FifoRead {
    FifoEntry entry;           // bytes = how many of its bytes were in the FIFO then
    uint64_t fifo_byte = 0;    // counters().fifo_bytes_popped when its first byte was popped
    uint64_t read_t_ns = 0;
};

// Writes the register map does not allow for, by register: to an address
// the bank does not define (undefined), or setting bits it reserves.
struct MapWrite {
    uint8_t bank = 0;
    uint8_t address = 0;
    bool undefined = false;
    uint8_t reserved_bits = 0;  // the reserved bits any of them set (OR)
    uint64_t count = 0;
};

struct BusViolation {
    uint64_t first_t_ns = 0;
    uint64_t last_t_ns = 0;
    uint64_t count = 0;        // consecutive bytes with the same reason
    std::string reason;
};

class Icm20649 final : public SpiDevice {
public:
    explicit Icm20649(const Icm20649Params& params = {}, std::shared_ptr<const Scenario> scenario = nullptr,
                      Icm20649Faults faults = {});
    ~Icm20649() override;

    Icm20649(const Icm20649&) = delete;
    Icm20649& operator=(const Icm20649&) = delete;

    // SpiDevice. The chip answers whatever the bus configuration; a rule
    // broken is recorded in violations().
    void advance_to(uint64_t t_ns) override;
    void chip_select(bool selected, uint64_t t_ns) override;
    uint8_t exchange(uint8_t mosi, const SpiBusConfig& bus, uint64_t t_ns) override;
    // The chip's next internal event (a sample, the end of a reset or of its
    // start-up), kNoEvent if none.
    uint64_t next_event_ns() const override;
    // Traffic that only reads registers without effects (no FIFO data, no
    // clear-on-read bit set) and writes REG_BANK_SEL with the bank it holds,
    // in whole frames, while the chip answers and no corruption is to come.
    bool repeats(std::span<const SpiTraffic> traffic) const override;
    // Counts only: no bus rule broken, no write to the map's reserved or
    // undefined bits (those are logged with their times), no event of its own.
    void repetition_starts() override;
    bool repetition_counts_only() const override;
    void count_repetitions(uint64_t times, uint64_t t_ns) override;
    void keep_logs(bool keep) override;
    // Everything the chip holds and does from now on: registers, FIFO (with
    // its samples' bookkeeping), clocks, frame, reset and start-up, counters,
    // the faults injected, and the logs of violations, map writes and FIFO
    // reads not yet taken. Not in it: parameters, scenario and callback (the
    // live object's), the register map tables, and the sample log (an
    // output, as the callback is: a restore leaves it as it stands).
    bool save_state(std::vector<uint8_t>& out) const override;
    void restore_state(std::span<const uint8_t> state) override;
    // What save_state holds, kept (the FIFO's bytes and logs only as far as
    // the bytes tried after the mark change them: a try of status polls
    // across a sample copies 4 KiB less each way).
    bool mark_state() override;
    void back_to_mark() override;

    // Backdoor by (bank, address), without the effects of a bus access (no
    // clear-on-read, no pop, no reset). REG_BANK_SEL is the same register in
    // every bank; FIFO_COUNTH/L and FIFO_R_W show the FIFO (front byte, not
    // popped) and ignore pokes. A poke changes what the chip does from now on
    // (rates, sleep, FIFO routing), as if it had always held that value.
    uint8_t peek(uint8_t bank, uint8_t address) const;
    void poke(uint8_t bank, uint8_t address, uint8_t value);
    // Appends raw bytes to the FIFO (up to its size); returns how many fitted.
    size_t poke_fifo(std::span<const uint8_t> bytes);

    size_t fifo_count() const;
    std::vector<FifoEntry> fifo_contents() const;  // oldest first
    std::vector<FifoRead> take_fifo_reads();        // and forget them

    const Icm20649Counters& counters() const;  // one object for the model's lifetime
    const std::deque<SampleRecord>& sample_log() const;
    // Called for every sample produced, after the registers and the FIFO took it.
    void set_sample_callback(std::function<void(const SampleRecord&)> callback);
    const std::vector<BusViolation>& violations() const;
    // Ordered by first occurrence; one entry per register.
    const std::vector<MapWrite>& map_writes() const;
    // The serial interface answers: started up after power-on and not in a
    // soft reset.
    bool answering() const;

    uint64_t now_ns() const;
    bool in_reset() const;
    bool asleep() const;
    // Samples are being produced (or will be once the start-up delay is over).
    bool sampling() const;
    // Rate the current configuration samples at, in Hz; 0 when not sampling.
    double output_rate_hz() const;
    uint8_t selected_bank() const;

    Icm20649Faults& faults();
    const Icm20649Params& params() const;
    const Scenario& scenario() const;

private:
    struct State;
    std::unique_ptr<State> s_;
    std::unique_ptr<State> mark_;  // mark_state()'s copy (not part of the state)
    // Where the repetition being counted started (not part of the state).
    struct Repetition {
        Icm20649Counters c;
        uint64_t miso_bytes = 0;
        uint64_t next_event = 0;
    };
    std::optional<Repetition> repetition_;
};

}  // namespace kx::sim
