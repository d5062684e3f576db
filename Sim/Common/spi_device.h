// What a simulated SPI peripheral chip sees of its bus: chip-select edges and
// bytes, each stamped with the virtual time of the board that drives it. Both
// the host platform and the virtual board drive devices through this interface,
// so a device model depends on neither.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace kx::sim {

// How the master clocks the bus while a byte is exchanged.
struct SpiBusConfig {
    bool cpol = false;        // clock idles high
    bool cpha = false;        // data captured on the second edge
    bool lsb_first = false;
    uint8_t bits = 8;         // frame size in bits
    uint32_t bit_rate_hz = 0; // SCK frequency
};

// A device with no internal event to come (next_event_ns).
inline constexpr uint64_t kNoEvent = ~uint64_t{0};

// One step of bus traffic as the device takes it: chip select falling
// (Select) or rising (Release), or a byte with the answer it got.
struct SpiTraffic {
    enum class Kind : uint8_t { Select, Release, Byte } kind = Kind::Byte;
    uint8_t mosi = 0, miso = 0;
    bool operator==(const SpiTraffic&) const = default;
};

class SpiDevice {
public:
    virtual ~SpiDevice() = default;

    // Lets the device's own clock run up to t_ns (sampling, reset timers).
    // Times passed to any call never decrease.
    virtual void advance_to(uint64_t t_ns) = 0;

    // Chip select goes low (selected) or high (released) at t_ns.
    virtual void chip_select(bool selected, uint64_t t_ns) = 0;

    // One byte exchanged while selected; the byte clocking starts at t_ns.
    // Returns what the device drives on MISO for that byte.
    virtual uint8_t exchange(uint8_t mosi, const SpiBusConfig& bus, uint64_t t_ns) = 0;

    // When the device next changes of itself (a sample, the end of a reset),
    // kNoEvent if never. Until then its answers depend on the bus alone: the
    // same bytes in the same state get the same answers, which lets a board
    // replay repeated traffic up to that time. A device whose answers follow
    // anything else (a script, a count of bytes) says 0: always due.
    virtual uint64_t next_event_ns() const = 0;

    // Whether the device, as it stands and before its next event, answers
    // this traffic exactly as given and is left by it as it was (its counts
    // apart): then the traffic repeats with the same answers as often as it
    // comes. It changes nothing. False where the device cannot tell (the
    // default), and so for any traffic that would change what it answers.
    virtual bool repeats(std::span<const SpiTraffic> /*traffic*/) const { return false; }

    // Repeated traffic counted instead of handed over. The board hands one
    // repetition of traffic that repeats() said repeats, after
    // repetition_starts(); when repetition_counts_only() then says that it
    // changed nothing but the device's counts and clock, count_repetitions(n,
    // t_ns) takes the traffic as having come n more times, the last of them
    // ending at t_ns, without their bytes: the counts move on n times what the
    // one repetition added, the clock to t_ns. A device that cannot (the
    // default) says no, and the board hands every byte over.
    virtual void repetition_starts() {}
    virtual bool repetition_counts_only() const { return false; }
    virtual void count_repetitions(uint64_t /*times*/, uint64_t /*t_ns*/) {}

    // While false the device adds nothing to the logs it keeps for whoever
    // reads them and that its saved state leaves out (the samples it made)
    // and calls no callback: the board is going over a stretch of its run
    // again, whose logs were kept the first time. The device's state moves
    // on as ever.
    virtual void keep_logs(bool /*keep*/) {}

    // The device's own state, for a board that saves and restores its whole
    // state: appends it to `out` and returns true, or returns false when the
    // device cannot save it (the default). What the device was built with
    // (parameters, a scenario, callbacks) is not part of it: a state goes
    // back into a device built the same way.
    virtual bool save_state(std::vector<uint8_t>& /*out*/) const { return false; }
    // Puts back what save_state wrote; afterwards the device is as it was
    // then, its clock included (the times it is given next start from
    // there, even when earlier than the latest it saw). Throws
    // std::runtime_error for bytes it did not write.
    virtual void restore_state(std::span<const uint8_t> /*state*/) {
        throw std::runtime_error("this SPI device cannot restore a state");
    }

    // A mark of the device's state to go back to, for a board that tries
    // bytes on the device (its logs off) and takes them back: back_to_mark()
    // leaves the device as it was at mark_state(), exactly as save_state and
    // restore_state would, without their bytes. mark_state() returns false
    // where the device keeps no mark (the default): the board saves and
    // restores its state instead.
    virtual bool mark_state() { return false; }
    virtual void back_to_mark() {}
};

}  // namespace kx::sim
