// The board's JTAG debug port on TCP: OpenOCD's remote_bitbang protocol in,
// the chip's debug chain behind it, and the board's bus behind that. A
// DebugConnection: the session's debugger loop (run_with_debugger) serves it
// between slices of execution and only it while the core cannot run
// (halted, held in reset by SRST, locked up); virtual time moves only while
// the core runs.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "DebugPort/debug_bus.h"
#include "DebugPort/debug_port.h"
#include "DebugPort/remote_bitbang.h"
#include "Run/debug_connection.h"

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

class JtagLink final : public DebugConnection {
public:
    // Listens on address:port (port 0: any free port; see port()). The run
    // ends at end_ns (virtual) unless a debugger holds it (holds_run).
    JtagLink(const std::string& address, uint16_t port, uint64_t end_ns);
    ~JtagLink() override;

    // The board the debug port reaches; replaced when the board starts over.
    void attach(Board* board) {
        board_ = board;
        bus_.attach(board);
    }
    // Where the port's notes go (a core waiting for a debugger, a byte
    // outside the protocol, the run's end held, the port shut); none: unsaid.
    void tell_to(std::ostream* out) { out_ = out; }

    // The run's loop. A core that cannot run waits for a debugger, as the
    // chip does, whether one is connected or not: the port is always there
    // to wait on, and a debugger that leaves a halted core lets it run on,
    // as a probe unplugged does. A core locked up waits for a debugger to
    // reset it; any other stop ends the run as without the port. A core
    // the debugger has had halted since the last reset may run the
    // debugger's own code (a flash loader, fed as fast as the probe goes):
    // the run does not end under the debugger then, only once it has left.
    // A core running free since its reset ends at the run's time, and a
    // debugger still connected then finds it held there until it leaves, so
    // that "program, reset, run N seconds" writes what a run of N seconds
    // does. SRST released and SYSRESETREQ start the chip over.
    void poll() override;
    bool wait() override;
    bool attached() const override { return true; }
    bool end_requested() const override { return false; }
    bool holds_core() const override { return reset_held(); }
    bool holds_run() const override { return connected() && in_control_; }
    uint64_t slice_ns() const override;
    std::optional<uint32_t> take_reset() override;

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
    // Serves what came (waiting up to timeout_ms) and what it leads to: a
    // debugger gone, a byte refused, the port shut by read protection.
    void serve_and_note(int timeout_ms);
    void note(const std::string& line);
    void note_debug_port_locked();

    BoardDebugBus bus_;
    DebugPort port_;
    BitbangServer server_;
    bool connect_event_ = false;
    Board* board_ = nullptr;
    std::ostream* out_ = nullptr;
    uint64_t end_ns_ = 0;
    bool talking_ = false;     // the last serve had something to serve
    bool in_control_ = false;  // the core was halted since its last reset
    bool waiting_said_ = false, end_said_ = false, lock_said_ = false;
};

}  // namespace kx::board
