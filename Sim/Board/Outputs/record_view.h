// Fields of the module record read from its bytes as they lie in the image's
// memory (little-endian), whatever the host's own byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kx::board {

class RecordView {
public:
    // Throws std::invalid_argument unless `bytes` holds exactly one record.
    explicit RecordView(std::span<const uint8_t> bytes);

    // The unsigned value of `size` (1, 2 or 4) bytes at `offset`.
    uint32_t raw(size_t offset, size_t size) const;
    float f32(size_t offset) const;

    std::span<const uint8_t> bytes() const { return bytes_; }

private:
    std::span<const uint8_t> bytes_;
};

}  // namespace kx::board
