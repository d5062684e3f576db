// SPI frames as CSV: one row per chip-select-low period,
//   start_ns,end_ns,mosi,miso
// with the bytes of each line as lowercase hex, no separators. Rows are
// written as frames arrive, so a long run never sits in memory; they reach
// the stream a large buffer at a time, and all of them by flush().
#pragma once

#include <ostream>

#include "text_buffer.h"
#include "trace.h"

namespace kx::board {

class SpiFramesCsv {
public:
    // The header line is the first thing written.
    explicit SpiFramesCsv(std::ostream& out);

    void write(const SpiFrame& frame);
    // Hands every row written so far to the stream.
    void flush() { text_.flush(); }

private:
    TextBuffer text_;
    NearbyDecimals times_;  // start and end times, which share their leading digits
};

}  // namespace kx::board
