// The GDB remote serial protocol's framing: `$payload#cs` packets with a
// two-digit checksum, `+`/`-` acknowledgements, the interrupt byte 0x03
// outside packets, and the `}` escape of binary data. Pure functions and a
// byte-at-a-time reader, so the framing is tested without a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kx::board::gdb {

// The largest packet payload the server takes (and announces in qSupported).
inline constexpr size_t kMaxPacket = 16384;

// What the reader made of the bytes so far.
struct RspEvent {
    enum class Kind : uint8_t {
        Packet,       // a whole packet with a good checksum
        BadChecksum,  // a whole packet whose checksum did not match
        Oversized,    // a packet longer than kMaxPacket (its bytes dropped)
        Interrupt,    // 0x03 between packets: the debugger's Ctrl-C
        Ack,          // '+'
        Nack,         // '-': the last packet sent should go again
    };
    Kind kind = Kind::Packet;
    std::string payload;  // Packet: as sent (escapes still in)
};

class RspReader {
public:
    // Feeds bytes; every complete event goes to `out`.
    void feed(std::string_view bytes, std::vector<RspEvent>& out);

private:
    enum class State : uint8_t { Idle, Payload, Checksum1, Checksum2 } state_ = State::Idle;
    std::string payload_;
    bool oversized_ = false;
    uint8_t sum_ = 0;
    char first_ = 0;
};

// `$payload#cs`, with the characters the protocol reserves escaped.
std::string frame(std::string_view payload);
// Undoes `}` escapes (binary data of X and vFlashWrite packets).
std::string unescape(std::string_view data);
std::string to_hex(const void* data, size_t size);
std::string to_hex(std::string_view text);
std::optional<std::vector<uint8_t>> from_hex(std::string_view hex);
// A hex number: the whole text, at most 16 digits; nullopt otherwise.
std::optional<uint64_t> parse_hex(std::string_view text);

}  // namespace kx::board::gdb
