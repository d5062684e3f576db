// SPI frames as CSV: one row per chip-select-low period,
//   start_ns,end_ns,mosi,miso
// with the bytes of each line as lowercase hex, no separators. Rows are
// written as frames arrive, so a long run never sits in memory.
#pragma once

#include <ostream>

#include "trace.h"

namespace kx::board {

class SpiFramesCsv {
public:
    // Writes the header line at once.
    explicit SpiFramesCsv(std::ostream& out);

    void write(const SpiFrame& frame);

private:
    std::ostream& out_;
};

}  // namespace kx::board
