#include "spi_frames_csv.h"

namespace kx::board {

namespace {

char* hex(char* p, const std::vector<uint8_t>& bytes) {
    for (const uint8_t b : bytes) {
        *p++ = kHexDigits[b >> 4];
        *p++ = kHexDigits[b & 0x0F];
    }
    return p;
}

}  // namespace

SpiFramesCsv::SpiFramesCsv(std::ostream& out) : text_(out) { text_.put("start_ns,end_ns,mosi,miso\n"); }

void SpiFramesCsv::write(const SpiFrame& frame) {
    // Nearly every frame is a register access of a few bytes: its whole row
    // goes in place with one room check (two times, four separators, hex).
    constexpr size_t kShortBytes = 64;
    const size_t bytes = frame.mosi.size() + frame.miso.size();
    if (bytes <= kShortBytes) {
        char* const row = text_.room(2 * NearbyDecimals::kMaxChars + 4 + 2 * bytes);
        char* p = times_.write(row, frame.start_ns);
        *p++ = ',';
        p = times_.write(p, frame.end_ns);
        *p++ = ',';
        p = hex(p, frame.mosi);
        *p++ = ',';
        p = hex(p, frame.miso);
        *p++ = '\n';
        text_.wrote(static_cast<size_t>(p - row));
        return;
    }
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
