// OpenOCD's remote_bitbang protocol: one ASCII character per request from
// the debugger. '0'..'7' set TCK, TMS and TDI (bit 2, 1, 0); 'R' samples TDO,
// answered with '0' or '1'; 'r'..'u' set TRST and SRST (bit 1, 0; 1 asserts);
// 'B'/'b' switch the probe's LED; 'Q' ends the session. Anything else is not
// part of the protocol: the decoder counts and skips it.
//
// BitbangServer serves it on TCP, one debugger at a time, on loopback unless
// told otherwise. A client that sends a byte outside the protocol is not
// OpenOCD (gdb or a terminal on the wrong port): it gets the answers to what
// came before, then the connection closes, and the server keeps the byte for
// the run to say so. It never blocks the caller for longer than asked, so that a
// single-threaded board can serve it between slices of execution.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kx::board {

// What the protocol drives: the probe's pins.
class BitbangPins {
public:
    virtual ~BitbangPins() = default;
    virtual void write_jtag(bool tck, bool tms, bool tdi) = 0;
    virtual bool read_tdo() = 0;
    virtual void write_resets(bool trst, bool srst) = 0;
};

class BitbangDecoder {
public:
    explicit BitbangDecoder(BitbangPins& pins) : pins_(pins) {}
    // Decodes `size` bytes, appending the answers to `reply`. Returns false
    // once the debugger has quit (the rest of the bytes are ignored).
    bool feed(const char* data, size_t size, std::string& reply);
    // A byte of the protocol (newlines and carriage returns are let pass too).
    static bool in_protocol(char c);
    uint64_t unknown_bytes() const { return unknown_; }
    char first_unknown() const { return first_unknown_; }
    bool led() const { return led_; }

private:
    BitbangPins& pins_;
    uint64_t unknown_ = 0;
    char first_unknown_ = 0;
    bool led_ = false;
};

class BitbangServer {
public:
    // Listens on `address` (an IPv4 literal) and `port` (0: any free port).
    // Throws std::runtime_error when it cannot.
    BitbangServer(BitbangPins& pins, const std::string& address, uint16_t port);
    ~BitbangServer();
    BitbangServer(const BitbangServer&) = delete;
    BitbangServer& operator=(const BitbangServer&) = delete;

    uint16_t port() const { return port_; }
    const std::string& address() const { return address_; }

    // Accepts a debugger and serves what it has sent, waiting up to
    // `timeout_ms` (0: not at all, negative: until something arrives) for
    // the first byte or connection. Returns whether anything was served.
    bool serve(int timeout_ms);
    bool connected() const { return client_ >= 0; }
    // Debuggers that connected, and those that left (quit or closed).
    uint64_t sessions() const { return sessions_; }
    uint64_t unknown_bytes() const { return decoder_.unknown_bytes(); }
    // Set for each connection that ended; the caller reads and clears it.
    bool take_disconnect();
    bool take_connect();
    // The first byte outside the protocol of a connection closed for it
    // since the last call; the caller reads and clears it.
    std::optional<char> take_rejected_byte();

private:
    void drop_client();
    bool serve_client();

    BitbangDecoder decoder_;
    std::string address_;
    uint16_t port_ = 0;
    int listen_ = -1;
    int client_ = -1;
    uint64_t sessions_ = 0;
    bool disconnected_ = false;
    bool connected_event_ = false;
    std::optional<char> rejected_;
    std::string reply_;
};

}  // namespace kx::board
