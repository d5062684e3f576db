#include "spi_frames_csv.h"

#include "text_format.h"

namespace kx::board {

SpiFramesCsv::SpiFramesCsv(std::ostream& out) : out_(out) {
    out_ << "start_ns,end_ns,mosi,miso\n";
}

void SpiFramesCsv::write(const SpiFrame& frame) {
    out_ << frame.start_ns << ',' << frame.end_ns << ',' << hex_bytes(frame.mosi) << ','
         << hex_bytes(frame.miso) << '\n';
}

}  // namespace kx::board
