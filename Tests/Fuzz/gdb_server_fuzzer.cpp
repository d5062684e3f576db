// libFuzzer target: the gdb server's side of a connection, against the
// virtual board running the firmware image. The input is what a client
// sends, all of it at once; the server serves it as `vboard run IMAGE --gdb
// PORT --gdb-wait` does (the run loop of a session, Run/debug_connection.h),
// on a board held at reset with 50 us of virtual time to run (its start-up
// code, under every breakpoint and watchpoint the input sets), while a second
// thread reads every reply.
//
// After the input the client sends "#00$k#6b": whatever state the input
// leaves the framing in, a kill follows and ends the run, so that an input
// is served to its end. A server that hangs, crashes or grows without bound
// is what the fuzzer looks for; a bad packet must get an error reply, a
// closed connection or nothing, never touch memory it does not own.
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <iostream>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <mutex>
#include <condition_variable>

#include "Gdb/gdb_server.h"
#include "Run/debug_connection.h"
#include "board_fixture.h"

namespace {

using kx::board::Board;
using kx::board::gdb::GdbServer;
using kx::board::gdb::ServerOptions;

// The server's log goes nowhere unless asked.
class NullBuffer final : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
};

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "gdb_server_fuzzer: %s\n", what);
    std::abort();
}

// Reads every reply of one connection at a time to its end, so that the
// server never waits on a full socket. One thread for the whole run: a
// thread of its own per input would cost more than most inputs.
class ReplyReader {
public:
    ReplyReader() : thread_([this] { loop(); }) {}
    void read(int fd) {
        std::lock_guard<std::mutex> lock(mutex_);
        fd_ = fd;
        done_ = false;
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return done_; });
    }

private:
    void loop() {
        for (;;) {
            int fd = -1;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return fd_ >= 0; });
                fd = fd_;
            }
            char buf[65536];
            while (recv(fd, buf, sizeof buf, 0) > 0) {
            }
            std::lock_guard<std::mutex> lock(mutex_);
            fd_ = -1;
            done_ = true;
            changed_.notify_all();
        }
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    int fd_ = -1;
    bool done_ = true;
    std::thread thread_;
};

bool send_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kx::fuzz::BoardFixture fixture;
    // KX_FUZZ_LOG=1 shows the server's log (what it made of an input).
    static NullBuffer nothing;
    static std::ostream log(std::getenv("KX_FUZZ_LOG") ? std::cerr.rdbuf() : &nothing);
    // Larger inputs would not fit the socket's buffers at once.
    if (size > (1u << 20)) return -1;
    Board& board = fixture.fresh();
    static volatile std::sig_atomic_t never = 0;
    // The port the first server found free, again for every later one:
    // binding to port 0 each time costs the kernel a search of every port.
    static uint16_t port = 0;
    ServerOptions o;
    o.port = port;
    o.wait_for_debugger = true;
    o.end_ns = board.now_ns() + 50'000;
    o.stop_signal = &never;
    auto server = std::make_unique<GdbServer>(board, nullptr, o, log);
    port = server->port();

    // The connection is a socket pair, served as one accepted on the port:
    // the same reads and writes at a fraction of loopback TCP's cost.
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) broken("no socket pair");
    const int fd = ends[0];
    // Room for the whole input: it is all sent before the server reads.
    const int room = 4 << 20;
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    server->accept_connection(ends[1]);
    if (!send_all(fd, reinterpret_cast<const char*>(data), size) || !send_all(fd, "#00$k#6b", 8)) {
        broken("the server took not all of the input");
    }
    static ReplyReader* reader = new ReplyReader;  // runs to the process's end
    reader->read(fd);
    (void)kx::board::run_with_debugger(board, *server, o.end_ns, [] { return false; });
    // The reader sees the end once the server's side is closed.
    server.reset();
    reader->wait();
    close(fd);
    return 0;
}
