// The gdb server's error paths at the protocol level: a table of packets
// and the replies they must get, framing faults, a second client, a port in
// use, an interrupt, and a client that goes away while the core runs. The
// server runs in a session on its own thread (as in vboard, single-threaded
// behind its socket); the test is the client.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Gdb/gdb_server.h"
#include "Gdb/rsp_codec.h"
#include "Run/session.h"
#include "Engine/elf_image.h"
#include "board.h"

namespace kx::board::gdb {
namespace {

namespace fs = std::filesystem;

class Client {
public:
    explicit Client(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Client() { close_now(); }
    bool connected() const { return fd_ >= 0; }
    void close_now() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    void send_raw(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Says it has finished sending, as a close does, and reads on.
    void half_close() { (void)::shutdown(fd_, SHUT_WR); }
    // The last read ended at the server's close (rather than a time limit).
    bool closed_by_server() const { return closed_; }
    // The next byte or packet from the server ("+", "-", or a payload), or
    // nullopt when nothing comes within the time.
    std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (!events_.empty()) {
                RspEvent e = events_.front();
                events_.erase(events_.begin());
                switch (e.kind) {
                    case RspEvent::Kind::Ack: return std::string("+");
                    case RspEvent::Kind::Nack: return std::string("-");
                    case RspEvent::Kind::Packet: return e.payload;
                    default: return std::string("?");
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buf[65536];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = n == 0;
                return std::nullopt;
            }
            reader_.feed(std::string_view(buf, static_cast<size_t>(n)), events_);
        }
    }
    // How the server's side of the connection stands once everything it sent
    // has been read: closed (an orderly end of the stream, or a reset), or
    // open and silent for the whole time given.
    enum class End { Closed, Silent, Sent };
    friend void PrintTo(End e, std::ostream* os) {
        *os << (e == End::Closed ? "closed" : e == End::Silent ? "silent, still open" : "sent more");
    }
    End end(std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
        if (!events_.empty()) return End::Sent;
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return End::Silent;
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return End::Silent;
            char buf[4096];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) return End::Closed;
            if (n < 0) continue;
            reader_.feed(std::string_view(buf, static_cast<size_t>(n)), events_);
            if (!events_.empty()) return End::Sent;
        }
    }
    // A monitor command's console text, once its OK has come.
    std::string monitor(std::string_view command) {
        send_raw(frame("qRcmd," + to_hex(command)));
        std::string text;
        for (;;) {
            const std::optional<std::string> r = next();
            if (!r) return text + "<nothing>";
            if (*r == "+") continue;
            if (r->size() > 1 && (*r)[0] == 'O' && *r != "OK") {
                const auto bytes = from_hex(std::string_view(*r).substr(1));
                if (bytes) text.append(bytes->begin(), bytes->end());
                continue;
            }
            return *r == "OK" ? text : text + "<" + *r + ">";
        }
    }
    // Sends a packet and returns the reply, console output skipped.
    std::string exchange(const std::string& payload) {
        send_raw(frame(payload));
        for (;;) {
            const std::optional<std::string> r = next();
            if (!r) return "<nothing>";
            if (*r == "+" || (r->size() > 1 && (*r)[0] == 'O' && (*r) != "OK")) continue;
            return *r;
        }
    }

private:
    int fd_ = -1;
    bool closed_ = false;
    RspReader reader_;
    std::vector<RspEvent> events_;
};

// A session of the debug test image held at reset, on its own thread.
class Served {
public:
    explicit Served(double seconds = 0.05, std::string image = std::string(KX_TEST_IMAGE_DIR) + "/debug.elf") {
        out_ = fs::temp_directory_path() / ("kx_gdb_protocol_" + std::to_string(getpid()) + "_" +
                                            std::to_string(reinterpret_cast<uintptr_t>(this)));
        RunOptions o;
        o.image = std::move(image);
        o.seconds = seconds;
        o.out = out_;
        o.quiet = true;
        o.write_outputs = false;
        o.ram_fill_seed = std::nullopt;  // RAM starts zeroed: the reads below know what is there
        o.gdb_port = 0;
        o.gdb_wait = true;
        session_ = std::make_unique<Session>(o, log_);
        thread_ = std::thread([this] {
            summary_ = session_->run(out_text_);
            done_ = true;
        });
    }
    ~Served() {
        if (thread_.joinable()) thread_.join();
        fs::remove_all(out_);
    }
    uint16_t port() const { return session_->gdb_port(); }
    bool finish(std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done_) return false;
        thread_.join();
        return true;
    }
    const RunSummary& summary() const { return summary_; }
    std::string log() const { return log_.str(); }

private:
    fs::path out_;
    std::ostringstream log_, out_text_;
    std::unique_ptr<Session> session_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    RunSummary summary_;
};

std::string packet(const char* format, uint32_t address) {
    char b[64];
    (void)std::snprintf(b, sizeof b, format, address);
    return b;
}

struct PacketCase {
    const char* packet;
    const char* reply;  // exact
};

TEST(GdbProtocol, PacketsGetTheProtocolsReplies) {
    Served s;
    Client c(s.port());
    ASSERT_TRUE(c.connected());
    const PacketCase cases[] = {
        {"?", "T05thread:1;"},
        {"m60000000,4", "E02"},            // reserved: nothing there
        {"m40000000,4", "E02"},            // TIM2: not on this board
        {"m2000a000,4", "E02"},            // past the end of SRAM
        {"m20000000", "E01"},              // no length
        {"mzz,4", "E01"},
        {"m20000000,100000", "E01"},       // more than a packet holds
        {"m0,8000000000000000", "E01"},    // twice the length wraps to 0
        {"m0,2001", "E01"},                // 8194 bytes are 16388 hex digits
        {"M20000000,3:0102", "E01"},       // data shorter than the length
        {"M20000000,1:zz", "E01"},
        {"M08000000,4:00000000", "E02"},   // flash takes its programming interface only
        {"X20000000,4:ab", "E01"},
        {"p99", "E01"},
        {"pzz", "E01"},
        {"P0=12", "E01"},                  // a register is 4 bytes
        {"p100000000", "E01"},             // not r0 cut to 32 bits
        {"p28", "E01"},                    // one past fpscr
        {"P100000000=efbeadde", "E01"},
        {"Z1,20000000,2", "E03"},          // breakpoint unit: code region only
        {"Z2,20000001,4", "E03"},          // DWT: aligned to the size
        {"Z2,20000000,3", "E03"},          // DWT: a power of two
        {"Z9,08000000,2", ""},
        {"Zx", "E01"},
        {"vFlashErase:08000001,800", "E01"},  // whole pages only
        {"vFlashErase:08000000,0000", "E01"},  // no page (found by the gdb server fuzz target)
        {"vFlashErase:20000000,800", "E02"},  // not flash
        {"vFlashWrite:zz:ab", "E01"},
        {"vCont;x", "E01"},
        {"qRcmd,626f677573", "E01"},       // "bogus"
        {"qXfer:features:read:other.xml:0,100", "E00"},
        {"qFooBar", ""},
        {"T2", "E01"},
        {"", ""},
        {"M20000000,4:78563412", "OK"},
        {"m20000000,4", "78563412"},
        {"P0=efbeadde", "OK"},
        {"p0", "efbeadde"},
        {"P1=00000000", "OK"},
        {"G1122334455667788aa", "E01"},    // r0 and r1 whole, r2 cut short: no register written
        {"p0", "efbeadde"},
        {"p1", "00000000"},
        {"Z1,08000100,2", "OK"},
        {"z1,08000100,2", "OK"},
        {"Z2,20000000,4", "OK"},
        {"z2,20000000,4", "OK"},
    };
    for (const PacketCase& pc : cases) EXPECT_EQ(c.exchange(pc.packet), pc.reply) << "packet '" << pc.packet << "'";
    // Six hardware breakpoints, not seven; four watchpoints, not five.
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(c.exchange(packet("Z1,%x,2", 0x08000100u + 2 * i)), "OK");
    EXPECT_EQ(c.exchange("Z1,08000200,2"), "E03");
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(c.exchange(packet("Z2,%x,4", 0x20000100u + 16 * i)), "OK");
    EXPECT_EQ(c.exchange("Z2,20000200,4"), "E03");
    c.send_raw(frame("k"));
    ASSERT_TRUE(s.finish(std::chrono::seconds(60)));
}

TEST(GdbProtocol, FramingFaultsAreAnswered) {
    Served s;
    Client c(s.port());
    ASSERT_TRUE(c.connected());
    c.send_raw("$m20000000,4#00");  // wrong checksum
    EXPECT_EQ(c.next(), "-");
    c.send_raw("garbage");          // noise between packets is ignored
    EXPECT_EQ(c.exchange("?"), "T05thread:1;");
    c.send_raw("$" + std::string(kMaxPacket + 100, 'm') + "#00");
    EXPECT_EQ(c.next(), "+");
    EXPECT_EQ(c.next(), "E.packet longer than the 16384 bytes announced");
    c.send_raw("$m2000");            // cut short, then a new packet
    EXPECT_EQ(c.exchange("g").size(), 2u * (23 * 4 + 16 * 8 + 4));
    EXPECT_EQ(c.exchange("M20000000,2:abcd"), "OK");
    EXPECT_EQ(c.exchange("QStartNoAckMode"), "OK");
    c.send_raw(frame("m20000000,2"));
    EXPECT_EQ(c.next(), "abcd");     // no ack any more
    c.send_raw(frame("k"));
    ASSERT_TRUE(s.finish(std::chrono::seconds(60)));
}

TEST(GdbProtocol, SecondClientIsToldAndClosed) {
    Served s;
    Client first(s.port());
    ASSERT_TRUE(first.connected());
    EXPECT_EQ(first.exchange("?"), "T05thread:1;");
    Client second(s.port());
    ASSERT_TRUE(second.connected());
    EXPECT_EQ(second.exchange("qSupported"), "E.another debugger is attached to this board");
    EXPECT_EQ(second.end(), Client::End::Closed);
    EXPECT_EQ(first.exchange("M20000000,1:5a"), "OK");  // the first one is served still
    EXPECT_EQ(first.exchange("m20000000,1"), "5a");
    // One that sends nothing is told too, and closed at once: it holds nothing.
    Client third(s.port());
    ASSERT_TRUE(third.connected());
    EXPECT_EQ(third.next(), "+");
    EXPECT_EQ(third.next(), "E.another debugger is attached to this board");
    EXPECT_EQ(third.end(), Client::End::Closed);
    EXPECT_EQ(first.exchange("m20000000,1"), "5a");  // the first one is served still
    first.send_raw(frame("k"));
    ASSERT_TRUE(s.finish(std::chrono::seconds(60)));
    EXPECT_NE(s.log().find("a second debugger was refused"), std::string::npos);
}

TEST(GdbProtocol, PortInUseIsAClearError) {
    Served s;
    RunOptions o;
    o.image = std::string(KX_TEST_IMAGE_DIR) + "/debug.elf";
    o.write_outputs = false;
    o.gdb_port = s.port();
    std::ostringstream log;
    try {
        Session again(o, log);
        ADD_FAILURE() << "a second server listened on a port in use";
    } catch (const ServerError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot listen on 127.0.0.1:" + std::to_string(s.port())), std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
    }
    Client c(s.port());
    c.send_raw(frame("k"));
    ASSERT_TRUE(s.finish(std::chrono::seconds(60)));
}

TEST(GdbProtocol, InterruptHaltsAndVanishedClientLetsTheRunGoOn) {
    Served s(0.5, KX_FIRMWARE_ELF);
    {
        Client c(s.port());
        ASSERT_TRUE(c.connected());
        EXPECT_EQ(c.exchange("?"), "T05thread:1;");
        // The interrupt goes with the resume, in one write: the server takes
        // it at its first look at the connection after the core set off, one
        // slice into the run, however fast or slow this machine is.
        c.send_raw(frame("c") + "\x03");
        EXPECT_EQ(c.next(), "+");
        EXPECT_EQ(c.next(), "T02thread:1;");
        // The core was halted running, not held at the run's end.
        const std::string time = c.monitor("time");
        EXPECT_EQ(time.find('<'), std::string::npos) << "no OK: " << time;
        double t = -1, end = -1;
        EXPECT_EQ(std::sscanf(time.c_str(), "virtual time %lf s, %*u core cycles at %*f MHz, run ends at %lf s", &t, &end), 2)
            << time;
        EXPECT_GT(t, 0.0) << time;
        EXPECT_LT(t, 0.1) << time;
        EXPECT_DOUBLE_EQ(end, 0.5) << time;
        EXPECT_NE(time.find("the core is halted"), std::string::npos) << time;
        c.send_raw(frame("c"));
        EXPECT_EQ(c.next(), "+");
        // Gone while the core runs.
    }
    ASSERT_TRUE(s.finish(std::chrono::seconds(120)));
    EXPECT_EQ(s.summary().virtual_ns, 500'000'000u);
    EXPECT_NE(s.log().find("the run goes on without a debugger"), std::string::npos) << s.log();
}

TEST(GdbProtocol, AConnectionWithoutAPacketLeavesTheBoardWaiting) {
    // IDEs probe a port by connecting and closing. The probe half-closes and
    // reads to the end, so that it knows the server has closed its side.
    Served s(5.0, KX_FIRMWARE_ELF);
    for (int probe = 0; probe < 2; ++probe) {
        Client c(s.port());
        ASSERT_TRUE(c.connected());
        c.half_close();
        EXPECT_EQ(c.next(), std::nullopt);
        EXPECT_TRUE(c.closed_by_server());
    }
    // Still held at reset, unreleased: the reset's stop, not an interrupt of a running core.
    Client c(s.port());
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.exchange("?"), "T05thread:1;");
    EXPECT_EQ(c.exchange("qRcmd," + to_hex(std::string_view("time"))), "OK");
    c.send_raw(frame("k"));
    ASSERT_TRUE(s.finish(std::chrono::seconds(60)));
    EXPECT_EQ(s.summary().virtual_ns, 0u);
    EXPECT_NE(s.log().find("a connection closed without a packet; still waiting for a debugger"), std::string::npos)
        << s.log();
}

TEST(GdbProtocol, NothingOfADetachedClientReachesTheNext) {
    Served s(5.0, KX_FIRMWARE_ELF);
    {
        Client c(s.port());
        ASSERT_TRUE(c.connected());
        EXPECT_EQ(c.exchange("?"), "T05thread:1;");
        // A packet behind the detach, in the same write: it was the old client's.
        c.send_raw(frame("D") + frame("m20000000,4"));
        EXPECT_EQ(c.next(), "+");
        EXPECT_EQ(c.next(), "OK");
    }
    Client next(s.port());
    ASSERT_TRUE(next.connected());
    EXPECT_EQ(next.exchange("?"), "T02thread:1;");  // halted by the attach, not a memory reply
    next.send_raw(frame("k"));
    ASSERT_TRUE(s.finish(std::chrono::seconds(60)));
}

TEST(GdbProtocol, SoftwareBreakpointsNeedNoComparator) {
    Served s;
    Client c(s.port());
    ASSERT_TRUE(c.connected());
    // Seven hardware breakpoints are one too many; software ones are the board's own.
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(c.exchange(packet("Z1,%x,2", 0x08000100u + 2 * i)), "OK");
    EXPECT_EQ(c.exchange("Z1,08000200,2"), "E03");
    const std::string work = [] {
        const ElfImage image = ElfImage::load(std::string(KX_TEST_IMAGE_DIR) + "/debug.elf");
        char b[16];
        (void)std::snprintf(b, sizeof b, "%x", image.find("work")->address & ~1u);
        return std::string(b);
    }();
    EXPECT_EQ(c.exchange("Z0," + work + ",2"), "OK");
    c.send_raw(frame("c"));
    EXPECT_EQ(c.next(), "+");
    EXPECT_EQ(c.next(), "T05thread:1;swbreak:;");
    EXPECT_EQ(c.exchange("p0f"), [&] {
        uint32_t v = static_cast<uint32_t>(std::stoul(work, nullptr, 16));
        return to_hex(&v, 4);
    }());
    c.send_raw(frame("k"));
    ASSERT_TRUE(s.finish(std::chrono::seconds(60)));
}

TEST(GdbProtocol, RunEndHoldsForTheDebuggerThenDetachEndsIt) {
    Served s(0.02);
    Client c(s.port());
    ASSERT_TRUE(c.connected());
    c.send_raw(frame("c"));
    EXPECT_EQ(c.next(), "+");
    std::optional<std::string> r;
    do {
        r = c.next();
    } while (r && (*r)[0] == 'O');
    // The image ends in an endless loop well before 20 ms: the firmware stopped.
    EXPECT_EQ(r, "T06thread:1;");
    EXPECT_EQ(c.exchange("D"), "OK");
    ASSERT_TRUE(s.finish(std::chrono::seconds(60)));
    EXPECT_EQ(s.summary().stop.symbol, "image_finished");
}

}  // namespace
}  // namespace kx::board::gdb
