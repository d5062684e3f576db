/*
 * Checks once that the bytes are exactly one record long, then assembles little-endian values from
 * them, with a bounds check on each read.
 */
#include "record_view.h"

#include <bit>
#include <stdexcept>
#include <string>

#include "Korvex_ICM20649.h"

namespace kx::board {

RecordView::RecordView(std::span<const uint8_t> bytes) : bytes_(bytes) {
    if (bytes.size() != sizeof(Korvex_ICM20649))
        throw std::invalid_argument("module record image of " + std::to_string(bytes.size()) + " bytes, expected " +
                                    std::to_string(sizeof(Korvex_ICM20649)));
}

uint32_t RecordView::raw(size_t offset, size_t size) const {
    // Comparing size with the space left avoids offset + size, which could wrap around for a huge
    // offset.
    if (size > 4 || offset > bytes_.size() || size > bytes_.size() - offset)
        throw std::out_of_range("read past the end of the module record");
    uint32_t value = 0;
    // Runs from the last byte down, so the first ends up lowest: 33 33 03 42 gives 0x42033333.
    for (size_t i = size; i-- > 0;) value = value << 8 | bytes_[offset + i];
    return value;
}

float RecordView::f32(size_t offset) const { return std::bit_cast<float>(raw(offset, 4)); }

}  // namespace kx::board
