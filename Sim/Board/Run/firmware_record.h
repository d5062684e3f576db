// The firmware's module record (ICM20649_Module) as it lies in emulated RAM,
// found by its ELF symbol; field offsets come from the driver's own field
// table, compiled here on the host (its layout is pinned by static_asserts).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "trace.h"

namespace kx::board {

class Board;

inline constexpr const char* kRecordSymbol = "ICM20649_Module";

size_t record_size();
// Byte offset of a field of the record, and its element size; throws
// std::out_of_range for a name the record does not have.
size_t record_offset(const std::string& field, size_t index = 0);

// Empty when the image has no such symbol or it is not in RAM.
std::optional<RecordImage> read_record(const Board& board);

float record_f32(std::span<const uint8_t> record, const std::string& field, size_t index = 0);
uint32_t record_uint(std::span<const uint8_t> record, const std::string& field, size_t index = 0);

}  // namespace kx::board
