// SPI frames as CSV: one row per chip-select-low period,
//   start_ns,end_ns,mosi,miso
// with the bytes of each line as lowercase hex, no separators. Rows are
// written as frames arrive, so a long run never sits in memory; they reach
// the stream a large buffer at a time, and all of them by flush().
#pragma once

#include <array>
#include <cstdint>
#include <ostream>

#include "text_buffer.h"
#include "trace.h"

namespace kx::board {

class SpiFramesCsv {
public:
    // The header line is the first thing written.
    explicit SpiFramesCsv(std::ostream& out);

    void write(const SpiFrame& frame);

    // The part of a frame's row after its two times (",mosi,miso" and the
    // line's end), spelled once for a frame whose bytes come again and again
    // at other times: a replayed poll's.
    struct RowTail {
        static constexpr size_t kMaxBytes = 32;  // mosi and miso together
        std::array<char, 2 * kMaxBytes + 3> text{};
        uint8_t size = 0;
    };
    // False for a frame of more than RowTail::kMaxBytes bytes.
    static bool tail_of(const SpiFrame& frame, RowTail& tail);
    // The row of a frame with those bytes, from start_ns to end_ns: the same
    // row write() gives the frame.
    void write(uint64_t start_ns, uint64_t end_ns, const RowTail& tail);

    // Hands every row written so far to the stream.
    void flush() { text_.flush(); }

private:
    TextBuffer text_;
    NearbyDecimals times_;  // start and end times, which share their leading digits
};

}  // namespace kx::board
