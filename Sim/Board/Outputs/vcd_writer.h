// Logic trace of the sensor's SPI lines as a Value Change Dump: one 1-bit wire
// each for cs, sck, mosi and miso, timescale 1 ns, so PulseView or sigrok-cli
// decode it with their SPI decoder, e.g.
//   sigrok-cli -i trace.vcd -P spi:clk=sck:mosi=mosi:miso=miso:cs=cs -A spi=mosi-data
//
// Each byte is drawn bit by bit from the bus timing it was sent with: its bits
// in the configured order (MSB first on this board), SCK toggling every half
// bit time from its CPOL idle level. With CPHA 0 a bit is put on the data lines
// at the start of its bit time and sampled on the first (leading) edge half a
// bit later; with CPHA 1 it is put out on the leading edge and sampled on the
// trailing one. Edge times are rounded down to the nanosecond, each from the
// byte's start, so rounding never accumulates and a byte never ends after the
// next one starts when the board stamps them back to back.
//
// Only a time window is written, so a trace of a long run stays small enough
// for a viewer: the file starts with the line levels at the window's start and
// holds only the bytes that lie wholly inside it; a byte cut by the window's
// edge is left out (its lines just take their final levels).
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <ostream>

#include "text_buffer.h"
#include "trace.h"

namespace kx::board {

struct TimeWindow {
    uint64_t from_ns = 0;
    uint64_t to_ns = std::numeric_limits<uint64_t>::max();
};

class VcdWriter {
public:
    // Throws std::invalid_argument when the window ends before it starts.
    VcdWriter(std::ostream& out, TimeWindow window);

    // The bus was set up at t_ns: SCK takes the idle level of its CPOL. SCK
    // idles low until told otherwise; with CPOL 1 this comes before the first
    // byte, or that byte's first edge would not show.
    void configure(uint64_t t_ns, const BusTiming& timing);
    void chip_select(const ChipSelectEdge& edge);
    // Throws std::invalid_argument for a bit rate of 0 or a frame size other
    // than 1 to 8 bits.
    void byte(const SpiByte& b, const BusTiming& timing);

    // Writes what is still pending and marks the end of the trace at end_ns
    // (or the window's end, if sooner), but never on the last change itself:
    // one nanosecond after it at the earliest. Hands all of it to the stream
    // (until then it is buffered). Events after it are ignored, so a trace
    // can end before the run does.
    void finish(uint64_t end_ns);

    // Events that came in earlier than one already taken. They are drawn at
    // the latest time seen, so the file stays valid; a non-zero count means
    // the board's timing has a fault worth reporting.
    uint64_t out_of_order() const { return out_of_order_; }
    // The trace has ended: events from here on are ignored.
    bool finished() const { return finished_; }

private:
    enum Line : uint8_t { Cs, Sck, Mosi, Miso, LineCount };
    // One bit per line (bit `line`): settling an instant compares a byte, not
    // an array, and a trace settles tens of millions of instants.
    using Levels = uint8_t;
    static constexpr bool level_of(Levels l, int line) { return ((l >> line) & 1u) != 0; }

    void set(uint64_t t_ns, Line line, bool level);
    void commit();
    void open(uint64_t t_ns);
    void write_changes(Levels next);
    void put_time(uint64_t t_ns);
    void put_level(bool level, int line);

    TextBuffer text_;
    TimeWindow window_;
    Levels levels_ = 1u << Cs;  // chip select idles high
    Levels pending_ = levels_;
    uint64_t pending_t_ = 0;
    uint64_t written_t_ = 0;  // latest timestamp in the file
    bool opened_ = false;
    bool finished_ = false;
    uint64_t out_of_order_ = 0;
    NearbyDecimals time_text_;
    uint32_t offsets_rate_ = 0;                    // the bit rate half_bit_offsets_ is for
    std::array<uint64_t, 17> half_bit_offsets_{};  // k half bits in ns, k = 0..16
};

}  // namespace kx::board
