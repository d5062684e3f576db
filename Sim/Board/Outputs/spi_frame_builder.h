// Groups the bus events into frames: a frame opens when chip select goes low,
// collects every byte until it goes high again, and is handed on then. A frame
// with no byte is still a frame (chip select pulsed). Bytes clocked while chip
// select is high reach no frame; they are counted, since the sensor ignores
// them and a board that sends them is worth a look.
#pragma once

#include <cstdint>
#include <functional>

#include "trace.h"

namespace kx::board {

class SpiFrameBuilder {
public:
    using Sink = std::function<void(const SpiFrame&)>;

    explicit SpiFrameBuilder(Sink sink);

    void chip_select(const ChipSelectEdge& edge);
    void byte(const SpiByte& b);

    // Hands on a frame still open at the end of a run, ending it at end_ns.
    void finish(uint64_t end_ns);

    uint64_t stray_bytes() const { return stray_bytes_; }
    // A frame is being collected (chip select low).
    bool open() const { return open_; }

private:
    Sink sink_;
    // The frame being collected; kept between frames so its byte vectors keep
    // their capacity (a run has hundreds of thousands of frames).
    SpiFrame frame_;
    bool open_ = false;
    uint64_t stray_bytes_ = 0;
};

}  // namespace kx::board
