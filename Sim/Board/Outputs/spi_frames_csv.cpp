/*
 * Writes the header on construction, then one comma-separated line per frame; a frame without
 * bytes leaves both hex cells empty.
 */
#include "spi_frames_csv.h"

namespace kx::board {

SpiFramesCsv::SpiFramesCsv(std::ostream& out) : text_(out) { text_.put("start_ns,end_ns,mosi,miso\n"); }

void SpiFramesCsv::write(const SpiFrame& frame) {
    times_.put(text_, frame.start_ns);
    text_.put(',');
    times_.put(text_, frame.end_ns);
    text_.put(',');
    text_.put_hex(frame.mosi);
    text_.put(',');
    text_.put_hex(frame.miso);
    text_.put('\n');
}

}  // namespace kx::board
