// A GDB remote serial protocol server for the virtual board: what
// `vboard run IMAGE --gdb PORT` serves, for `gdb-multiarch IMAGE -ex
// "target extended-remote :PORT"`.
//
// It is a front end of the board's debug unit (Core/debug_unit.h): halting,
// stepping, register transfer, and the breakpoint unit's 6 and the DWT's 4
// comparators for hardware breakpoints and watchpoints, with their limits;
// software breakpoints are the board's own and cost no comparator. Memory is
// the debugger's view of the bus (Board::debug_read: peripheral registers
// read without their read side effects); `load` programs the flash through
// vFlashErase/vFlashWrite/vFlashDone. One client at a time; a second one is
// told so at once and closed. A client becomes the board's debugger with its
// first packet (or Ctrl-C): a connection that closes without one (an IDE
// probing the port) changes nothing, and a board held at reset keeps waiting.
// A debugger that goes away counts as a detach: its breakpoints and
// watchpoints go, the core runs on to the end of the run.
//
// The server listens on 127.0.0.1 unless told another address: anyone who
// reaches the port can read and write the board's memory.
#pragma once

#include <csignal>
#include <deque>
#include <functional>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Gdb/rsp_codec.h"
#include "Run/debug_connection.h"
#include "Run/history.h"

namespace kx::sim {
class Icm20649;
}

namespace kx::board {
class Board;
}

namespace kx::board::gdb {

class ServerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ServerOptions {
    std::string address = "127.0.0.1";
    uint16_t port = 3333;  // 0: any free port (port() says which)
    // Hold the core at its reset state until a debugger lets it run.
    bool wait_for_debugger = false;
    // Where the run ends (virtual ns), and the fault injections in force,
    // for the stop reply at the end and `monitor faults`.
    uint64_t end_ns = 0;
    std::vector<std::string> faults;
    // The session's stop signal (set by its handler): every wait of the
    // server returns once it is set, so Ctrl-C ends a run that waits for a
    // debugger as it ends one without.
    const volatile std::sig_atomic_t* stop_signal = nullptr;
    // Memory for the run's history, which lets gdb take the core back
    // (reverse-stepi, reverse-continue ...); 0: no history.
    size_t history_bytes = size_t{512} << 20;
    // `monitor snapshot NAME`: writes the board's state to a file of that
    // name (the session decides where); true and what it wrote, or false
    // and why not. Unset: no snapshots.
    std::function<std::pair<bool, std::string>(const std::string& name)> snapshot;
};

class GdbServer final : public DebugConnection {
public:
    // Listens at once; throws ServerError when the address or port cannot be
    // had. `log` gets one line per connection event.
    GdbServer(Board& board, kx::sim::Icm20649* sensor, ServerOptions options, std::ostream& log);
    ~GdbServer() override;
    GdbServer(const GdbServer&) = delete;
    GdbServer& operator=(const GdbServer&) = delete;

    uint16_t port() const { return port_; }
    const std::string& address() const { return options_.address; }

    // Serves a client connected by other means than the listening socket
    // (one end of a socket pair) as one that connected there: attached, or
    // told and closed when another one is. The server owns `fd` from here.
    void accept_connection(int fd);

    void poll() override;
    bool wait() override;
    bool attached() const override { return client_ >= 0 || awaiting_first_; }
    bool end_requested() const override { return end_requested_; }

private:
    void accept_clients(bool block);
    void attach_client(int fd);
    // The client's first packet or interrupt: it is the debugger now, and
    // finds the core halted.
    void take_control();
    void reject_client(int fd);
    // Reads what the client sent, while fewer than kMaxQueuedEvents events
    // wait to be served (the rest stays in the socket, which holds the
    // client back); false when it has gone.
    bool read_client(bool block);
    void client_gone(const char* why);
    void send_raw(std::string_view bytes);
    void send_packet(std::string_view payload);
    void console(std::string_view text);
    // The reply to one packet; nullopt for those answered later (resume).
    std::optional<std::string> handle(const std::string& packet);
    std::string stop_reply();
    std::string halt_reply(const HaltCause& c);
    std::string fault_diagnosis(int exc);
    // bs and bc: the reply is the stop where the motion ended.
    std::string reverse(bool to_hit);
    // A forward resume while the core is in the past: false when it has
    // reached the present and runs live from there.
    bool resume_in_past(bool step);
    // A Ctrl-C from the debugger while a motion in the past runs.
    bool interrupt_waits() const;
    // Why the debugger may not change the board now; empty when it may.
    std::string read_only_reason() const;
    bool target_stopped() const;
    bool stop_requested() const { return options_.stop_signal && *options_.stop_signal != 0; }

    std::string read_registers();
    std::optional<uint64_t> read_register(unsigned n, unsigned& bytes);
    bool write_register(unsigned n, uint64_t value);
    std::string read_memory(const std::string& args);
    std::string write_memory(const std::string& args, bool binary);
    std::string breakpoint(const std::string& args, bool insert);
    std::string flash(const std::string& packet);
    std::string query(const std::string& packet);
    std::string xfer(std::string_view object, std::string_view annex, const std::string& range);
    std::string monitor(const std::string& command);
    void resume(bool step);
    void detach();

    Board& board_;
    kx::sim::Icm20649* sensor_;
    ServerOptions options_;
    std::ostream& log_;
    int listen_ = -1;
    uint16_t port_ = 0;
    int client_ = -1;
    RspReader reader_;
    std::deque<RspEvent> events_;  // read and not yet served, oldest first
    bool no_ack_ = false;
    bool running_ = false;       // the debugger waits for a stop reply
    bool interrupted_ = false;   // the halt came from its Ctrl-C
    bool awaiting_first_ = false;
    bool in_control_ = false;    // the client has sent a packet or an interrupt
    bool end_requested_ = false;
    std::string last_sent_;
    std::string target_xml_, memory_map_;
    std::unique_ptr<History> history_;
    std::string past_reply_;  // the stop a forward motion in the past ended at
};

}  // namespace kx::board::gdb
