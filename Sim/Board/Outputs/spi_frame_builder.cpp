/*
 * Tracks chip select with one open flag: edges open and close the frame, bytes append while it is
 * open, and each close calls the sink before returning.
 */
#include "spi_frame_builder.h"

#include <utility>

namespace kx::board {

SpiFrameBuilder::SpiFrameBuilder(Sink sink) : sink_(std::move(sink)) {}

void SpiFrameBuilder::chip_select(const ChipSelectEdge& edge) {
    if (edge.selected) {
        if (open_) return;  // already low: a repeated edge is no new frame
        open_ = true;
        frame_.start_ns = edge.t_ns;
        frame_.mosi.clear();
        frame_.miso.clear();
    } else {
        finish(edge.t_ns);
    }
}

void SpiFrameBuilder::byte(const SpiByte& b) {
    if (!open_) {
        ++stray_bytes_;
        return;
    }
    frame_.mosi.push_back(b.mosi);
    frame_.miso.push_back(b.miso);
}

void SpiFrameBuilder::finish(uint64_t end_ns) {
    if (!open_) return;
    frame_.end_ns = end_ns;
    open_ = false;
    // The sink sees the reused frame itself, so it must copy whatever it needs after the next
    // frame opens.
    sink_(frame_);
}

}  // namespace kx::board
