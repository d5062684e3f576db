// The two number spellings every output file shares, so a byte or a float
// reads the same in the CSV files and the JSON record.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kx::board {

inline constexpr char kHexDigits[] = "0123456789abcdef";

// Bytes as lowercase hex, two digits each, no separators ("ff0a").
std::string hex_bytes(std::span<const uint8_t> bytes);

// The shortest decimal that reads back as exactly this 32-bit float
// ("0.1", "-6.097561", "1e-45"); "nan", "inf", "-inf" for the non-finite.
std::string float_text(float value);

}  // namespace kx::board
