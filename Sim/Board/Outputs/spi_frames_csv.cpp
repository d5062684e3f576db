#include "spi_frames_csv.h"

#include <cstring>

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

bool SpiFramesCsv::tail_of(const SpiFrame& frame, RowTail& tail) {
    if (frame.mosi.size() + frame.miso.size() > RowTail::kMaxBytes) return false;
    char* p = tail.text.data();
    *p++ = ',';
    p = hex(p, frame.mosi);
    *p++ = ',';
    p = hex(p, frame.miso);
    *p++ = '\n';
    tail.size = static_cast<uint8_t>(p - tail.text.data());
    return true;
}

void SpiFramesCsv::write(uint64_t start_ns, uint64_t end_ns, const RowTail& tail) {
    char* const row = text_.room(2 * NearbyDecimals::kMaxChars + 1 + sizeof tail.text);
    char* p = times_.write(row, start_ns);
    *p++ = ',';
    p = times_.write(p, end_ns);
    // The whole array at a fixed length, a few wide moves, where the
    // tail's own length would make it a library call.
    std::memcpy(p, tail.text.data(), sizeof tail.text);
    text_.wrote(static_cast<size_t>(p - row) + tail.size);
}

}  // namespace kx::board
