/*
 * Simulates an ICM-20649 motion sensor down to its SPI bytes and registers. Time enters through
 * the calls: a chip select or a byte first advances the model, which runs the start-up end, reset
 * end and samples now due, in time order, and only then acts on the registers. A register write
 * may re-derive the sample clock; a sample fills the data registers, and the FIFO is fed from
 * those. The changing state sits in one State struct, so that a mark or saved bytes can take the
 * chip back. Saving and restoring must agree field by field.
 */
#include "icm20649_model.h"

#include <algorithm>
#include <cmath>
#include <bit>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "state_bytes.h"

namespace kx::sim {

using namespace icm20649;

namespace {

// Stands for "no such event". Being the largest time, it loses every std::min in
// update_next_event, so an unset event needs no flag of its own.
constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

// Round to nearest (halves away from zero), then saturate like the chip's
// 16-bit output registers; a value cut to a limit is counted.
int16_t to_counts(double value, double counts_per_unit, uint64_t& saturated) {
    const double x = std::round(value * counts_per_unit);
    // NaN passes neither limit test below, and casting it to an integer is undefined, so it has to
    // leave here.
    if (std::isnan(x)) return 0;
    // Strict comparisons count only values that really lose something; exactly 32767 or -32768 is
    // stored unchanged. The inclusive tests below then return the limits.
    if (x > 32767.0 || x < -32768.0) ++saturated;
    if (x >= 32767.0) return 32767;
    if (x <= -32768.0) return -32768;
    return static_cast<int16_t>(x);
}

// Sample clock: sample n falls at anchor + n * num_ns / den, in whole
// nanoseconds without drift (the period of 1125 Hz is not a whole number).
struct SampleClock {
    // One period is whole_ns + rem_num / den nanoseconds. For 1125 Hz that is 888888 + 1000/1125.
    uint64_t whole_ns = 0;
    uint64_t rem_num = 0;
    uint64_t den = 1;
    // The fraction of a nanosecond owed so far, in units of 1/den. It stays below den between
    // steps.
    uint64_t acc = 0;

    // den_hz must not be zero. Clearing acc starts a new phase, so the next step counts from
    // whatever time the caller passes in.
    void set(uint64_t num_ns, uint64_t den_hz) {
        whole_ns = num_ns / den_hz;
        rem_num = num_ns % den_hz;
        den = den_hz;
        acc = 0;
    }
    // Both acc and rem_num are below den, so one carry per step is enough. At 1125 Hz, nine steps
    // carry eight times: 9 * 888888 + 8 = 8000000 ns, exactly 9/1125 s.
    uint64_t step(uint64_t t) {
        t += whole_ns;
        acc += rem_num;
        if (acc >= den) {
            acc -= den;
            ++t;
        }
        return t;
    }
};

// One batch of bytes in the FIFO, usually a sample. popped_any is set by the first byte that
// leaves, read or pushed out, so that a batch enters the read log at most once.
struct HeldEntry {
    FifoEntry e;
    bool popped_any = false;
};

}  // namespace

// Everything that changes in the chip, plus its parameters and register tables. The same type also
// serves as the holder of a mark and as the scratch copy of restore_state.
struct Icm20649::State {
    Icm20649Params p;
    std::shared_ptr<const Scenario> scenario;
    Icm20649Faults faults;

    // Stored contents by bank and address. The FIFO count and data port are worked out in value_of
    // instead, and the bank selector lives in bank_sel.
    std::array<std::array<uint8_t, kAddressesPerBank>, kBanks> regs{};
    // This table and the next three are filled from kRegisterMap by the constructor. They do not
    // change afterwards, so they are neither saved nor copied to a mark.
    std::array<std::array<uint8_t, kAddressesPerBank>, kBanks> flags{};
    std::array<std::array<uint8_t, kAddressesPerBank>, kBanks> self_clearing{};
    // Bits the map defines. A bus write that sets others is noted in map_writes but still stored
    // as it came.
    std::array<std::array<uint8_t, kAddressesPerBank>, kBanks> defined{};
    std::array<std::array<bool, kAddressesPerBank>, kBanks> in_map{};
    // One entry per bank and address, with repeats merged by note_map_write.
    std::vector<MapWrite> map_writes;
    uint8_t bank_sel = 0;

    uint64_t now = 0;
    // Must be recomputed by update_next_event whenever one of its source times changes,
    // startup_done included; advance_to trusts it to skip all other work.
    uint64_t next_event = kNever;  // min(reset_done, next_sample): the only test on the hot path

    bool resetting = false;
    // Stays kNever with resetting set when the fault reset_never_finishes is on: the chip is then
    // stuck in reset.
    uint64_t reset_done = kNever;
    // When the serial interface starts answering after power-on (kNever once it has).
    uint64_t startup_done = kNever;

    // What the current configuration samples, and when.
    bool active = false;
    // The period as a fraction, kept so that reconfigure can tell an unchanged rate from a new one
    // without rounding.
    uint64_t period_num_ns = 0;
    uint64_t period_den_hz = 0;
    double rate_hz = 0.0;
    SampleClock clock;
    uint64_t next_sample = kNever;
    uint64_t sample_index = 0;

    bool selected = false;
    // Zero means that the next byte is the address byte. Selecting the chip puts it back to zero.
    uint64_t byte_in_frame = 0;
    bool frame_read = false;
    // Where the next data byte goes; exchange moves it on after each one through next_address.
    uint8_t frame_address = 0;
    // The address byte came while the chip did not answer (starting up or
    // resetting): nothing in this frame reaches it.
    bool frame_dead = false;
    // Remembers why the frame was lost, so that its later write bytes go to the same counter even
    // if the cause has ended meanwhile.
    bool frame_dead_in_reset = false;
    // Numbers the bytes handled while selected, from zero, so that a corruption can be aimed at
    // one of them.
    uint64_t miso_bytes = 0;

    // A ring: fifo_head is the oldest byte, and the next one goes to (fifo_head + fifo_count) %
    // kFifoSize.
    std::array<uint8_t, kFifoSize> fifo{};
    size_t fifo_head = 0;
    size_t fifo_count = 0;
    // Describes the FIFO's bytes in batches, oldest first. The bytes of its entries add up to
    // fifo_count; whoever pushes bytes must append the matching entry.
    std::deque<HeldEntry> held;
    std::deque<FifoRead> reads;

    std::deque<SampleRecord> samples;
    std::function<void(const SampleRecord&)> on_sample;
    // The sample log and on_sample are for whoever reads them, not part of
    // the chip's state: kept unless the board goes over a stretch again
    // (SpiDevice::keep_logs). The other logs are saved with the state and
    // go back with it.
    bool keep_logs = true;
    std::vector<BusViolation> violations;
    Icm20649Counters c;

    // While a mark stands (Icm20649::mark_state): the mark copies the FIFO's
    // bytes and its two logs (held, reads) only as far as what is tried
    // changes them. A byte pushed notes the one it overwrote; entries only
    // appended go back by cutting the logs to their length at the mark; the
    // first byte taken or the FIFO cleared copies both logs to the mark
    // first. Status polls tried across a sample only push it.
    struct MarkUndo {
        bool logs_in_mark = false;
        size_t held = 0, reads = 0;
        std::vector<std::pair<uint16_t, uint8_t>> bytes;  // FIFO position, byte before the push
    } undo;
    // Points into the outer object's mark_ and owns nothing. Null means that pushes and log
    // changes need not be noted.
    State* mark = nullptr;  // the marked copy, while a mark stands (and undo with it)

    // Has to run before an entry of held or reads is altered or removed, since afterwards the
    // contents at the mark are gone. Only the first call after a mark copies; appending needs no
    // call.
    void logs_change() {
        if (!mark || undo.logs_in_mark) return;
        undo.logs_in_mark = true;
        // Only appended to so far: the mark's are the first ones.
        mark->held.assign(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(undo.held));
        mark->reads.assign(reads.begin(), reads.begin() + static_cast<std::ptrdiff_t>(undo.reads));
    }

    // What save_state writes and restore_state reads, from another State
    // (moved from, or copied: a mark), the FIFO's bytes and logs apart.
    template <class Other>
    void take_saved_but_fifo(Other&& n) {
        // A field that save_state writes must be copied here too; otherwise back_to_mark and
        // restore_state would leave it at its later value.
        faults = n.faults;
        regs = n.regs;
        map_writes = std::forward<Other>(n).map_writes;
        bank_sel = n.bank_sel;
        now = n.now;
        next_event = n.next_event;
        resetting = n.resetting;
        reset_done = n.reset_done;
        startup_done = n.startup_done;
        active = n.active;
        period_num_ns = n.period_num_ns;
        period_den_hz = n.period_den_hz;
        rate_hz = n.rate_hz;
        clock = n.clock;
        next_sample = n.next_sample;
        sample_index = n.sample_index;
        selected = n.selected;
        byte_in_frame = n.byte_in_frame;
        frame_read = n.frame_read;
        frame_address = n.frame_address;
        frame_dead = n.frame_dead;
        frame_dead_in_reset = n.frame_dead_in_reset;
        miso_bytes = n.miso_bytes;
        // Head and count come along even though the bytes do not: together with the undone bytes
        // they give back the FIFO as it was.
        fifo_head = n.fifo_head;
        fifo_count = n.fifo_count;
        violations = std::forward<Other>(n).violations;
        c = n.c;
    }
    // All that save_state writes and restore_state reads.
    template <class Other>
    void take_saved(Other&& n) {
        // n is passed as an lvalue, so this call copies its vectors and leaves n whole; the two
        // deques below can then be moved.
        take_saved_but_fifo(n);
        fifo = n.fifo;
        held = std::forward<Other>(n).held;
        reads = std::forward<Other>(n).reads;
    }

    uint8_t& r0(uint8_t address) { return regs[0][address]; }
    uint8_t& r2(uint8_t address) { return regs[2][address]; }
    uint8_t bank() const { return (bank_sel & bit::REG_BANK_SEL_BANK) >> bit::REG_BANK_SEL_SHIFT; }
    bool is_asleep() const { return (regs[0][reg::PWR_MGMT_1] & bit::PWR_MGMT_1_SLEEP) != 0; }
    bool answering() const { return startup_done == kNever && !resetting; }

    // Call after changing any of the three times. A stale value would let advance_to step over an
    // event, or make run_events loop on one already done.
    void update_next_event() { next_event = std::min({reset_done, next_sample, startup_done}); }

    // Repeats add to the entry's count and gather their reserved bits: writes with stray bits 0x40
    // and 0x80 leave one entry with 0xC0 and a count of 2. The counters above the loop still see
    // each write.
    void note_map_write(uint8_t b, uint8_t address, bool undefined, uint8_t reserved_bits) {
        if (undefined) {
            ++c.writes_undefined;
        } else {
            ++c.writes_reserved_bits;
        }
        for (MapWrite& m : map_writes) {
            if (m.bank == b && m.address == address) {
                m.reserved_bits |= reserved_bits;
                ++m.count;
                return;
            }
        }
        map_writes.push_back({b, address, undefined, reserved_bits, 1});
    }

    // A write the chip takes, checked against the bank's register map.
    void check_map(uint8_t b, uint8_t address, uint8_t value) {
        if (address == reg::REG_BANK_SEL) {
            // The selector answers at the same address in every bank, so it has a mask of its own
            // instead of a table entry per bank.
            if (value & ~kRegBankSelDefined) note_map_write(b, address, false, value & ~kRegBankSelDefined);
        } else if (!in_map[b][address]) {
            note_map_write(b, address, true, 0);
        } else if (value & ~defined[b][address]) {
            // Only the stray bits are noted: with defined bits 0x3F, a value of 0xC1 notes 0xC0.
            note_map_write(b, address, false, static_cast<uint8_t>(value & ~defined[b][address]));
        }
    }

    void violation(uint64_t t, std::string reason) {
        ++c.bus_violations;
        // A run of the same complaint becomes one entry with a count and a time span. This comes
        // before the capacity test, so a full log can still extend its last entry, and
        // bus_violations counts every call.
        if (!violations.empty() && violations.back().reason == reason && violations.back().last_t_ns <= t) {
            violations.back().last_t_ns = t;
            ++violations.back().count;
            return;
        }
        if (violations.size() >= p.violation_log_capacity) return;
        violations.push_back({t, t, 1, std::move(reason)});
    }

    // ---- registers ------------------------------------------------------
    void load_reset_values() {
        // Addresses outside the map have no reset value of their own, so all are zeroed before the
        // map's values go in.
        for (auto& b : regs) b.fill(0);
        for (const RegisterInfo& r : kRegisterMap) regs[r.bank][r.address] = r.reset;
        bank_sel = 0;
    }

    // ---- FIFO -----------------------------------------------------------
    void fifo_clear() {
        // Must precede held.clear(), or a standing mark would lose its entries. The FIFO's bytes
        // stay in the array, so going back needs only the old head and count for them.
        logs_change();
        fifo_head = 0;
        fifo_count = 0;
        // reads is left alone: it tells what the host has already taken, and a FIFO reset does not
        // undo that.
        held.clear();
        if (p.fifo_reset_clears_overflow) r0(reg::INT_STATUS_2) = 0;
    }

    // The caller must have made room: on a full FIFO this would overwrite the oldest byte and push
    // the count past the size. It must also append to held for the whole batch.
    void fifo_push(uint8_t b) {
        const size_t at = (fifo_head + fifo_count) % kFifoSize;
        // Noted even when the slot is free, because it may have held live data at the mark: mark a
        // full FIFO, take one byte, push one, and the new byte lands on the old front.
        if (mark) undo.bytes.emplace_back(static_cast<uint16_t>(at), fifo[at]);
        fifo[at] = b;
        ++fifo_count;
    }

    // Takes the oldest byte; `read` says whether it goes out over the bus (and
    // into the read log) or is pushed out by stream mode.
    uint8_t fifo_take(bool read) {
        // Needs a FIFO that is not empty. The front entry is edited below, so a mark has to get
        // its copy first.
        logs_change();
        const uint8_t b = fifo[fifo_head];
        fifo_head = (fifo_head + 1) % kFifoSize;
        --fifo_count;
        HeldEntry& front = held.front();
        // The entry is logged as it stands before this byte is taken off, along with the number of
        // bytes read before it; bus_read raises that number only afterwards.
        if (read && !front.popped_any) {
            if (reads.size() >= p.fifo_read_log_capacity) reads.pop_front();
            if (p.fifo_read_log_capacity > 0) reads.push_back({front.e, c.fifo_bytes_popped, now});
        }
        front.popped_any = true;
        // Moves the entry's start along: after 5 of 12 bytes, first_byte is 5 and bytes is 7.
        ++front.e.first_byte;
        // Popping ends the life of the reference front, so this has to be its last use.
        if (--front.e.bytes == 0) held.pop_front();
        return b;
    }

    // Either one bit for each source routed to the FIFO, or just bit 0 when the parameters or
    // FIFO_CFG do not ask for bits per sensor.
    uint8_t overflow_bits() const {
        const uint8_t routed = regs[0][reg::FIFO_EN_2] & 0x1F;
        if (p.fifo_cfg_per_sensor_overflow && (regs[0][reg::FIFO_CFG] & bit::FIFO_CFG_PER_SENSOR)) return routed;
        return 0x01;
    }

    // Offers one sample to the FIFO; returns the bytes it took.
    uint8_t fifo_feed(const SampleRecord& s) {
        // The bytes come from the data registers, not from s, so produce_sample must have stored
        // the sample first. An axis that is off contributes its last stored value.
        if (!(regs[0][reg::USER_CTRL] & bit::USER_CTRL_FIFO_EN)) return 0;
        const uint8_t routed = regs[0][reg::FIFO_EN_2];
        // Room for all seven values, two bytes each. With accelerometer and all gyro axes routed
        // 12 bytes are used, and temperature makes 14.
        uint8_t bytes[14];
        size_t n = 0;
        auto put = [&](uint8_t first_data_reg) {
            bytes[n++] = regs[0][first_data_reg];
            bytes[n++] = regs[0][first_data_reg + 1];
        };
        if (routed & bit::FIFO_EN_2_ACCEL) {
            put(0x2D);
            put(0x2F);
            put(0x31);
        }
        if (routed & bit::FIFO_EN_2_GYRO_X) put(0x33);
        if (routed & bit::FIFO_EN_2_GYRO_Y) put(0x35);
        if (routed & bit::FIFO_EN_2_GYRO_Z) put(0x37);
        if (routed & bit::FIFO_EN_2_TEMP) put(0x39);
        if (n == 0) return 0;
        // A FIFO_RST bit that is still set holds the FIFO in reset: samples are produced but do
        // not enter it.
        if (regs[0][reg::FIFO_RST] & bit::FIFO_RST_MASK) {
            ++c.fifo_dropped;
            return 0;
        }
        const size_t room = kFifoSize - fifo_count;
        size_t take = n;
        if (n > room) {
            // The overflow is flagged in both modes, before it is decided which bytes lose.
            r0(reg::INT_STATUS_2) |= overflow_bits();
            if (regs[0][reg::FIFO_MODE] & bit::FIFO_MODE_SNAPSHOT) {
                // Snapshot keeps the old data. With 12 bytes offered and room for 4, it takes the
                // first 4 or none, depending on the parameter.
                take = p.fifo_partial_last_sample ? room : 0;
            } else {
                // Stream mode makes room by dropping the oldest: with 12 bytes offered and room
                // for 4, 8 go. This may cut the oldest entry in the middle, and fifo_take keeps
                // its first_byte right.
                for (size_t i = room; i < n; ++i) fifo_take(false);
                c.fifo_bytes_overwritten += n - room;
            }
        }
        if (take == 0) {
            ++c.fifo_dropped;
            return 0;
        }
        for (size_t i = 0; i < take; ++i) fifo_push(bytes[i]);
        // Appended only after the old bytes were dropped, so fifo_take has been working on older
        // entries and not on this one.
        held.push_back({{s.index, s.t_ns, 0, static_cast<uint16_t>(take)}, false});
        if (take == n) {
            ++c.fifo_whole;
        } else {
            ++c.fifo_partial;
        }
        return static_cast<uint8_t>(take);
    }

    // ---- sampling -------------------------------------------------------
    bool gyro_on() const { return (regs[0][reg::PWR_MGMT_2] & 0x07) != 0x07; }
    // A sensor counts as on while at least one of its three axis-off bits is clear; one axis is
    // enough to keep the clock running.
    bool accel_on() const { return (regs[0][reg::PWR_MGMT_2] & 0x38) != 0x38; }

    // Re-derives the sampling state from the registers at time t. A change of
    // rate re-phases the sample clock to t; starting to sample waits for the
    // start-up of the sensors that are on.
    void reconfigure(uint64_t t) {
        const uint8_t pwr1 = regs[0][reg::PWR_MGMT_1];
        const bool on = !resetting && !(pwr1 & bit::PWR_MGMT_1_SLEEP) &&
                        (pwr1 & bit::PWR_MGMT_1_CLKSEL) != bit::CLKSEL_STOP && (gyro_on() || accel_on());
        // Asleep, stopped, in reset or with both sensors off, nothing is sampled. Clearing active
        // also makes the next start wait for the sensors again, even at the same rate.
        if (!on) {
            active = false;
            rate_hz = 0.0;
            next_sample = kNever;
            update_next_event();
            return;
        }
        uint64_t divider = 0;
        uint64_t base = kBaseRateHz;
        // While the gyro is on, its settings time the accelerometer's samples too; the
        // accelerometer's own divider counts only with the gyro off.
        if (gyro_on()) {
            const uint8_t cfg = regs[2][reg::B2_GYRO_CONFIG_1];
            const unsigned setting = (cfg & bit::CONFIG_DLPFCFG) >> bit::CONFIG_DLPFCFG_SHIFT;
            // With the filter bypassed the rate is the bypass rate undivided, since divider stays
            // 0. Filter settings 0 and 7 also leave it at 0, but at the base rate.
            if (!(cfg & bit::CONFIG_FCHOICE)) {
                base = kBypassRateHz;
            } else if (setting >= 1 && setting <= 6) {
                divider = regs[2][reg::B2_GYRO_SMPLRT_DIV];
            }
        } else {
            // Twelve bits over two registers: 0x01 and 0x67 make 0x167 = 359, so a sample falls
            // every 360 base periods.
            divider = (static_cast<uint64_t>(regs[2][reg::B2_ACCEL_SMPLRT_DIV_1] & 0x0F) << 8) |
                      regs[2][reg::B2_ACCEL_SMPLRT_DIV_2];
        }
        // The period in nanoseconds is num / base. With a divider of 10 and a base of 1125 Hz it
        // is 11000000000 / 1125, about 9.78 ms.
        const uint64_t num = (1 + divider) * 1'000'000'000ull;
        // An unchanged rate must not move the phase. Without this, turning off one gyro axis or
        // changing a full-scale range would restart the sample clock.
        if (active && num == period_num_ns && base == period_den_hz) return;
        period_num_ns = num;
        period_den_hz = base;
        rate_hz = static_cast<double>(base) / static_cast<double>(1 + divider);
        clock.set(num, base);
        uint64_t anchor = t;
        // Only a start from standstill waits, and it waits for the slower sensor: with start-up
        // times of 35 ms and 20 ms, 35 ms. Switching on the second sensor while sampling adds no
        // wait.
        if (!active) {
            uint64_t startup = 0;
            if (gyro_on()) startup = std::max(startup, p.gyro_startup_ns);
            if (accel_on()) startup = std::max(startup, p.accel_startup_ns);
            anchor = t + startup;
        }
        active = true;
        // The first sample comes one full period after the anchor, not at the anchor itself.
        next_sample = clock.step(anchor);
        update_next_event();
    }

    void produce_sample(uint64_t t) {
        SampleRecord s;
        s.index = sample_index++;
        s.t_ns = t;
        s.truth = scenario->truth(static_cast<double>(t) * 1e-9);
        s.measured = scenario->with_noise(s.truth, t);

        // The ranges are read at the time of the sample, so a change takes effect from the next
        // sample and leaves counts already stored as they are.
        const unsigned afs = (regs[2][reg::B2_ACCEL_CONFIG] & bit::CONFIG_FS_SEL) >> bit::CONFIG_FS_SHIFT;
        const unsigned gfs = (regs[2][reg::B2_GYRO_CONFIG_1] & bit::CONFIG_FS_SEL) >> bit::CONFIG_FS_SHIFT;
        const uint8_t pwr2 = regs[0][reg::PWR_MGMT_2];
        const double accel[3] = {s.measured.accel_g.x, s.measured.accel_g.y, s.measured.accel_g.z};
        const double gyro[3] = {s.measured.gyro_dps.x, s.measured.gyro_dps.y, s.measured.gyro_dps.z};
        // High byte at the lower address; fifo_feed and the read-back below rely on that order.
        auto store = [&](uint8_t address, int16_t v) {
            const auto u = static_cast<uint16_t>(v);
            regs[0][address] = static_cast<uint8_t>(u >> 8);
            regs[0][address + 1] = static_cast<uint8_t>(u & 0xFF);
        };
        for (unsigned i = 0; i < 3; ++i) {
            // The X off bit shifted right by 1 and 2 gives Y and Z, and each axis is two registers
            // further on. An axis that is off keeps its old counts.
            if (!(pwr2 & (bit::PWR_MGMT_2_ACCEL_X_OFF >> i))) store(0x2D + 2 * i, to_counts(accel[i], kAccelCountsPerG[afs], c.values_saturated));
            if (!(pwr2 & (bit::PWR_MGMT_2_GYRO_X_OFF >> i))) store(0x33 + 2 * i, to_counts(gyro[i], kGyroCountsPerDps[gfs], c.values_saturated));
        }
        if (!(regs[0][reg::PWR_MGMT_1] & bit::PWR_MGMT_1_TEMP_DIS)) {
            store(0x39, to_counts(s.measured.temp_c - kTempOffsetC, kTempCountsPerC, c.values_saturated));
        }
        // Read back from the registers rather than taken from the conversion, so the record shows
        // what the host would read, old values of switched-off axes included.
        for (unsigned i = 0; i < 7; ++i) {
            s.counts[i] = static_cast<int16_t>(static_cast<uint16_t>(regs[0][0x2D + 2 * i] << 8 | regs[0][0x2E + 2 * i]));
        }
        r0(reg::INT_STATUS_1) |= bit::INT_STATUS_1_RAW_DATA_RDY;
        r0(reg::DATA_RDY_STATUS) |= bit::DATA_RDY_STATUS_RAW;
        // After the data registers are stored and before the record is logged, so that the log
        // carries the number of bytes that entered the FIFO.
        s.fifo_bytes = fifo_feed(s);
        ++c.samples_produced;

        // The chip has changed fully by now; only the record for outside readers is skipped, and
        // the sample index still moves on.
        if (!keep_logs) return;
        if (p.sample_log_capacity > 0) {
            if (samples.size() >= p.sample_log_capacity) samples.pop_front();
            samples.push_back(s);
        }
        if (on_sample) on_sample(s);
    }

    // ---- reset ----------------------------------------------------------
    void start_reset(uint64_t t) {
        ++c.resets_started;
        load_reset_values();
        // load_reset_values has just overwritten the register, so the reset bit is set again; it
        // stays until finish_reset clears it.
        r0(reg::PWR_MGMT_1) |= bit::PWR_MGMT_1_DEVICE_RESET;
        fifo_clear();
        // Set before reconfigure, which then stops sampling and recomputes next_event, picking up
        // the new reset_done as well.
        resetting = true;
        reset_done = faults.reset_never_finishes ? kNever : t + p.soft_reset_ns;
        reconfigure(t);
    }

    void finish_reset(uint64_t t) {
        // The fault may have been switched on after the reset began. Its end is then dropped, and
        // the chip stays in reset.
        if (faults.reset_never_finishes) {
            reset_done = kNever;
            update_next_event();
            return;
        }
        ++c.resets_completed;
        resetting = false;
        reset_done = kNever;
        r0(reg::PWR_MGMT_1) &= static_cast<uint8_t>(~bit::PWR_MGMT_1_DEVICE_RESET);
        // active has been false since start_reset, so reconfigure cannot take its early return and
        // does recompute next_event, which run_events needs to move on.
        reconfigure(t);
    }

    void run_events(uint64_t t) {
        // Each turn handles the earliest event and moves or clears its time, which is what ends
        // the loop. One long jump in time can produce many samples.
        while (next_event <= t) {
            // At equal times the start-up goes first, then the end of a reset, then a sample.
            if (startup_done <= std::min(reset_done, next_sample)) {
                now = startup_done;
                startup_done = kNever;
                update_next_event();
            } else if (reset_done <= next_sample) {
                now = reset_done;
                finish_reset(reset_done);
            } else {
                const uint64_t ts = next_sample;
                now = ts;
                // Scheduled before the sample is produced, so a sample callback that asks for
                // next_event_ns sees the following event and not the one in progress.
                next_sample = clock.step(ts);
                update_next_event();
                produce_sample(ts);
            }
        }
    }

    // ---- bus accesses ---------------------------------------------------
    // What a read of the register returns, without its effects: FIFO_R_W
    // shows the FIFO's front byte, not popped.
    uint8_t value_of(uint8_t b, uint8_t address) const {
        if (address == reg::REG_BANK_SEL) return bank_sel;
        if (b == 0) {
            switch (address) {
                case reg::FIFO_COUNTH:
                    // The upper part of the count: 300 bytes read as 1 here and 44 in FIFO_COUNTL.
                    // Both follow the count at the moment of each read.
                    return static_cast<uint8_t>((fifo_count >> 8) & 0x1F);
                case reg::FIFO_COUNTL:
                    return static_cast<uint8_t>(fifo_count & 0xFF);
                case reg::FIFO_R_W:
                    return fifo_count ? fifo[fifo_head] : p.empty_fifo_read;
                default:
                    break;
            }
        }
        return regs[b][address];
    }
    // A register of the map itself, not the bank selector or a window on
    // the FIFO.
    static bool plain_register(uint8_t b, uint8_t address) {
        if (address == reg::REG_BANK_SEL) return false;
        return b != 0 || (address != reg::FIFO_COUNTH && address != reg::FIFO_COUNTL && address != reg::FIFO_R_W);
    }
    // A read takes FIFO data, or clears a register, from the chip.
    bool read_takes(uint8_t b, uint8_t address) const {
        if (b == 0 && address == reg::FIFO_R_W) return fifo_count != 0;
        // A clear-on-read register that is already zero does not change by being read, so repeats
        // can allow such polls.
        return plain_register(b, address) && (flags[b][address] & kClearOnRead) && regs[b][address] != 0;
    }
    // The register the next byte of a frame goes to: bursts move on, except
    // on the registers that hold their place (the FIFO's data port).
    uint8_t next_address(uint8_t b, uint8_t address) const {
        if (address != reg::REG_BANK_SEL && (flags[b][address] & kNoIncrement)) return address;
        // Seven-bit addresses wrap from 0x7F to 0x00 and stay in the same bank.
        return static_cast<uint8_t>((address + 1) & 0x7F);
    }

    uint8_t bus_read(uint8_t address, bool& popped) {
        const uint8_t b = bank();
        // Fetched before the effects below, which remove the byte or clear the register.
        const uint8_t v = value_of(b, address);
        if (b == 0 && address == reg::FIFO_R_W) {
            // An empty FIFO is counted and left alone: fifo_take needs a byte to take. popped
            // stays as it was, so no FIFO corruption applies.
            if (fifo_count == 0) {
                ++c.fifo_empty_reads;
                return v;
            }
            popped = true;
            (void)fifo_take(true);
            // Raised after fifo_take, which logs the old number as the position of this byte.
            ++c.fifo_bytes_popped;
            return v;
        }
        if (plain_register(b, address) && (flags[b][address] & kClearOnRead)) regs[b][address] = 0;
        return v;
    }

    void bus_write(uint8_t address, uint8_t value, uint64_t t) {
        if (faults.ignore_writes) {
            ++c.writes_ignored;
            return;
        }
        const uint8_t b = bank();
        // These two are let through in sleep; the power register is what wakes the chip, and the
        // selector is needed to reach its bank.
        const bool wakes = address == reg::REG_BANK_SEL || (b == 0 && address == reg::PWR_MGMT_1);
        if (is_asleep() && !wakes) {
            ++c.writes_while_asleep;
            if (!p.accept_writes_while_asleep) return;
        }
        if (address == reg::REG_BANK_SEL) {
            // Checked under the old bank, and the new one applies from the next byte on. apply is
            // not needed, since a bank change alone alters nothing else.
            check_map(b, address, value);
            bank_sel = value;
            return;
        }
        if (flags[b][address] & kReadOnly) {
            ++c.writes_read_only;
            return;
        }
        check_map(b, address, value);
        // Self-clearing bits are dropped before storing. apply looks only at the stored value, so
        // it cannot see them.
        regs[b][address] = static_cast<uint8_t>(value & ~self_clearing[b][address]);
        apply(b, address, t);
    }

    // What a stored value makes the chip do.
    void apply(uint8_t b, uint8_t address, uint64_t t) {
        if (b == 0) {
            switch (address) {
                case reg::PWR_MGMT_1:
                    // start_reset reloads all registers, so the other bits written along with the
                    // reset bit do not survive.
                    if (regs[0][address] & bit::PWR_MGMT_1_DEVICE_RESET) {
                        start_reset(t);
                    } else {
                        reconfigure(t);
                    }
                    break;
                case reg::PWR_MGMT_2:
                    reconfigure(t);
                    break;
                case reg::FIFO_RST:
                    if (regs[0][address] & bit::FIFO_RST_MASK) fifo_clear();
                    break;
                default:
                    break;
            }
        } else if (b == 2) {
            switch (address) {
                case reg::B2_GYRO_SMPLRT_DIV:
                case reg::B2_GYRO_CONFIG_1:
                case reg::B2_ACCEL_SMPLRT_DIV_1:
                case reg::B2_ACCEL_SMPLRT_DIV_2:
                case reg::B2_ACCEL_CONFIG:
                    // A change of range alone ends in reconfigure's early return and leaves the
                    // sample timing as it was.
                    reconfigure(t);
                    break;
                default:
                    break;
            }
        }
    }

    void check_bus(const SpiBusConfig& bus, uint64_t t) {
        // The mode number is CPOL * 2 + CPHA, and accepted_spi_modes has one bit per mode: CPOL 1
        // and CPHA 1 make mode 3, tested as 0x08. A violation is only noted; the byte is still
        // handled.
        const unsigned mode = (bus.cpol ? 2u : 0u) | (bus.cpha ? 1u : 0u);
        if (!(p.accepted_spi_modes & (1u << mode))) {
            violation(t, "SPI mode " + std::to_string(mode) + " (CPOL " + std::to_string(bus.cpol) + ", CPHA " +
                             std::to_string(bus.cpha) + ") not accepted");
        }
        if (bus.lsb_first) violation(t, "LSB first; the chip shifts MSB first");
        if (bus.bits != 8) violation(t, std::to_string(bus.bits) + "-bit frame; the chip takes 8-bit bytes");
        if (bus.bit_rate_hz == 0) {
            violation(t, "SCK rate not given (0 Hz)");
        } else if (bus.bit_rate_hz > p.max_spi_clock_hz) {
            violation(t, "SCK " + std::to_string(bus.bit_rate_hz) + " Hz above the " +
                             std::to_string(p.max_spi_clock_hz) + " Hz maximum");
        }
    }

    void advance(uint64_t t) {
        // The call is noted but now keeps its value, so events already run are not overtaken by an
        // earlier time.
        if (t < now) {
            violation(t, "time went backwards (from " + std::to_string(now) + " ns)");
            return;
        }
        // With absent_miso set the clock still moves, but start-up, reset and samples stay
        // pending.
        if (t >= next_event && !faults.absent_miso) run_events(t);
        now = t;
    }
};

Icm20649::Icm20649(const Icm20649Params& params, std::shared_ptr<const Scenario> scenario,
                   Icm20649Faults faults)
    : s_(std::make_unique<State>()) {
    s_->p = params;
    // A null scenario is replaced, so produce_sample can use the pointer without a test.
    s_->scenario = scenario ? std::move(scenario) : std::shared_ptr<const Scenario>(make_scenario("still"));
    s_->faults = faults;
    for (const RegisterInfo& r : kRegisterMap) {
        s_->flags[r.bank][r.address] = r.flags;
        s_->self_clearing[r.bank][r.address] = r.self_clearing;
        s_->defined[r.bank][r.address] = r.defined;
        s_->in_map[r.bank][r.address] = true;
    }
    s_->load_reset_values();
    // An absolute time, as the model's clock starts at 0. With 0 ns of start-up it stays kNever,
    // and the chip answers at once.
    if (params.register_startup_ns > 0) s_->startup_done = params.register_startup_ns;
    s_->update_next_event();
}

// Defined here because the unique_ptr members need State as a complete type to delete it.
Icm20649::~Icm20649() = default;

namespace {

// Field by field: the structs have padding, whose bytes are no value.
void put_entry(StateWriter& w, const FifoEntry& e) {
    w.u64(e.sample_index);
    w.u64(e.t_ns);
    w.put(e.first_byte);
    w.put(e.bytes);
}
// Must read the fields in the order put_entry writes them.
FifoEntry get_entry(StateReader& r) {
    FifoEntry e;
    e.sample_index = r.u64();
    e.t_ns = r.u64();
    r.get(e.first_byte);
    r.get(e.bytes);
    return e;
}

constexpr uint64_t kStateTag = 0x49434D3230363439ull;  // "ICM20649"

}  // namespace

// The order here is the format: restore_state has to read the same fields in the same order.
// Parameters, scenario, register tables, the sample log and its callback are not written, nor is a
// standing mark.
bool Icm20649::save_state(std::vector<uint8_t>& out) const {
    const State& s = *s_;
    StateWriter w(out);
    w.u64(kStateTag);
    w.put(s.faults.absent_miso.has_value());
    // An optional is written as a flag and a value even when empty, so the layout does not depend
    // on it; the corruption below does the same.
    w.put(s.faults.absent_miso.value_or(0));
    w.put(s.faults.reset_never_finishes);
    w.put(s.faults.ignore_writes);
    w.put(s.faults.corrupt.has_value());
    const Icm20649Faults::Corruption k = s.faults.corrupt.value_or(Icm20649Faults::Corruption{});
    w.put(k.count);
    w.u64(k.index);
    w.put(k.xor_mask);
    w.put(s.regs);
    w.u64(s.map_writes.size());
    for (const MapWrite& m : s.map_writes) {
        w.put(m.bank);
        w.put(m.address);
        w.put(m.undefined);
        w.put(m.reserved_bits);
        w.u64(m.count);
    }
    w.put(s.bank_sel);
    for (uint64_t v : {s.now, s.next_event, s.reset_done, s.startup_done, s.period_num_ns, s.period_den_hz,
                       s.clock.whole_ns, s.clock.rem_num, s.clock.den, s.clock.acc, s.next_sample, s.sample_index,
                       s.byte_in_frame, s.miso_bytes, uint64_t{s.fifo_head}, uint64_t{s.fifo_count}}) {
        w.u64(v);
    }
    w.put(s.rate_hz);
    for (bool b : {s.resetting, s.active, s.selected, s.frame_read, s.frame_dead, s.frame_dead_in_reset}) w.put(b);
    w.put(s.frame_address);
    w.put(s.fifo);
    w.u64(s.held.size());
    for (const HeldEntry& h : s.held) {
        put_entry(w, h.e);
        w.put(h.popped_any);
    }
    w.u64(s.reads.size());
    for (const FifoRead& f : s.reads) {
        put_entry(w, f.entry);
        w.u64(f.fifo_byte);
        w.u64(f.read_t_ns);
    }
    w.u64(s.violations.size());
    for (const BusViolation& v : s.violations) {
        w.u64(v.first_t_ns);
        w.u64(v.last_t_ns);
        w.u64(v.count);
        w.str(v.reason);
    }
    w.put(s.c);
    return true;
}

void Icm20649::restore_state(std::span<const uint8_t> state) {
    // Read into a copy: bytes that turn out bad leave the chip as it was.
    State n;
    StateReader r(state);
    // Tested first, so that bytes of something else are turned away before any field is taken from
    // them.
    if (r.u64() != kStateTag) throw StateBytesError("not an ICM-20649 state");
    const bool absent = r.get<bool>();
    const uint8_t absent_level = r.get<uint8_t>();
    n.faults.absent_miso = absent ? std::optional<uint8_t>(absent_level) : std::nullopt;
    r.get(n.faults.reset_never_finishes);
    r.get(n.faults.ignore_writes);
    const bool corrupt = r.get<bool>();
    Icm20649Faults::Corruption k;
    r.get(k.count);
    k.index = r.u64();
    r.get(k.xor_mask);
    if (corrupt) n.faults.corrupt = k;
    r.get(n.regs);
    // 12 is the size of one saved entry: four single bytes and a 64-bit count.
    n.map_writes.resize(r.count(12));
    for (MapWrite& m : n.map_writes) {
        r.get(m.bank);
        r.get(m.address);
        r.get(m.undefined);
        r.get(m.reserved_bits);
        m.count = r.u64();
    }
    r.get(n.bank_sel);
    for (uint64_t* v : {&n.now, &n.next_event, &n.reset_done, &n.startup_done, &n.period_num_ns, &n.period_den_hz,
                        &n.clock.whole_ns, &n.clock.rem_num, &n.clock.den, &n.clock.acc, &n.next_sample,
                        &n.sample_index, &n.byte_in_frame, &n.miso_bytes}) {
        *v = r.u64();
    }
    const uint64_t head = r.u64();
    const uint64_t count = r.u64();
    // The head indexes the ring and must lie below its size, while a count equal to the size is a
    // full FIFO. Both stay 64 bits wide until tested, so narrowing cannot hide a bad value.
    if (head >= kFifoSize || count > kFifoSize || n.clock.den == 0) throw StateBytesError("ICM-20649 state out of range");
    n.fifo_head = static_cast<size_t>(head);
    n.fifo_count = static_cast<size_t>(count);
    r.get(n.rate_hz);
    for (bool* b : {&n.resetting, &n.active, &n.selected, &n.frame_read, &n.frame_dead, &n.frame_dead_in_reset}) {
        r.get(*b);
    }
    r.get(n.frame_address);
    r.get(n.fifo);
    // 21 bytes per entry: 20 from put_entry and one for popped_any. A read log entry below adds
    // two 64-bit values to the 20 instead, which makes 36.
    for (size_t i = r.count(21); i > 0; --i) {
        HeldEntry h;
        h.e = get_entry(r);
        r.get(h.popped_any);
        n.held.push_back(h);
    }
    for (size_t i = r.count(36); i > 0; --i) {
        FifoRead f;
        f.entry = get_entry(r);
        f.fifo_byte = r.u64();
        f.read_t_ns = r.u64();
        n.reads.push_back(f);
    }
    // Three 64-bit values and the text's length make 32, the least an entry can take, since the
    // text may be empty.
    n.violations.resize(r.count(32));
    for (BusViolation& v : n.violations) {
        v.first_t_ns = r.u64();
        v.last_t_ns = r.u64();
        v.count = r.u64();
        v.reason = r.str();
    }
    r.get(n.c);
    r.finish("ICM-20649 state");

    // Reached only if nothing above threw. n never had its parameters, scenario or tables filled
    // in; take_saved does not touch those, so the chip keeps its own.
    s_->take_saved(std::move(n));
    s_->mark = nullptr;  // a mark before it stands for nothing now
}

bool Icm20649::mark_state() {
    // Allocated once and reused. Marking again replaces the earlier mark.
    if (!mark_) mark_ = std::make_unique<State>();
    State& s = *s_;
    mark_->take_saved_but_fifo(s);
    s.undo.logs_in_mark = false;
    // While the logs are only appended to, these lengths are enough to cut them back later.
    s.undo.held = s.held.size();
    s.undo.reads = s.reads.size();
    s.undo.bytes.clear();
    // From here on fifo_push and logs_change take notes for this mark.
    s.mark = mark_.get();
    return true;
}

void Icm20649::back_to_mark() {
    State& s = *s_;
    if (!s.mark) return;
    // Newest first, because a position may have been overwritten twice. If 0xAA became 0x01 and
    // then 0x02, the notes are 0xAA and 0x01; undone backwards, the slot ends at 0xAA.
    for (auto it = s.undo.bytes.rbegin(); it != s.undo.bytes.rend(); ++it) s.fifo[it->first] = it->second;
    if (s.undo.logs_in_mark) {
        s.held = mark_->held;
        s.reads = mark_->reads;
    } else {
        s.held.resize(s.undo.held);
        s.reads.resize(s.undo.reads);
    }
    // Brings back the counters, faults and event times as well. The sample log is not part of
    // this.
    s.take_saved_but_fifo(*mark_);
    // The mark is used up: going back a second time needs a new mark_state.
    s.mark = nullptr;
}

void Icm20649::advance_to(uint64_t t_ns) {
    State& s = *s_;
    // The common case: no event is due and time does not run backwards, so moving now is all there
    // is to do.
    if (t_ns < s.next_event && t_ns >= s.now) {
        s.now = t_ns;
        return;
    }
    s.advance(t_ns);
}

void Icm20649::chip_select(bool selected, uint64_t t_ns) {
    State& s = *s_;
    s.advance(t_ns);
    if (selected) {
        // A second select is noted but still begins a new frame, so the next byte is taken as an
        // address.
        if (s.selected) s.violation(s.now, "chip select asserted while already selected");
        ++s.c.frames;
        s.byte_in_frame = 0;
    }
    s.selected = selected;
}

uint8_t Icm20649::exchange(uint8_t mosi, const SpiBusConfig& bus, uint64_t t_ns) {
    State& s = *s_;
    advance_to(t_ns);
    // Checked before the tests for an absent or unselected chip, so a wrong bus setup is reported
    // in those cases too.
    s.check_bus(bus, s.now);
    // The line reads a fixed level. Neither the byte counters nor the registers move.
    if (s.faults.absent_miso) return *s.faults.absent_miso;
    if (!s.selected) {
        s.violation(s.now, "byte clocked while chip select is high");
        return s.p.miso_undriven;
    }
    ++s.c.bytes;
    uint8_t miso;
    bool popped = false;
    if (s.byte_in_frame == 0) {
        // The top bit marks a read and the other seven are the address: 0xAD reads from 0x2D.
        s.frame_read = (mosi & 0x80) != 0;
        s.frame_address = mosi & 0x7F;
        s.frame_dead = !s.answering();
        if (s.frame_dead) {
            s.frame_dead_in_reset = s.resetting;
            ++(s.resetting ? s.c.frames_during_reset : s.c.frames_before_startup);
            miso = s.p.miso_undriven;
        } else {
            miso = s.p.miso_address_byte;
        }
    } else if (s.frame_dead || !s.answering()) {
        // SDO is not driven and the byte is lost, also when the start-up or
        // the reset ends within the frame: the address byte never arrived.
        const bool in_reset = s.frame_dead ? s.frame_dead_in_reset : s.resetting;
        if (!s.frame_read) ++(in_reset ? s.c.writes_during_reset : s.c.writes_before_startup);
        // A reset written earlier in the same frame also ends up here. The frame is marked dead
        // now, so its remaining bytes are lost even if the reset ends before they come.
        s.frame_dead = true;
        s.frame_dead_in_reset = in_reset;
        miso = s.p.miso_undriven;
    } else {
        const uint8_t address = s.frame_address;
        const uint8_t b = s.bank();  // bank of this byte, before a write to REG_BANK_SEL moves it
        if (s.frame_read) {
            miso = s.bus_read(address, popped);
        } else {
            miso = s.p.miso_during_write;
            s.bus_write(address, mosi, s.now);
        }
        s.frame_address = s.next_address(b, address);
    }
    ++s.byte_in_frame;

    if (const auto& k = s.faults.corrupt) {
        const bool fifo_count = k->count == Icm20649Faults::Corruption::Count::FifoByte;
        // bus_read has already counted the popped byte, hence the -1, which makes the first FIFO
        // byte index 0. With nothing popped yet this wraps, but the test of popped below keeps
        // that value from being used.
        const uint64_t position = fifo_count ? s.c.fifo_bytes_popped - 1 : s.miso_bytes;
        if ((!fifo_count || popped) && position == k->index) {
            miso ^= k->xor_mask;
            ++s.c.bytes_corrupted;
        }
    }
    // Raised after the comparison, so index 0 means the first byte.
    ++s.miso_bytes;
    return miso;
}

namespace {

constexpr size_t kCounts = sizeof(Icm20649Counters) / sizeof(uint64_t);
// Lets the counters be handled as a plain array of 64-bit values. A member of another type that
// breaks this stops the build.
static_assert(sizeof(Icm20649Counters) == kCounts * sizeof(uint64_t) &&
              std::is_trivially_copyable_v<Icm20649Counters>);

std::array<uint64_t, kCounts> counts_of(const Icm20649Counters& c) {
    return std::bit_cast<std::array<uint64_t, kCounts>>(c);
}

}  // namespace

void Icm20649::repetition_starts() { repetition_ = Repetition{s_->c, s_->miso_bytes, s_->next_event}; }

bool Icm20649::repetition_counts_only() const {
    if (!repetition_) return false;
    const State& s = *s_;
    const Icm20649Counters& was = repetition_->c;
    // An event that ran would normally have moved next_event. Violations and map writes also leave
    // log entries, which scaling the counters could not reproduce, so the repetition must have
    // added none.
    return !s.selected && s.next_event == repetition_->next_event && s.c.bus_violations == was.bus_violations &&
           s.c.writes_reserved_bits == was.writes_reserved_bits && s.c.writes_undefined == was.writes_undefined;
}

void Icm20649::count_repetitions(uint64_t times, uint64_t t_ns) {
    if (!repetition_) return;
    State& s = *s_;
    const std::array<uint64_t, kCounts> was = counts_of(repetition_->c);
    std::array<uint64_t, kCounts> now = counts_of(s.c);
    // times counts the further repetitions: a counter that went from 10 to 14, with times 3, ends
    // at 14 + 12 = 26.
    for (size_t i = 0; i < kCounts; ++i) now[i] += (now[i] - was[i]) * times;
    s.c = std::bit_cast<Icm20649Counters>(now);
    s.miso_bytes += (s.miso_bytes - repetition_->miso_bytes) * times;
    repetition_.reset();
    // Time jumps over the repetitions in one go, after the counts are scaled, so an event run here
    // is not multiplied.
    advance_to(t_ns);
}

uint8_t Icm20649::peek(uint8_t bank, uint8_t address) const {
    if (bank >= kBanks || address >= kAddressesPerBank) throw std::out_of_range("ICM-20649 peek: no such register");
    // value_of has no effects: peeking at the FIFO port takes no byte, and clear-on-read registers
    // keep their bits.
    return s_->value_of(bank, address);
}

// Plays the traffic through on local variables and says whether the chip would answer it with the
// same bytes and be left unchanged. Time is not considered, so events due meanwhile are the
// caller's concern.
bool Icm20649::repeats(std::span<const SpiTraffic> traffic) const {
    const State& s = *s_;
    // A corruption to come counts bytes; a chip not answering is about to
    // change (its start-up or reset ends with an event).
    if (s.faults.corrupt || s.selected) return false;
    const bool silent = s.faults.absent_miso.has_value();
    if (!silent && !s.answering()) return false;
    // One bank serves for the whole traffic, because a write that would change the selector ends
    // the check below.
    const uint8_t b = s.bank();
    bool selected = false, read = false;
    uint64_t in_frame = 0;
    uint8_t address = 0;
    for (const SpiTraffic& t : traffic) {
        if (t.kind != SpiTraffic::Kind::Byte) {
            selected = t.kind == SpiTraffic::Kind::Select;
            in_frame = 0;
            continue;
        }
        uint8_t miso = 0;
        if (silent) {
            miso = *s.faults.absent_miso;
        } else if (!selected) {
            miso = s.p.miso_undriven;
        } else if (in_frame == 0) {
            read = (t.mosi & 0x80) != 0;
            address = t.mosi & 0x7F;
            miso = s.p.miso_address_byte;
        } else {
            if (read) {
                if (s.read_takes(b, address)) return false;
                miso = s.value_of(b, address);
            } else {
                // Only a write the chip drops or one that leaves the bank
                // where it is changes nothing.
                if (!s.faults.ignore_writes && !(address == reg::REG_BANK_SEL && t.mosi == s.bank_sel)) return false;
                miso = s.p.miso_during_write;
            }
            address = s.next_address(b, address);
        }
        ++in_frame;
        if (miso != t.miso) return false;
    }
    // Traffic that ends inside a frame would not start the next round from the same point.
    return !selected;
}

void Icm20649::poke(uint8_t bank, uint8_t address, uint8_t value) {
    if (bank >= kBanks || address >= kAddressesPerBank) throw std::out_of_range("ICM-20649 poke: no such register");
    State& s = *s_;
    // There is one selector for all banks, so the bank argument does not matter here.
    if (address == reg::REG_BANK_SEL) {
        s.bank_sel = value;
        return;
    }
    // These three are worked out from the FIFO and have no stored value to set; use poke_fifo
    // instead.
    if (bank == 0 && (address == reg::FIFO_COUNTH || address == reg::FIFO_COUNTL || address == reg::FIFO_R_W)) return;
    s.regs[bank][address] = value;
    // Configuration follows the new contents; a backdoor write starts no reset
    // and empties no FIFO.
    s.reconfigure(s.now);
}

size_t Icm20649::poke_fifo(std::span<const uint8_t> bytes) {
    State& s = *s_;
    // Takes what fits and drops the rest, so unlike a sample in stream mode it never pushes older
    // bytes out. FIFO enable and routing are not looked at.
    const size_t n = std::min(bytes.size(), kFifoSize - s.fifo_count);
    if (n == 0) return 0;
    for (size_t i = 0; i < n; ++i) s.fifo_push(bytes[i]);
    // The whole batch is one entry, with kNoSample in place of a sample index.
    s.held.push_back({{kNoSample, s.now, 0, static_cast<uint16_t>(n)}, false});
    return n;
}

size_t Icm20649::fifo_count() const { return s_->fifo_count; }

std::vector<FifoEntry> Icm20649::fifo_contents() const {
    std::vector<FifoEntry> out;
    out.reserve(s_->held.size());
    // Oldest first. The first entry may be partly gone, which its first_byte and bytes show.
    for (const HeldEntry& h : s_->held) out.push_back(h.e);
    return out;
}

std::vector<FifoRead> Icm20649::take_fifo_reads() {
    // Before the log is emptied, so that going back to a mark also gives back the reads taken
    // here.
    s_->logs_change();
    std::vector<FifoRead> out(s_->reads.begin(), s_->reads.end());
    s_->reads.clear();
    return out;
}

const Icm20649Counters& Icm20649::counters() const { return s_->c; }
const std::deque<SampleRecord>& Icm20649::sample_log() const { return s_->samples; }
void Icm20649::set_sample_callback(std::function<void(const SampleRecord&)> callback) {
    s_->on_sample = std::move(callback);
}
const std::vector<BusViolation>& Icm20649::violations() const { return s_->violations; }
const std::vector<MapWrite>& Icm20649::map_writes() const { return s_->map_writes; }
bool Icm20649::answering() const { return s_->answering(); }
uint64_t Icm20649::now_ns() const { return s_->now; }
// Gives the largest 64-bit value when nothing is pending.
uint64_t Icm20649::next_event_ns() const { return s_->next_event; }
void Icm20649::keep_logs(bool keep) { s_->keep_logs = keep; }
bool Icm20649::in_reset() const { return s_->resetting; }
bool Icm20649::asleep() const { return s_->is_asleep(); }
bool Icm20649::sampling() const { return s_->active; }
double Icm20649::output_rate_hz() const { return s_->rate_hz; }
uint8_t Icm20649::selected_bank() const { return s_->bank(); }
// Hands out the live faults: a change takes effect when the code next tests it, and nothing is
// recomputed here.
Icm20649Faults& Icm20649::faults() { return s_->faults; }
const Icm20649Params& Icm20649::params() const { return s_->p; }
const Scenario& Icm20649::scenario() const { return *s_->scenario; }

std::string soft_resets_text(const Icm20649Counters& c) {
    // For example "2 soft resets taken (1 finished)"; only a count of exactly 1 takes the
    // singular.
    return std::to_string(c.resets_started) + (c.resets_started == 1 ? " soft reset" : " soft resets") +
           " taken (" + std::to_string(c.resets_completed) + " finished)";
}

}  // namespace kx::sim
