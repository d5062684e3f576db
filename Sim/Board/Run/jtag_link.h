// The board's JTAG debug port on TCP: OpenOCD's remote_bitbang protocol in,
// the chip's debug chain behind it, and the board's bus behind that. The
// session serves it between slices of execution and waits on it while the
// core cannot run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "DebugPort/debug_bus.h"
#include "DebugPort/debug_port.h"
#include "DebugPort/remote_bitbang.h"

namespace kx::board {

class Board;

// What the debug port's bus reaches on the board: a debugger's transfers
// become the board's debugger accesses (flash busy: a stall), and the probe's
// SRST release is kept for the run to take.
class BoardDebugBus final : public DebugBus {
public:
    // The board the transfers reach; none: every transfer is an error.
    void attach(Board* board) { board_ = board; }
    // SRST was released since the last call: the chip starts from reset.
    bool take_reset_release();

    BusResponse bus_read(uint32_t address, unsigned size, uint32_t& value) override;
    BusResponse bus_write(uint32_t address, unsigned size, uint32_t value) override;
    void system_reset_line(bool asserted) override;

private:
    Board* board_ = nullptr;
    bool reset_released_ = false;
};

class JtagLink {
public:
    // Listens on address:port (port 0: any free port; see port()).
    JtagLink(const std::string& address, uint16_t port);
    ~JtagLink();

    // The board the debug port reaches; replaced when the board starts over.
    void attach(Board* board) { bus_.attach(board); }

    // Serves what the debugger sent, waiting up to timeout_ms (negative:
    // until something arrives). Returns whether anything was served.
    bool serve(int timeout_ms);
    bool connected() const { return server_.connected(); }
    uint16_t port() const { return server_.port(); }
    uint64_t sessions() const { return server_.sessions(); }
    uint64_t unknown_bytes() const { return server_.unknown_bytes(); }

    // The firmware took a debug pin (cut), or a reset gave the pins back.
    void set_link_cut(bool cut) { port_.set_link_cut(cut); }
    bool link_cut() const { return port_.link_cut(); }
    // The probe holds SRST asserted: the chip stays in reset.
    bool reset_held() const { return port_.srst(); }
    // SRST was released since the last call: the chip starts from reset.
    bool take_reset_release() { return bus_.take_reset_release(); }
    // A debugger connected or left since the last call.
    bool take_connect() {
        const bool c = connect_event_;
        connect_event_ = false;
        return c;
    }
    bool take_disconnect() { return server_.take_disconnect(); }
    // A debugger was closed for a byte outside the protocol: that byte.
    std::optional<char> take_rejected_byte() { return server_.take_rejected_byte(); }

private:
    BoardDebugBus bus_;
    DebugPort port_;
    BitbangServer server_;
    bool connect_event_ = false;
};

}  // namespace kx::board
