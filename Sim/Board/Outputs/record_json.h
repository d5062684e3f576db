// The firmware's module record as JSON: one object, each field of
// Korvex_ICM20649 under its own name in declared order, decoded from the
// record's bytes as they lie in the image's memory (little-endian):
//   - integers and enumerations as JSON integers (enumerations by value);
//   - floats as numbers that read back as exactly the same 32-bit float (the
//     float's shortest decimal, "0.1" rather than 0.100000001490116), and a
//     non-finite float, which JSON numbers cannot hold, as the string "nan",
//     "inf" or "-inf";
//   - arrays as lists, except byte arrays (FIFO_DATA), which are one string of
//     lowercase hex, two digits a byte, in memory order.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>

namespace kx::board {

// Throws std::invalid_argument unless `bytes` holds exactly one record.
void write_record_json(std::ostream& out, std::span<const uint8_t> bytes);

}  // namespace kx::board
