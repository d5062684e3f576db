/*
 * Splits an incoming byte stream into protocol events and builds outgoing packets, with the hex
 * conversions that payloads need. The reader keeps its state between calls, so a packet may arrive
 * in pieces over several feeds. Checksums cover the bytes as they travel, escapes included, on
 * both sides. A received payload is therefore handed out still escaped, and unescape is a separate
 * step.
 */
#include "Gdb/rsp_codec.h"

namespace kx::board::gdb {
namespace {

// Gives -1 for a character that is not a hex digit; callers test the sign before combining digits.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

void RspReader::feed(std::string_view bytes, std::vector<RspEvent>& out) {
    for (const char c : bytes) {
        switch (state_) {
            case State::Idle:
                if (c == '$') {
                    state_ = State::Payload;
                    payload_.clear();
                    oversized_ = false;
                    sum_ = 0;
                } else if (c == '\x03') {
                    out.push_back({RspEvent::Kind::Interrupt, {}});
                } else if (c == '+') {
                    out.push_back({RspEvent::Kind::Ack, {}});
                } else if (c == '-') {
                    out.push_back({RspEvent::Kind::Nack, {}});
                }
                // Anything else between packets is line noise.
                break;
            case State::Payload:
                if (c == '#') {
                    state_ = State::Checksum1;
                } else if (c == '$') {
                    // A packet started over: the one before was cut short.
                    payload_.clear();
                    oversized_ = false;
                    sum_ = 0;
                } else {
                    // The sum wraps modulo 256 and also takes in the bytes that are dropped past
                    // the limit. An interrupt byte in here is plain payload.
                    sum_ = static_cast<uint8_t>(sum_ + static_cast<uint8_t>(c));
                    if (payload_.size() < kMaxPacket) {
                        payload_.push_back(c);
                    } else {
                        // Reading goes on to the checksum even when bytes are dropped, so the
                        // reader is in step for the next packet.
                        oversized_ = true;
                    }
                }
                break;
            case State::Checksum1:
                // Kept as it came; both digits are checked together once the second one is in.
                first_ = c;
                state_ = State::Checksum2;
                break;
            case State::Checksum2: {
                state_ = State::Idle;
                const int hi = hex_digit(first_), lo = hex_digit(c);
                // Size is judged before the checksum, so an overlong packet is reported as
                // Oversized even if its digits are bad too.
                if (oversized_) {
                    out.push_back({RspEvent::Kind::Oversized, {}});
                } else if (hi < 0 || lo < 0 || static_cast<uint8_t>(hi * 16 + lo) != sum_) {
                    out.push_back({RspEvent::Kind::BadChecksum, {}});
                } else {
                    out.push_back({RspEvent::Kind::Packet, std::move(payload_)});
                }
                // A moved-from string has unspecified contents, so it is emptied explicitly.
                payload_.clear();
                break;
            }
        }
    }
}

std::string frame(std::string_view payload) {
    std::string out;
    out.reserve(payload.size() + 4);
    out.push_back('$');
    uint8_t sum = 0;
    for (const char c : payload) {
        // '*' marks run-length encoding in replies, so it must be escaped too. '#' (0x23) goes out
        // as '}' followed by 0x03.
        if (c == '$' || c == '#' || c == '}' || c == '*') {
            out.push_back('}');
            sum = static_cast<uint8_t>(sum + '}');
            const char e = static_cast<char>(c ^ 0x20);
            out.push_back(e);
            sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(e));
        } else {
            out.push_back(c);
            sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
        }
    }
    // For "OK" the sum is 0x4f + 0x4b = 0x9a, which gives "$OK#9a".
    out.push_back('#');
    out.push_back(kDigits[sum >> 4]);
    out.push_back(kDigits[sum & 15]);
    return out;
}

std::string unescape(std::string_view data) {
    std::string out;
    out.reserve(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        // A lone '}' at the very end has nothing to undo and is kept as it is.
        if (data[i] == '}' && i + 1 < data.size()) {
            out.push_back(static_cast<char>(data[++i] ^ 0x20));
        } else {
            out.push_back(data[i]);
        }
    }
    return out;
}

std::string to_hex(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    std::string out(size * 2, '0');
    for (size_t i = 0; i < size; ++i) {
        out[2 * i] = kDigits[p[i] >> 4];
        out[2 * i + 1] = kDigits[p[i] & 15];
    }
    return out;
}

std::string to_hex(std::string_view text) { return to_hex(text.data(), text.size()); }

std::optional<std::vector<uint8_t>> from_hex(std::string_view hex) {
    // An odd length is refused, while empty text gives an empty vector, not nullopt.
    if (hex.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return out;
}

std::optional<uint64_t> parse_hex(std::string_view text) {
    // Sixteen digits fill 64 bits exactly, so the loop cannot overflow.
    if (text.empty() || text.size() > 16) return std::nullopt;
    uint64_t v = 0;
    for (const char c : text) {
        const int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<uint64_t>(d);
    }
    return v;
}

}  // namespace kx::board::gdb
