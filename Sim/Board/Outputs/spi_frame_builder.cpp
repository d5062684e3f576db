#include "spi_frame_builder.h"

#include <utility>

namespace kx::board {

SpiFrameBuilder::SpiFrameBuilder(Sink sink) : sink_(std::move(sink)) {}

void SpiFrameBuilder::chip_select(const ChipSelectEdge& edge) {
    if (edge.selected) {
        if (open_) return;  // already low: a repeated edge is no new frame
        open_.emplace();
        open_->start_ns = edge.t_ns;
    } else {
        finish(edge.t_ns);
    }
}

void SpiFrameBuilder::byte(const SpiByte& b) {
    if (!open_) {
        ++stray_bytes_;
        return;
    }
    open_->mosi.push_back(b.mosi);
    open_->miso.push_back(b.miso);
}

void SpiFrameBuilder::finish(uint64_t end_ns) {
    if (!open_) return;
    open_->end_ns = end_ns;
    sink_(*open_);
    open_.reset();
}

}  // namespace kx::board
