/*
 * Lets one GDB client at a time control the emulated board over TCP with the remote serial
 * protocol. Received bytes are parsed into a queue of events, which wait() serves in order while
 * the target stands still; poll() looks only for an interrupt while the core runs. A resume packet
 * gets no direct answer: it sets running_, and wait() sends the stop reply once the target has
 * stopped. A connection controls the board only after its first real packet, so a silent one
 * changes nothing there. With a history, moves through the past finish inside the handling of
 * their packet, and writes are refused until the present is reached again.
 */
#include "Gdb/gdb_server.h"

#include <arpa/inet.h>
#include <unicorn/unicorn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <ostream>
#include <sstream>

#include "board.h"
#include "Core/debug_unit.h"
#include "Core/exceptions.h"
#include "Core/scb.h"
#include "Engine/board_internal.h"
#include "icm20649_model.h"
#include "peripheral.h"
#include "stm32f303xc.h"

namespace kx::board::gdb {
namespace {

// Signals as the protocol numbers them (GDB's own numbering).
// The end of the run's virtual time is SIGXCPU ("CPU time limit exceeded"),
// which gdb stops on and shows (SIGALRM it would pass on silently).
constexpr int kSigInt = 2, kSigIll = 4, kSigTrap = 5, kSigAbrt = 6, kSigBus = 10, kSigSegv = 11, kSigXcpu = 24;

// The registers gdb sees, by its number: where each lives in the debug
// unit's register transfer numbering (two halves for a d register, a byte
// of the packed special registers for the masks and CONTROL).
struct GdbRegister {
    const char* name;
    // 32 or 64. Divided by 8 it is the register's size in the g, G, p and P packets; 64 means the
    // value spans regsel (low word) and regsel + 1 (high word).
    unsigned bits;
    unsigned regsel;
    int byte;  // -1: the whole transfer register; 0..3: that byte of it
    // Type and group are copied into the target description and decide how gdb shows the register;
    // reading and writing do not use them.
    const char* type;
    const char* group;
};
// Index of d0 in the table: 17 core registers (0 to 16) and 6 system registers (17 to 22) come
// before it. A row added ahead of d0 has to move this number too, or the feature blocks of
// target_xml() split in the wrong place.
constexpr unsigned kFirstD = 23;
// The row index is gdb's register number, so the order here fixes the numbers in p and P, the
// layout of g and G, and the regnum in the XML. Register dN starts at transfer number 64 + 2N: d15
// is 94 for its low word and 95 for its high word.
constexpr GdbRegister kRegisters[] = {
    {"r0", 32, 0, -1, "uint32", "general"},   {"r1", 32, 1, -1, "uint32", "general"},
    {"r2", 32, 2, -1, "uint32", "general"},   {"r3", 32, 3, -1, "uint32", "general"},
    {"r4", 32, 4, -1, "uint32", "general"},   {"r5", 32, 5, -1, "uint32", "general"},
    {"r6", 32, 6, -1, "uint32", "general"},   {"r7", 32, 7, -1, "uint32", "general"},
    {"r8", 32, 8, -1, "uint32", "general"},   {"r9", 32, 9, -1, "uint32", "general"},
    {"r10", 32, 10, -1, "uint32", "general"}, {"r11", 32, 11, -1, "uint32", "general"},
    {"r12", 32, 12, -1, "uint32", "general"}, {"sp", 32, 13, -1, "data_ptr", "general"},
    {"lr", 32, 14, -1, "uint32", "general"},  {"pc", 32, 15, -1, "code_ptr", "general"},
    {"xpsr", 32, 16, -1, "uint32", "general"}, {"msp", 32, 17, -1, "data_ptr", "general"},
    {"psp", 32, 18, -1, "data_ptr", "general"}, {"primask", 32, 20, 0, "uint32", "general"},
    {"basepri", 32, 20, 1, "uint32", "general"}, {"faultmask", 32, 20, 2, "uint32", "general"},
    {"control", 32, 20, 3, "uint32", "general"},
    {"d0", 64, 64, -1, "ieee_double", "float"},  {"d1", 64, 66, -1, "ieee_double", "float"},
    {"d2", 64, 68, -1, "ieee_double", "float"},  {"d3", 64, 70, -1, "ieee_double", "float"},
    {"d4", 64, 72, -1, "ieee_double", "float"},  {"d5", 64, 74, -1, "ieee_double", "float"},
    {"d6", 64, 76, -1, "ieee_double", "float"},  {"d7", 64, 78, -1, "ieee_double", "float"},
    {"d8", 64, 80, -1, "ieee_double", "float"},  {"d9", 64, 82, -1, "ieee_double", "float"},
    {"d10", 64, 84, -1, "ieee_double", "float"}, {"d11", 64, 86, -1, "ieee_double", "float"},
    {"d12", 64, 88, -1, "ieee_double", "float"}, {"d13", 64, 90, -1, "ieee_double", "float"},
    {"d14", 64, 92, -1, "ieee_double", "float"}, {"d15", 64, 94, -1, "ieee_double", "float"},
    {"fpscr", 32, 33, -1, "uint32", "float"},
};
// 40 rows. A full g reply is 23 * 4 + 16 * 8 + 4 = 224 bytes, sent as 448 hex digits.
constexpr unsigned kRegisterCount = sizeof kRegisters / sizeof kRegisters[0];

// Built once by the constructor and handed out in slices by xfer(). Generating it from kRegisters
// keeps the numbers gdb learns the same as those the register packets use.
std::string target_xml() {
    std::ostringstream x;
    x << "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target version=\"1.0\">\n"
         "<architecture>arm</architecture>\n";
    // Writes the rows from `from` up to but not including `to` as one feature block.
    auto feature = [&](const char* name, unsigned from, unsigned to) {
        x << "<feature name=\"" << name << "\">\n";
        for (unsigned n = from; n < to; ++n) {
            const GdbRegister& r = kRegisters[n];
            x << "<reg name=\"" << r.name << "\" bitsize=\"" << r.bits << "\" regnum=\"" << n << "\" type=\""
              << r.type << "\" group=\"" << r.group << "\"/>\n";
        }
        x << "</feature>\n";
    };
    // The three ranges join without a gap (0 to 16, 17 to 22, 23 to 39), so each row of the table
    // is described exactly once. gdb recognises the features by these names.
    feature("org.gnu.gdb.arm.m-profile", 0, 17);
    feature("org.gnu.gdb.arm.m-system", 17, kFirstD);
    feature("org.gnu.gdb.arm.vfp", kFirstD, kRegisterCount);
    x << "</target>\n";
    return x.str();
}

// Flash (in 2 KiB pages, the erase unit), its boot alias read-only at 0,
// and the rest of the address space as RAM: the server says what is there
// (an address that holds nothing gets an error reply).
std::string memory_map() {
    // The regions cover the 32-bit address space without gaps. The last length, 0u minus the end
    // of flash, wraps modulo 2^32 to the bytes left up to the top: a flash that ends at 0x08040000
    // leaves 0xF7FC0000. snprintf cuts text that does not fit, so a further region needs a look at
    // the buffer size.
    char b[1024];
    (void)std::snprintf(b, sizeof b,
                        "<?xml version=\"1.0\"?>\n<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
                        "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n<memory-map>\n"
                        "<memory type=\"rom\" start=\"0x0\" length=\"0x%x\"/>\n"
                        "<memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n"
                        "<memory type=\"flash\" start=\"0x%x\" length=\"0x%x\"><property name=\"blocksize\">0x800</property></memory>\n"
                        "<memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n"
                        "</memory-map>\n",
                        FLASH_SIZE, FLASH_SIZE, FLASH_BASE - FLASH_SIZE, FLASH_BASE, FLASH_SIZE, FLASH_BASE + FLASH_SIZE,
                        0u - (FLASH_BASE + FLASH_SIZE));
    return b;
}

using detail::hex;

// "addr,len" (and what follows a ':' when asked for).
bool parse_range(std::string_view args, uint64_t& address, uint64_t& length, std::string_view* rest = nullptr) {
    // Both numbers are hexadecimal: "20000000,40" gives address 0x20000000 and length 64.
    // `address` and `length` are written only on success, while `rest` may be set even when false
    // is returned.
    const size_t comma = args.find(',');
    if (comma == std::string_view::npos) return false;
    std::string_view len = args.substr(comma + 1);
    if (rest) {
        // The first colon after the comma ends the length. Binary data behind it may hold colons
        // of its own, which stay in `rest`.
        const size_t colon = len.find(':');
        if (colon == std::string_view::npos) return false;
        *rest = len.substr(colon + 1);
        len = len.substr(0, colon);
    }
    const auto a = parse_hex(args.substr(0, comma));
    const auto l = parse_hex(len);
    // The address has to fit 32 bits, so callers can narrow it without loss. The length is not
    // bounded here; read_memory(), write_memory() and xfer() each apply their own limit.
    if (!a || !l || *a > 0xFFFFFFFFu) return false;
    address = *a;
    length = *l;
    return true;
}

// Names the set bits in table order with one space between them: 0x8200 reads "PRECISERR
// BFARVALID". CFSR bits stay set until they are cleared by software, so the text can also name an
// earlier fault.
std::string cfsr_text(uint32_t cfsr) {
    static const struct {
        uint32_t bit;
        const char* name;
    } bits[] = {{1u << 0, "IACCVIOL"},      {1u << 1, "DACCVIOL"},        {1u << 3, "MUNSTKERR"},
                {1u << 4, "MSTKERR"},       {1u << 7, "MMARVALID"},       {SCB_CFSR_IBUSERR_Msk, "IBUSERR"},
                {SCB_CFSR_PRECISERR_Msk, "PRECISERR"}, {SCB_CFSR_IMPRECISERR_Msk, "IMPRECISERR"},
                {1u << 11, "UNSTKERR"},     {SCB_CFSR_STKERR_Msk, "STKERR"}, {SCB_CFSR_BFARVALID_Msk, "BFARVALID"},
                {SCB_CFSR_UNDEFINSTR_Msk, "UNDEFINSTR"}, {SCB_CFSR_INVSTATE_Msk, "INVSTATE"},
                {SCB_CFSR_INVPC_Msk, "INVPC"}, {SCB_CFSR_NOCP_Msk, "NOCP"}, {SCB_CFSR_UNALIGNED_Msk, "UNALIGNED"},
                {SCB_CFSR_DIVBYZERO_Msk, "DIVBYZERO"}};
    std::string s;
    for (const auto& b : bits) {
        if (cfsr & b.bit) s += std::string(s.empty() ? "" : " ") + b.name;
    }
    // A value whose set bits are all outside the table also reads "none".
    return s.empty() ? "none" : s;
}

// Picks the signal gdb shows for a fault exception; an exception that is not one of the four
// faults becomes SIGTRAP.
int fault_signal(int exc, uint32_t cfsr) {
    switch (exc) {
        case kExcUsageFault: return kSigIll;
        case kExcBusFault: return kSigBus;
        case kExcMemManage: return kSigSegv;
        case kExcHardFault:
            // A fault whose own handler cannot run escalates to HardFault, and CFSR still tells
            // the cause. A divide by zero that escalated gives SIGILL this way, as it would have
            // as a UsageFault; an escalated bus or memory fault gives SIGSEGV.
            if (cfsr & (SCB_CFSR_UNDEFINSTR_Msk | SCB_CFSR_INVSTATE_Msk | SCB_CFSR_INVPC_Msk | SCB_CFSR_NOCP_Msk |
                        SCB_CFSR_UNALIGNED_Msk | SCB_CFSR_DIVBYZERO_Msk)) {
                return kSigIll;
            }
            return kSigSegv;
        default: return kSigTrap;
    }
}

// The longest a blocking wait sleeps before it looks at the stop signal
// again: a signal that lands just before poll() would otherwise go unseen
// until the debugger does something.
constexpr int kWaitSliceMs = 100;

// A debugger that takes no reply for this long has stopped reading: it is
// treated as gone rather than holding the run for ever.
constexpr auto kSendLimit = std::chrono::seconds(10);

// Packets held while the core runs (a resume is answered only by its stop),
// and the most read ahead of the one being served.
constexpr size_t kMaxQueuedEvents = 256;

// A stop reply: the signal, the one thread, and what else the stop says.
std::string signal(int sig, const std::string& extra = {}) {
    // The signal number goes out as two hex digits, so SIGXCPU (24) starts the reply with
    // "T18thread:1;". `extra` is appended as it is and has to end each of its fields with ';'.
    char b[32];
    (void)std::snprintf(b, sizeof b, "T%02xthread:1;", sig);
    return std::string(b) + extra;
}

void set_nonblocking(int fd) {
    // The present flags are read first so that adding O_NONBLOCK keeps the others. The accept and
    // receive loops end when a call would block; on a blocking socket they would hold up the run.
    const int flags = fcntl(fd, F_GETFL, 0);
    (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

// ---------------------------------------------------------------------------
// Connections
// ---------------------------------------------------------------------------

GdbServer::GdbServer(Board& board, kx::sim::Icm20649* sensor, ServerOptions options, std::ostream& log)
    : board_(board),
      sensor_(sensor),
      options_(std::move(options)),
      log_(log),
      target_xml_(target_xml()),
      memory_map_(memory_map()) {
    // AF_UNSPEC admits both IPv4 and IPv6 addresses, and AI_NUMERICSERV fits because the port is
    // given as digits. If no address can be listened on, the constructor throws ServerError and no
    // server exists.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(options_.port);
    if (const int err = getaddrinfo(options_.address.c_str(), port.c_str(), &hints, &found); err != 0) {
        throw ServerError("gdb server: cannot listen on " + options_.address + ":" + port + ": " + gai_strerror(err));
    }
    std::string why = "no usable address";
    // Tries the addresses in turn and keeps the first that both binds and listens. `why` holds the
    // latest bind or listen failure for the error message.
    for (addrinfo* a = found; a && listen_ < 0; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        // Lets a new run bind the port while connections of an earlier one are still in TIME_WAIT.
        const int one = 1;
        (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 4) == 0) {
            listen_ = fd;
        } else {
            // errno is read before close(), which may overwrite it.
            why = std::strerror(errno);
            close(fd);
        }
    }
    // Freed before the check below, so the list is released on the throwing path too.
    freeaddrinfo(found);
    if (listen_ < 0) throw ServerError("gdb server: cannot listen on " + options_.address + ":" + port + ": " + why);
    set_nonblocking(listen_);
    // Asks the socket for its port: with port 0 in the options the kernel has chosen one, and the
    // log line and port_ have to show that one. sockaddr_storage is large enough for either
    // address family.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    log_ << "gdb server listening on " << options_.address << ":" << port_ << std::endl;
    // Without a budget history_ stays null, and each use of it has to test for that. The callback
    // lets a long replay notice Ctrl-C: it runs inside the handling of a packet, when neither
    // wait() nor poll() reads the socket.
    if (options_.history_bytes > 0) {
        history_ = std::make_unique<History>(board_, HistoryOptions{.budget_bytes = options_.history_bytes,
                                                                    .end_ns = options_.end_ns,
                                                                    .interrupted = [this] { return interrupt_waits(); }});
    }
    if (options_.wait_for_debugger) {
        // Before the first instruction: PC at the reset handler, SP from the vector table.
        awaiting_first_ = true;
        board_.debug().attach();
        board_.debug().halt();
    }
}

// Closes the sockets and nothing else: breakpoints and a halted core stay as they are, because
// detach() is not called here.
GdbServer::~GdbServer() {
    if (client_ >= 0) close(client_);
    if (listen_ >= 0) close(listen_);
}

void GdbServer::accept_clients(bool block) {
    // With `block` this sleeps at most one wait slice, so the caller gets back to its stop check
    // even when nobody connects.
    pollfd p{listen_, POLLIN, 0};
    if (block && ::poll(&p, 1, kWaitSliceMs) <= 0) return;  // nothing yet, or a signal
    // Takes each connection that is waiting. The loop ends when accept4() fails, which on this
    // non-blocking socket is the usual sign that none is left.
    for (;;) {
        const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        accept_connection(fd);
    }
}

// The first connection takes the place and keeps it until it closes or is dropped, even if it has
// sent nothing yet. Others are refused in the meantime.
void GdbServer::accept_connection(int fd) {
    if (client_ < 0) {
        attach_client(fd);
    } else {
        reject_client(fd);
    }
}

// Resets the state of the session but leaves the board alone; take_control() touches the board
// once a real packet has come.
void GdbServer::attach_client(int fd) {
    client_ = fd;
    // Packets are small and each side waits for the other's, so Nagle's delay would slow down each
    // exchange.
    const int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    set_nonblocking(fd);
    // A new reader drops half a packet the last client may have left. The acknowledgement mode
    // goes back to on as well, since each client has to ask for no-ack mode itself.
    reader_ = RspReader{};
    events_.clear();  // nothing of the last client's reaches this one
    last_sent_.clear();
    no_ack_ = false;
    running_ = false;
    interrupted_ = false;
    in_control_ = false;
}

// Called by read_client() for the first event that is not a bare ack or nack. From here on a lost
// connection means detach() and no longer just a closed socket.
void GdbServer::take_control() {
    in_control_ = true;
    awaiting_first_ = false;
    log_ << "gdb server: debugger attached" << std::endl;
    // A debugger that attaches finds the core halted.
    board_.debug().attach();
    // interrupted_ is set only if this call did the halting, so that the first stop reply is
    // SIGINT. A core already halted, as after waiting for the debugger, reports its own halt
    // cause.
    if (!board_.debug().halted()) {
        board_.debug().halt();
        interrupted_ = true;
    }
}

void GdbServer::reject_client(int fd) {
    // Told once, without waiting for its first packet (gdb shows the error
    // reply it reads to that), then closed: a refused client holds nothing.
    log_ << "gdb server: a second debugger was refused (one at a time)" << std::endl;
    // The "+" acknowledges the client's first packet in advance, so that the error frame behind it
    // is taken as the reply to that packet.
    std::string reply = "+";
    reply += frame("E.another debugger is attached to this board");
    (void)send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // What it sent already is read first, so that the close is a FIN and the
    // reply is not lost to a reset.
    char buf[4096];
    // The loop ends at the peer's close (0) or when nothing more is waiting (-1). MSG_DONTWAIT is
    // needed on each call because this socket was never made non-blocking.
    ssize_t n = 0;
    do {
        n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    } while (n > 0);
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

// False means there is no client any more; true means the client is still there, whether or not
// something arrived. New events are added behind those already queued.
bool GdbServer::read_client(bool block) {
    if (client_ < 0) return false;
    if (block) {
        // The listening socket is polled too, so that a second debugger gets its refusal while the
        // first one is idle.
        std::vector<pollfd> fds{{client_, POLLIN, 0}, {listen_, POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), kWaitSliceMs) < 0 && errno != EINTR) {
            client_gone("poll failed");
            return false;
        }
        if (fds[1].revents & POLLIN) accept_clients(false);
        // After an interrupted poll() the revents still hold their initial zeros, so a signal
        // leaves here like a timeout. POLLHUP and POLLERR go on to recv(), which tells a close
        // from an error.
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) return true;  // nothing yet, or a signal
    }
    char buf[65536];
    std::vector<RspEvent> fresh;
    // The limit is tested before each recv(), so one read can push the queue past it. What is not
    // read stays in the socket, and TCP then slows the sender down.
    while (events_.size() < kMaxQueuedEvents) {
        const ssize_t n = recv(client_, buf, sizeof buf, 0);
        if (n > 0) {
            fresh.clear();
            reader_.feed(std::string_view(buf, static_cast<size_t>(n)), fresh);
            events_.insert(events_.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
            // An ack or nack alone does not make a debugger. Anything else does, including an
            // interrupt or a packet with a bad checksum.
            if (!in_control_ && std::ranges::any_of(events_, [](const RspEvent& e) {
                    return e.kind != RspEvent::Kind::Ack && e.kind != RspEvent::Kind::Nack;
                })) {
                take_control();
            }
            continue;
        }
        // Zero bytes is an orderly close. Events still in the queue are dropped with the
        // connection and not served.
        if (n == 0) {
            client_gone("the debugger closed the connection");
            return false;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        if (errno == EINTR) continue;
        client_gone(std::strerror(errno));
        return false;
    }
    return true;
}

// Does nothing if the client is gone already, so callers need not check first. Code that sends has
// to look at client_ afterwards, because a failed send ends up here.
void GdbServer::client_gone(const char* why) {
    if (client_ < 0) return;
    close(client_);
    // Set before detach() below, so that interrupt_waits() answers false if the history asks it on
    // the way back to the present.
    client_ = -1;
    events_.clear();
    if (!in_control_) {
        // A port probe: it never was the debugger, so nothing of the board changes.
        log_ << "gdb server: a connection closed without a packet"
             << (awaiting_first_ ? "; still waiting for a debugger" : "") << std::endl;
        return;
    }
    log_ << "gdb server: " << why << "; the run goes on without a debugger" << std::endl;
    // Removes the breakpoints and lets a halted core go on; otherwise the run would stand still
    // with nobody to continue it.
    detach();
}

// Returns when the bytes are all sent or the client has been dropped. MSG_NOSIGNAL turns a write
// to a closed connection into an error here, where SIGPIPE would by default end the process.
void GdbServer::send_raw(std::string_view bytes) {
    size_t done = 0;
    // One deadline for the whole call; partial progress does not extend it.
    const auto give_up = std::chrono::steady_clock::now() + kSendLimit;
    while (client_ >= 0 && done < bytes.size()) {
        const ssize_t n = send(client_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // The socket's buffer is full. Before sleeping another slice, a stop request or the
            // passed deadline ends the attempt, so a stalled client cannot keep the run from
            // ending.
            if (stop_requested() || std::chrono::steady_clock::now() >= give_up) {
                client_gone(stop_requested() ? "the run is being stopped" : "the debugger took no reply for 10 s");
                return;
            }
            pollfd p{client_, POLLOUT, 0};
            (void)::poll(&p, 1, kWaitSliceMs);
        } else {
            client_gone("the connection broke");
        }
    }
}

void GdbServer::send_packet(std::string_view payload) {
    // Kept for a nack, which asks for the last packet again. Only one is kept: after several
    // console packets just the final one can be repeated. Bare "+" and "-" bytes are not recorded.
    last_sent_ = frame(payload);
    send_raw(last_sent_);
}

void GdbServer::console(std::string_view text) {
    // O packets carry hex text; a few hundred bytes each.
    for (size_t at = 0; at < text.size(); at += 400) {
        // 400 characters become 800 hex digits plus the letter. Empty text sends no packet at all.
        std::string packet = "O";
        packet += to_hex(text.substr(at, 400));
        send_packet(packet);
    }
}

// ---------------------------------------------------------------------------
// The run loop's side
// ---------------------------------------------------------------------------

bool GdbServer::target_stopped() const {
    // Three independent ways to stand still: halted by the debug unit, stopped by the firmware, or
    // out of virtual time. The last two do not need a halted core, so stop_reply() has to tell
    // them apart again.
    return board_.debug().halted() || board_.stopped() || board_.now_ns() >= options_.end_ns;
}

// Called while the run goes on and does not wait for input. It can halt the core for an interrupt,
// but leaves the stop reply to wait().
void GdbServer::poll() {
    // Runs before the client checks, so the history is kept up to date without a debugger too.
    if (history_) history_->on_progress();
    accept_clients(false);
    if (client_ < 0) return;
    if (!read_client(false)) return;
    // While the core runs only an interrupt is looked at; the rest waits.
    // gdb sends nothing else then: a client that piles up packets is not
    // one, and is not let grow the queue without end.
    if (events_.size() >= kMaxQueuedEvents) {
        client_gone("the debugger sent more packets than it may while the core runs");
        return;
    }
    // Takes out the interrupts and leaves the other events in their order for wait(). An interrupt
    // for a core that is not running, or is already halted, is dropped without effect.
    for (auto it = events_.begin(); it != events_.end();) {
        if (it->kind == RspEvent::Kind::Interrupt) {
            if (running_ && !board_.debug().halted()) {
                // Makes stop_reply() answer SIGINT in place of the plain halt cause.
                interrupted_ = true;
                board_.debug().halt();
            }
            it = events_.erase(it);
        } else {
            ++it;
        }
    }
}

// Serves packets until the core is to run or the session is over. True means the core was resumed,
// the debugger ended the run or a stop was requested; false means no debugger is in charge. Each
// idle round sleeps at most one slice, so the stop request is looked at again soon.
bool GdbServer::wait() {
    for (;;) {
        if (stop_requested()) return true;  // the session ends the run
        if (client_ < 0) {
            if (!awaiting_first_) return false;
            accept_clients(true);
            continue;
        }
        // A connection that has sent nothing yet holds neither the run's end nor a running core.
        if (!in_control_ && !awaiting_first_) return false;
        // A resume is still unanswered and the target has stopped: the reply goes out now, before
        // any further packet is served. past_reply_ comes first because a move that ended in the
        // past has its own reason to stop, which stop_reply() cannot know.
        if (running_ && target_stopped()) {
            running_ = false;
            send_packet(past_reply_.empty() ? stop_reply() : past_reply_);
            past_reply_.clear();
            continue;
        }
        // Every complete event in hand, in order.
        while (!events_.empty() && client_ >= 0) {
            // Moved out and removed before it is handled, since handling can end in client_gone(),
            // which clears the queue and would leave a reference dangling.
            RspEvent e = std::move(events_.front());
            events_.pop_front();
            switch (e.kind) {
                case RspEvent::Kind::Ack:
                case RspEvent::Kind::Interrupt:
                    break;
                case RspEvent::Kind::Nack:
                    // Sends the last packet once more. In no-ack mode a nack has no meaning and is
                    // ignored.
                    if (!no_ack_ && !last_sent_.empty()) send_raw(last_sent_);
                    break;
                case RspEvent::Kind::BadChecksum:
                    // Asks the sender to repeat the packet; it was not acted on, so the repeat is
                    // the first time it takes effect.
                    if (!no_ack_) send_raw("-");
                    break;
                case RspEvent::Kind::Oversized:
                    if (!no_ack_) send_raw("+");
                    send_packet("E.packet longer than the " + std::to_string(kMaxPacket) + " bytes announced");
                    break;
                case RspEvent::Kind::Packet: {
                    // The acknowledgement goes ahead of the reply, as the protocol orders them.
                    if (!no_ack_) send_raw("+");
                    const std::optional<std::string> reply = handle(e.payload);
                    if (reply) send_packet(*reply);
                    // Switched only after the "OK" is out: this packet is still acknowledged, and
                    // the ones after it are not.
                    if (e.payload == "QStartNoAckMode") no_ack_ = true;
                    break;
                }
            }
            if (end_requested_) return true;
            if (client_ < 0) return false;
            if (running_) {
                // The core runs (or the run ends): what came after the resume waits.
                if (!target_stopped()) return true;
                // Already stopped again, for instance after a move that ended in the past. The
                // outer loop answers that stop before it takes the next packet.
                break;
            }
        }
        if (running_ && target_stopped()) continue;
        if (running_) return true;
        if (!read_client(true)) {
            // A connection that closed without a real packet does not end the wait for the first
            // debugger. Once a debugger has been in control, losing it does.
            if (awaiting_first_) continue;
            return false;
        }
    }
}

// ---------------------------------------------------------------------------
// Stop replies
// ---------------------------------------------------------------------------

std::string GdbServer::fault_diagnosis(int exc) {
    // Explains a fault in lines for gdb's console, each starting with "vboard: ".
    const ScbModel& scb = board_.scb();
    std::string s = "vboard: " + std::string(exception_name(exc)) + " entered (" + board_.describe(board_.pc()) +
                    "): CFSR " + hex(scb.cfsr()) + " (" + cfsr_text(scb.cfsr()) + "), HFSR " + hex(scb.hfsr());
    // BFAR holds a meaningful address only while BFARVALID is set, so it is left out otherwise.
    if (scb.cfsr() & SCB_CFSR_BFARVALID_Msk) s += ", BFAR " + hex(scb.bfar());
    // Adds the last entry of the board's list of fault reports, if it has one, with the place it
    // names.
    const auto faults = board_.diagnostics().find(Category::Fault);
    if (!faults.empty()) s += "\nvboard: " + faults.back().message + " at " + faults.back().where;
    return s + "\n";
}

// Describes the present stop for wait() and for '?'. The order of the tests matters: a board
// stopped by its firmware comes first, whatever the debug unit says, and an interrupt comes before
// the halt cause. Explanations go to the console before the reply is returned.
std::string GdbServer::stop_reply() {
    const ScbModel& scb = board_.scb();
    if (board_.stopped()) {
        const StopInfo& s = board_.stop_info();
        std::string text = "vboard: the firmware stopped in " + (s.symbol.empty() ? hex(s.pc) : s.symbol) + " (" +
                           reason_name(s.reason) + ": " + s.message + ")\n";
        const int exc = s.exception;
        const bool fault = is_fault_exception(exc);
        if (fault) text += fault_diagnosis(exc);
        console(text);
        // A fault gets the signal of its kind, a lockup without a fault exception SIGSEGV, and any
        // other stop SIGABRT.
        return signal(fault ? fault_signal(exc, scb.cfsr()) : s.reason == StopInfo::Reason::Lockup ? kSigSegv : kSigAbrt);
    }
    // With the firmware not stopped and the core not halted, the end of virtual time is the one
    // case of target_stopped() left.
    if (!board_.debug().halted()) {
        char t[160];
        (void)std::snprintf(t, sizeof t,
                            "vboard: the run has reached its end (%.6f s of virtual time); detach or kill to "
                            "let it write its outputs\n",
                            static_cast<double>(board_.now_ns()) / 1e9);
        console(t);
        return signal(kSigXcpu);
    }
    if (interrupted_) {
        // Used up by this reply: a '?' that follows reports the halt cause and no longer SIGINT.
        interrupted_ = false;
        return signal(kSigInt);
    }
    return halt_reply(board_.debug().halt_cause());
}

std::string GdbServer::halt_reply(const HaltCause& c) {
    // Turns a halt cause into a reply, both for live stops and for stops the history found. If
    // several causes hold at once, a watchpoint wins over a breakpoint and a breakpoint over a
    // vector catch.
    const ScbModel& scb = board_.scb();
    if (c.watch_address) {
        char buf[96];
        // gdb's names for write, read and access watchpoints. A write to 0x20000010 is reported as
        // "watch:20000010;", which tells gdb which of its watchpoints was hit.
        const char* kind = c.watch_kind == WatchKind::Write ? "watch" : c.watch_kind == WatchKind::Read ? "rwatch" : "awatch";
        (void)std::snprintf(buf, sizeof buf, "%s:%x;", kind, *c.watch_address);
        return signal(kSigTrap, buf);
    }
    // These fields have no value, hence the empty part after the colon. They tell gdb outright
    // that a breakpoint caused the stop, as announced in the qSupported reply.
    if (c.dfsr & SCB_DFSR_BKPT_Msk) return signal(kSigTrap, c.software_breakpoint ? "swbreak:;" : "hwbreak:;");
    // Caught on entry to a fault handler: reported as the fault's own signal, with the diagnosis
    // on the console first. A caught vector that is not a fault falls through to SIGTRAP.
    if ((c.dfsr & SCB_DFSR_VCATCH_Msk) && is_fault_exception(c.vector_caught)) {
        console(fault_diagnosis(c.vector_caught));
        return signal(fault_signal(c.vector_caught, scb.cfsr()));
    }
    return signal(kSigTrap);
}

// ---------------------------------------------------------------------------
// Going back
// ---------------------------------------------------------------------------

std::string GdbServer::read_only_reason() const {
    // An empty string means writing is allowed. The callers that change registers, memory or
    // flash, or reset the board, ask this first; reads and breakpoints do not.
    if (history_ && history_->in_past()) {
        return "the core is in the past, where memory and registers are read-only: continue to the present "
               "first (reverse execution replays the run as it was)";
    }
    return {};
}

std::string GdbServer::reverse(bool to_hit) {
    // Unlike a forward resume, the move is finished when this returns and its stop is the packet's
    // direct reply, so running_ is not touched.
    if (!history_) return "E.this board keeps no history (--history-mb 0)";
    interrupted_ = false;
    const HistoryStop stop = to_hit ? history_->continue_back() : history_->step_back();
    // Tells gdb that the recording starts here, so going back stops for want of history and not at
    // a breakpoint.
    if (stop.kind == HistoryStop::Kind::Begin) return signal(kSigTrap, "replaylog:begin;");
    if (stop.kind == HistoryStop::Kind::Interrupted) return signal(kSigInt);
    return stop.cause ? halt_reply(*stop.cause) : signal(kSigTrap);
}

bool GdbServer::interrupt_waits() const {
    // Only looked at, not served: the motion under way is inside a packet's
    // handling. gdb sends nothing but Ctrl-C while it waits for a stop;
    // a closed connection ends the motion too, and is noticed after it.
    if (client_ < 0) return false;
    char buf[256];
    // Peeking leaves ordinary packets in the socket for read_client(). A result of 0 is a closed
    // connection and ends the move; a negative one mostly means that nothing is waiting.
    const ssize_t n = recv(client_, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return false;
    const void* at = std::memchr(buf, 0x03, static_cast<size_t>(n));
    if (!at) return false;
    // Taken out of the socket up to the Ctrl-C, which this stop answers.
    const auto upto = static_cast<size_t>(static_cast<const char*>(at) - buf) + 1;
    (void)recv(client_, buf, upto, MSG_DONTWAIT);
    return true;
}

// True means the move ended with a stop, whose reply waits in past_reply_ for wait() to send.
// False means a continue reached the present without stopping, and resume() then lets the core run
// live.
bool GdbServer::resume_in_past(bool step) {
    const HistoryStop stop = step ? history_->step_forward() : history_->continue_forward();
    // A step that arrives at the present has still done its one step, so it counts as a stop.
    if (stop.kind == HistoryStop::Kind::Present && !step) return false;
    past_reply_ = stop.kind == HistoryStop::Kind::Interrupted ? signal(kSigInt)
                  : stop.cause                                 ? halt_reply(*stop.cause)
                                                               : signal(kSigTrap);
    return true;
}

// ---------------------------------------------------------------------------
// Packets
// ---------------------------------------------------------------------------

std::optional<std::string> GdbServer::handle(const std::string& p) {
    // Returns the reply's payload. An empty string is sent as an empty packet, which tells gdb the
    // request is not supported. nullopt sends nothing: the reply comes later, was sent already, or
    // is not expected.
    if (p.empty()) return std::string();
    DebugUnit& d = board_.debug();
    switch (p[0]) {
        case '?':
            return stop_reply();
        case '!':
            return std::string("OK");
        case 'g':
            return read_registers();
        case 'G': {
            if (std::string why = read_only_reason(); !why.empty()) return "E." + why;
            // The whole packet is checked before a register changes: a bad one changes none.
            const auto bytes = from_hex(std::string_view(p).substr(1));
            if (!bytes) return std::string("E01");
            std::vector<std::pair<unsigned, uint64_t>> values;
            size_t at = 0;
            // A packet that ends early on a register boundary is accepted and leaves the remaining
            // registers alone: 92 bytes set the 23 registers before d0. One that ends inside a
            // register is refused.
            for (unsigned n = 0; n < kRegisterCount && at < bytes->size(); ++n) {
                const unsigned size = kRegisters[n].bits / 8;
                if (at + size > bytes->size()) return std::string("E01");
                uint64_t v = 0;
                // Fills the low bytes of a zeroed value. This relies on a little-endian host,
                // which matches the byte order of the registers in the packet.
                std::memcpy(&v, bytes->data() + at, size);
                values.emplace_back(n, v);
                at += size;
            }
            if (at != bytes->size()) return std::string("E01");
            for (const auto& [n, v] : values)
                if (!write_register(n, v)) return std::string("E01");
            return std::string("OK");
        }
        case 'p': {
            // Register numbers are hexadecimal: "p17" asks for number 23, which is d0.
            const auto n = parse_hex(std::string_view(p).substr(1));
            if (!n || *n >= kRegisterCount) return std::string("E01");
            unsigned bytes = 0;
            const std::optional<uint64_t> v = read_register(static_cast<unsigned>(*n), bytes);
            if (!v) return std::string("E01");
            return to_hex(&*v, bytes);
        }
        case 'P': {
            if (std::string why = read_only_reason(); !why.empty()) return "E." + why;
            const size_t eq = p.find('=');
            if (eq == std::string::npos) return std::string("E01");
            const auto n = parse_hex(std::string_view(p).substr(1, eq - 1));
            const auto bytes = from_hex(std::string_view(p).substr(eq + 1));
            // The number is checked before it indexes the table, and the value has to be as wide
            // as the register: 8 hex digits for r0, 16 for d0.
            if (!n || !bytes || *n >= kRegisterCount || bytes->size() != kRegisters[*n].bits / 8) {
                return std::string("E01");
            }
            uint64_t v = 0;
            std::memcpy(&v, bytes->data(), bytes->size());
            return write_register(static_cast<unsigned>(*n), v) ? std::string("OK") : std::string("E01");
        }
        case 'm':
            return read_memory(p.substr(1));
        case 'M':
        case 'X':
            if (std::string why = read_only_reason(); !why.empty()) return "E." + why;
            return write_memory(p.substr(1), p[0] == 'X');
        case 'b':
            if (p == "bs" || p == "bc") return reverse(p == "bc");
            return std::string();
        case 'c':
        case 'C':
            // A signal number or address in the packet is not used; the core goes on from its
            // present PC. The reply is the stop that wait() sends later.
            resume(false);
            return std::nullopt;
        case 's':
        case 'S':
            resume(true);
            return std::nullopt;
        case 'Z':
        case 'z':
            return breakpoint(p.substr(1), p[0] == 'Z');
        case 'D':
            // Back to the present first: the run goes on from where it was.
            if (history_) history_->return_to_present();
            // Sent from here, because the connection is closed below before wait() could send a
            // returned reply.
            send_packet("OK");
            detach();
            log_ << "gdb server: debugger detached; the run goes on" << std::endl;
            close(client_);
            client_ = -1;
            return std::nullopt;
        case 'k':
            if (history_) history_->return_to_present();
            // Makes wait() return true at once. 'k' has no reply in the protocol, while vKill
            // further down expects an "OK".
            end_requested_ = true;
            log_ << "gdb server: killed; the run ends here" << std::endl;
            return std::nullopt;
        case 'H':
            return std::string("OK");
        case 'T':
            // The one thread is number 1 and exists as long as the board does; any other number is
            // an error.
            return std::string(p == "T1" || p == "T01" ? "OK" : "E01");
        case 'q':
        case 'Q':
            return query(p);
        case 'v':
            // gdb sends this to learn how unknown v packets are answered, so the reply has to be
            // empty.
            if (p == "vMustReplyEmpty") return std::string();
            if (p == "vCont?") return std::string("vCont;c;C;s;S");
            if (p.rfind("vCont;", 0) == 0) {
                // One thread: the first action names what it does.
                const char a = p.size() > 6 ? p[6] : '?';
                // Only the letter is read. A signal number, a thread suffix and any further
                // actions are passed over, as there is one thread to act on.
                if (a == 'c' || a == 'C') {
                    resume(false);
                    return std::nullopt;
                }
                if (a == 's' || a == 'S') {
                    resume(true);
                    return std::nullopt;
                }
                return std::string("E01");
            }
            if (p.rfind("vFlash", 0) == 0) {
                if (std::string why = read_only_reason(); !why.empty()) return "E." + why;
                return flash(p);
            }
            if (p.rfind("vKill", 0) == 0) {
                if (history_) history_->return_to_present();
                end_requested_ = true;
                log_ << "gdb server: killed; the run ends here" << std::endl;
                return std::string("OK");
            }
            return std::string();
        default:
            (void)d;
            return std::string();
    }
}

std::string GdbServer::query(const std::string& p) {
    // Compared as a prefix, since gdb appends its own feature list. The reverse commands are
    // announced only with a history, so that gdb does not offer them on a board that cannot go
    // back.
    if (p.rfind("qSupported", 0) == 0) {
        // The size is hexadecimal, as every number of the protocol: read as
        // decimal digits gdb would take 0x16384 and ask for reads whose
        // replies the packet limit refuses.
        char size[16];
        (void)std::snprintf(size, sizeof size, "%zx", kMaxPacket);
        return std::string("PacketSize=") + size +
               ";qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;swbreak+;hwbreak+;vContSupported+" +
               (history_ ? ";ReverseStep+;ReverseContinue+" : "");
    }
    // Only the answer; wait() switches the mode after this reply is out.
    if (p == "QStartNoAckMode") return "OK";
    // Says the server was attached to something already running, so that gdb detaches when it
    // quits and does not kill the run.
    if (p == "qAttached" || p.rfind("qAttached:", 0) == 0) return "1";
    if (p == "qC") return "QC1";
    // The thread list is one entry here, and the "l" that answers the follow-up request ends it.
    if (p == "qfThreadInfo") return "m1";
    if (p == "qsThreadInfo") return "l";
    if (p.rfind("qSymbol", 0) == 0) return "OK";
    if (p.rfind("qXfer:", 0) == 0) {
        // qXfer:object:read:annex:offset,length
        const std::string_view rest = std::string_view(p).substr(6);
        // "qXfer:features:read:target.xml:0,ffb" splits into the object "features", the annex
        // "target.xml" and the range "0,ffb". An operation other than read gets the empty reply.
        const size_t c1 = rest.find(':');
        if (c1 == std::string_view::npos) return "E01";
        const std::string_view object = rest.substr(0, c1);
        const std::string_view after = rest.substr(c1 + 1);
        if (after.rfind("read:", 0) != 0) return "";
        const std::string_view annex_range = after.substr(5);
        const size_t c2 = annex_range.find(':');
        if (c2 == std::string_view::npos) return "E01";
        return xfer(object, annex_range.substr(0, c2), std::string(annex_range.substr(c2 + 1)));
    }
    if (p.rfind("qRcmd,", 0) == 0) {
        // The command text arrives as hex: "74696d65" is "time".
        const auto bytes = from_hex(std::string_view(p).substr(6));
        if (!bytes) return "E01";
        return monitor(std::string(bytes->begin(), bytes->end()));
    }
    return "";
}

std::string GdbServer::xfer(std::string_view object, std::string_view annex, const std::string& range) {
    const std::string* doc = nullptr;
    if (object == "features" && annex == "target.xml") doc = &target_xml_;
    if (object == "memory-map" && annex.empty()) doc = &memory_map_;
    // An unknown annex of a known object is an error, while an unknown object is reported as
    // unsupported. The memory map with an annex also falls under the second case.
    if (!doc) return object == "features" ? "E00" : "";
    uint64_t offset = 0, length = 0;
    if (!parse_range(range, offset, length)) return "E01";
    if (offset >= doc->size()) return "l";
    // Capped to leave room in the packet for the leading letter and the framing, however much gdb
    // asks for.
    const std::string part = doc->substr(static_cast<size_t>(offset), static_cast<size_t>(std::min<uint64_t>(length, kMaxPacket - 8)));
    // 'm' says there is more and 'l' that this is the last part. Of a 1000-byte document read in
    // steps of 0x200, the first reply is 'm' with 512 bytes and the second 'l' with 488.
    std::string reply(1, offset + part.size() >= doc->size() ? 'l' : 'm');
    reply += part;
    return reply;
}

// ---------------------------------------------------------------------------
// Registers
// ---------------------------------------------------------------------------

std::optional<uint64_t> GdbServer::read_register(unsigned n, unsigned& bytes) {
    if (n >= kRegisterCount) return std::nullopt;
    const GdbRegister& r = kRegisters[n];
    const DebugUnit& d = board_.debug();
    // Set before the reads, so that read_registers() knows the width even of a register that
    // cannot be read.
    bytes = r.bits / 8;
    uint32_t lo = 0, hi = 0;
    if (!d.read_register(r.regsel, lo)) return std::nullopt;
    if (r.bits == 64 && !d.read_register(r.regsel + 1, hi)) return std::nullopt;
    // The masks and CONTROL share one transfer word. For basepri (byte 1) a word of 0x00004000
    // gives 0x40.
    if (r.byte >= 0) lo = (lo >> (8 * r.byte)) & 0xFFu;
    return uint64_t{lo} | (uint64_t{hi} << 32);
}

bool GdbServer::write_register(unsigned n, uint64_t value) {
    if (n >= kRegisterCount) return false;
    const GdbRegister& r = kRegisters[n];
    DebugUnit& d = board_.debug();
    if (r.byte >= 0) {
        // Reads the shared word, replaces one byte and writes it back, so the other three
        // registers in it keep their values. Setting basepri to 0x40 in 0x01000000 gives
        // 0x01004000. Only the low 8 bits of the value are used.
        uint32_t packed = 0;
        if (!d.read_register(r.regsel, packed)) return false;
        const uint32_t shift = 8u * static_cast<uint32_t>(r.byte);
        packed = (packed & ~(0xFFu << shift)) | ((static_cast<uint32_t>(value) & 0xFFu) << shift);
        return d.write_register(r.regsel, packed);
    }
    // The low word goes first, then the high word for a d register. If the first write is refused,
    // the second is not tried.
    if (!d.write_register(r.regsel, static_cast<uint32_t>(value))) return false;
    return r.bits != 64 || d.write_register(r.regsel + 1, static_cast<uint32_t>(value >> 32));
}

std::string GdbServer::read_registers() {
    std::string out;
    for (unsigned n = 0; n < kRegisterCount; ++n) {
        unsigned bytes = 0;
        // A register that cannot be read is sent as zeros of its full width. Skipping it would
        // shift the ones behind it, as gdb finds registers in this reply by position.
        const uint64_t v = read_register(n, bytes).value_or(0);
        out += to_hex(&v, bytes);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Memory, breakpoints, flash
// ---------------------------------------------------------------------------

std::string GdbServer::read_memory(const std::string& args) {
    uint64_t address = 0, length = 0;
    if (!parse_range(args, address, length)) return "E01";
    if (length > kMaxPacket / 2) return "E01";  // as hex, twice its length
    std::vector<uint8_t> buf(static_cast<size_t>(length));
    // Fewer bytes than asked for are sent as a shorter reply. Only a read that yields nothing at
    // all is an error, and a request for zero bytes gets an empty reply.
    const size_t n = board_.debug_read(static_cast<uint32_t>(address), buf.data(), buf.size());
    if (n == 0 && length != 0) return "E02";
    return to_hex(buf.data(), n);
}

std::string GdbServer::write_memory(const std::string& args, bool binary) {
    uint64_t address = 0, length = 0;
    std::string_view data;
    if (!parse_range(args, address, length, &data)) return "E01";
    std::vector<uint8_t> bytes;
    if (binary) {
        // X carries raw bytes with some of them escaped, M carries hex digits. After this both
        // paths are treated alike.
        const std::string raw = unescape(data);
        bytes.assign(raw.begin(), raw.end());
    } else {
        auto h = from_hex(data);
        if (!h) return "E01";
        bytes = std::move(*h);
    }
    // Compared after decoding: the packet's length counts the bytes to be written, not the escaped
    // or hex characters.
    if (bytes.size() != length) return "E01";
    // gdb tests whether X is supported with a write of no bytes, so this answers without touching
    // the board.
    if (length == 0) return "OK";
    return board_.debug_write(static_cast<uint32_t>(address), bytes.data(), bytes.size()) == bytes.size() ? "OK" : "E02";
}

std::string GdbServer::breakpoint(const std::string& args, bool insert) {
    // type,addr,kind
    if (args.size() < 3 || args[1] != ',') return "E01";
    // "2,20000010,4" is a write watchpoint (type 2) on the 4 bytes at 0x20000010. For types 0 and
    // 1 the last number has to be valid but is otherwise unused.
    const char type = args[0];
    const std::string_view rest = std::string_view(args).substr(2);
    const size_t comma = rest.find(',');
    if (comma == std::string_view::npos) return "E01";
    const auto address = parse_hex(rest.substr(0, comma));
    std::string_view kind_text = rest.substr(comma + 1);
    // Conditions or commands that follow a ';' are cut off and ignored, so such a breakpoint stops
    // each time.
    if (const size_t semi = kind_text.find(';'); semi != std::string_view::npos) kind_text = kind_text.substr(0, semi);
    const auto kind = parse_hex(kind_text);
    if (!address || !kind || *address > 0xFFFFFFFFu) return "E01";
    const uint32_t a = static_cast<uint32_t>(*address);
    DebugUnit& d = board_.debug();
    switch (type) {
        case '0':
            if (insert) {
                d.set_software_breakpoint(a);
                return "OK";
            }
            d.clear_software_breakpoint(a);
            return "OK";
        case '1':
            // The breakpoint unit: six comparators, code region only.
            if (insert) return d.set_breakpoint(a) ? "OK" : "E03";
            d.clear_breakpoint(a);
            return "OK";
        case '2':
        case '3':
        case '4': {
            const WatchKind k = type == '2' ? WatchKind::Write : type == '3' ? WatchKind::Read : WatchKind::Access;
            // Keeps the size within 32 bits for the cast below; 0x80000000 is the largest power of
            // two that fits.
            if (*kind > 0x80000000u) return "E01";
            const uint32_t size = static_cast<uint32_t>(*kind);
            // The debug unit can refuse a watchpoint, and E03 lets gdb report that to the user at
            // once.
            if (insert) return d.set_watchpoint(a, size, k) ? "OK" : "E03";
            d.clear_watchpoint(a, size, k);
            return "OK";
        }
        default:
            return "";
    }
}

std::string GdbServer::flash(const std::string& p) {
    if (p.rfind("vFlashErase:", 0) == 0) {
        uint64_t address = 0, length = 0;
        // 12 is the length of "vFlashErase:", and "vFlashWrite:" below is just as long.
        if (!parse_range(std::string_view(p).substr(12), address, length)) return "E01";
        // The mask is the page size less one: 0x08000800 passes, 0x08000400 does not. It has to
        // agree with the block size given in memory_map(), by which gdb rounds its erase requests.
        if ((address & 0x7FFu) != 0 || (length & 0x7FFu) != 0 || length == 0) return "E01";  // whole 2 KiB pages
        return board_.erase_flash(static_cast<uint32_t>(address), static_cast<size_t>(length)) ? "OK" : "E02";
    }
    if (p.rfind("vFlashWrite:", 0) == 0) {
        const std::string_view rest = std::string_view(p).substr(12);
        const size_t colon = rest.find(':');
        if (colon == std::string_view::npos) return "E01";
        const auto address = parse_hex(rest.substr(0, colon));
        if (!address || *address > 0xFFFFFFFFu) return "E01";
        const std::string data = unescape(rest.substr(colon + 1));
        return board_.program_flash(static_cast<uint32_t>(*address), data.data(), data.size()) ? "OK" : "E02";
    }
    // Each write was programmed when its packet came, so there is nothing left to commit.
    if (p == "vFlashDone") return "OK";
    return "";
}

// ---------------------------------------------------------------------------
// Running
// ---------------------------------------------------------------------------

void GdbServer::resume(bool step) {
    DebugUnit& d = board_.debug();
    // A leftover interrupt would make the next stop look like a Ctrl-C.
    interrupted_ = false;
    // Set before the early returns below: wait() sends a stop reply only while this is set,
    // including for a move that ended in the past and for a board already stopped by its firmware.
    running_ = true;
    // In the past the run goes as it went, to its stop or to the present,
    // where it goes on live.
    if (history_ && history_->in_past() && resume_in_past(step)) return;
    if (board_.stopped()) return;  // the stop reply says so at once
    // The history is told before the core is released, while the state it resumes from is still in
    // place.
    if (history_) history_->on_resume(step);
    d.go(step);
}

void GdbServer::detach() {
    // Used both for a proper detach and for a lost connection. The order matters: back to the
    // present first, since the run has to go on from there, then the breakpoints are removed, then
    // the core resumes. A breakpoint left in place could halt a core that nobody can continue.
    if (history_) history_->return_to_present();
    DebugUnit& d = board_.debug();
    d.clear_all();
    d.set_mask_interrupts(false);
    if (d.halted()) d.resume();
    d.set_debug_enabled(false);
    running_ = false;
    interrupted_ = false;
}

// ---------------------------------------------------------------------------
// monitor
// ---------------------------------------------------------------------------

std::string GdbServer::monitor(const std::string& command) {
    // Only the first two words count; anything after them is ignored. Output is collected and sent
    // to gdb's console at the end, followed by "OK". An unknown command returns E01.
    std::istringstream in(command);
    std::string word, arg;
    in >> word >> arg;
    std::ostringstream out;
    char line[256];
    if (word == "help" || word.empty()) {
        out << "monitor commands of the virtual board:\n"
               "  help              this list\n"
               "  reset [halt|run]  system reset: core and peripherals (RAM, time, sensor and breakpoints stay);\n"
               "                    the core stays halted at the reset handler until you continue\n"
               "  time              virtual time, core cycles and clock\n"
               "  stats             what the core has run\n"
               "  sensor            the ICM-20649 model's state\n"
               "  faults            the fault injections in force\n"
               "  breakpoints       the breakpoint and watchpoint comparators in use\n"
               "  registers         peripheral registers whose reads have side effects\n"
               "  reports           what the board noticed so far\n"
               "  history           how far back the core can go (reverse-stepi, reverse-continue ...)\n"
               "  snapshot NAME     the whole board's state to the file NAME in the run's output directory\n"
               "                    (vboard run IMAGE --resume FILE continues from it)\n";
    } else if (word == "reset") {
        // "halt", "run", "init" and no argument all do the same.
        if (!arg.empty() && arg != "halt" && arg != "run" && arg != "init") return "E01";
        if (std::string why = read_only_reason(); !why.empty()) {
            // qRcmd's errors carry no text: it goes to the console first.
            console("vboard: " + why + "\n");
            return "E01";
        }
        board_.reset_system();
        // gdb takes the target as stopped during a monitor command, so the core has to be halted
        // afterwards even for "reset run"; gdb then resumes it itself.
        if (!board_.debug().halted()) board_.debug().halt();
        (void)std::snprintf(line, sizeof line, "reset: pc %s (%s), sp %s\n", hex(board_.pc()).c_str(),
                            board_.describe(board_.pc()).c_str(), hex(board_.cpu_register(UC_ARM_REG_SP)).c_str());
        out << line;
    } else if (word == "time") {
        (void)std::snprintf(line, sizeof line, "virtual time %.9f s, %llu core cycles at %.3f MHz, run ends at %.6f s\n",
                            static_cast<double>(board_.now_ns()) / 1e9, static_cast<unsigned long long>(board_.cycles()),
                            board_.core_hz() / 1e6, static_cast<double>(options_.end_ns) / 1e9);
        out << line;
        out << (board_.debug().halted() ? "the core is halted: time stands still for the whole board\n"
                                         : "the core is not halted\n");
    } else if (word == "stats") {
        const BoardStats& s = board_.stats();
        out << "instructions " << s.instructions << "\nblocks " << s.blocks << " (" << s.slow_blocks
            << " with events)\nperipheral accesses " << s.mmio_accesses << "\nexceptions " << s.exceptions_taken
            << " (" << s.tail_chains << " tail-chained)\nsleeps " << s.wfi_sleeps << ", poll waits " << s.poll_warps
            << ", cycles skipped " << s.cycles_warped << "\npolls replayed " << s.iterations_replayed
            << ", delay-loop iterations skipped " << s.loop_iterations_skipped << "\n";
    } else if (word == "sensor") {
        // The sensor model is optional, and the pointer is null when the board has none.
        if (!sensor_) {
            out << "no sensor model on SPI1\n";
        } else {
            const kx::sim::Icm20649Counters& c = sensor_->counters();
            out << "ICM-20649 model at " << static_cast<double>(sensor_->now_ns()) / 1e9 << " s: "
                << (sensor_->in_reset() ? "in reset" : sensor_->asleep() ? "asleep" : "awake")
                << (sensor_->sampling() ? ", sampling at " + std::to_string(sensor_->output_rate_hz()) + " Hz" : ", not sampling")
                << ", bank " << unsigned{sensor_->selected_bank()} << "\nFIFO " << sensor_->fifo_count()
                << " bytes\nsamples produced " << c.samples_produced << ", written whole to the FIFO " << c.fifo_whole
                << ", cut short " << c.fifo_partial << ", dropped " << c.fifo_dropped << "\nframes " << c.frames
                << ", bytes " << c.bytes << ", bus rules broken " << c.bus_violations << "\n"
                << kx::sim::soft_resets_text(c) << "\n";
        }
    } else if (word == "faults") {
        if (options_.faults.empty()) out << "no fault injected\n";
        for (const std::string& f : options_.faults) out << "fault in force: " << f << "\n";
    } else if (word == "breakpoints") {
        out << board_.debug().describe_comparators();
    } else if (word == "registers") {
        out << "A debugger read shows these registers as a read would return them now, without the read's\n"
               "side effects (on the chip a debugger read has them: reading SPI DR pops its FIFO):\n";
        // Lists what each peripheral declares about itself, so a new model shows up here without a
        // change to this command.
        for (const Peripheral* periph : board_.peripherals()) {
            for (const std::string& name : periph->registers_read_with_effects()) {
                out << "  " << periph->name() << " " << name << "\n";
            }
        }
    } else if (word == "snapshot") {
        if (!options_.snapshot) {
            out << "this board writes no snapshots\n";
        } else if (history_ && history_->in_past()) {
            console("vboard: a snapshot is of the present: continue to it first (what the outputs hold so far is "
                    "the present's)\n");
            return "E01";
        } else {
            // The callback does the writing and returns success with a text. On failure the text
            // goes out as console output first, because the error reply has no room for it.
            const auto [ok, text] = options_.snapshot(arg);
            if (!ok) {
                console("vboard: " + text);
                return "E01";
            }
            out << text;
        }
    } else if (word == "history") {
        out << (history_ ? history_->describe() : std::string("this board keeps no history (--history-mb 0)\n"));
    } else if (word == "reports") {
        const auto& reports = board_.diagnostics().reports();
        if (reports.empty()) out << "nothing to report\n";
        for (const Report& r : reports) out << Diagnostics::format(r) << "\n";
    } else {
        return "E01";
    }
    // Has to come before the "OK", which ends the command for gdb.
    console(out.str());
    return "OK";
}

}  // namespace kx::board::gdb
