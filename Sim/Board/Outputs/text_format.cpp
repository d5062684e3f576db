#include "text_format.h"

#include <charconv>
#include <system_error>

namespace kx::board {

std::string hex_bytes(std::span<const uint8_t> bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        text.push_back(kHexDigits[b >> 4]);
        text.push_back(kHexDigits[b & 0x0F]);
    }
    return text;
}

std::string float_text(float value) {
    // Shortest round-trip form of a float (not of the double it widens to),
    // so 0.1f prints as "0.1" rather than "0.100000001490116".
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (ec != std::errc{}) return "nan";  // cannot happen with 32 characters
    return std::string(buffer, end);
}

}  // namespace kx::board
