// libFuzzer target: the board's JTAG port as OpenOCD drives it, the
// remote_bitbang byte stream straight into the debug port (TAPs, JTAG-DP,
// MEM-AP) and through it the debugger's bus into the board running the
// firmware image: memory, peripheral registers, flash programming, option
// bytes, halting and resets.
//
// The stream goes in pieces of 1 KiB, with the core let run for 5 us of
// virtual time between them when it can, and a system reset (SRST released,
// SYSRESETREQ) taken there as the run with the port open takes it. The debug
// port meets each input as a probe plugged in does (power-on reset), and the
// stream ends at its first byte outside the protocol, where the server closes
// the connection.
#include <algorithm>
#include <cstdint>
#include <string>

#include "Core/debug_unit.h"
#include "DebugPort/debug_port.h"
#include "DebugPort/remote_bitbang.h"
#include "Run/jtag_link.h"
#include "board_fixture.h"

namespace {

using kx::board::Board;

constexpr size_t kPiece = 1024;
constexpr uint64_t kSliceNs = 5'000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kx::fuzz::BoardFixture fixture;
    static kx::board::BoardDebugBus bus;
    static kx::board::DebugPort port(bus);
    Board& board = fixture.fresh();
    bus.attach(&board);
    (void)bus.take_reset_release();
    port.power_on_reset();
    kx::board::BitbangDecoder decoder(port);
    // The server closes a client at its first byte outside the protocol.
    size = static_cast<size_t>(std::find_if_not(reinterpret_cast<const char*>(data),
                                                reinterpret_cast<const char*>(data) + size,
                                                kx::board::BitbangDecoder::in_protocol) -
                               reinterpret_cast<const char*>(data));
    std::string reply;
    for (size_t at = 0; at < size; at += kPiece) {
        const size_t n = std::min(kPiece, size - at);
        reply.clear();
        const bool open = decoder.feed(reinterpret_cast<const char*>(data) + at, n, reply);
        if (bus.take_reset_release() || board.reset_requested() ||
            (board.stopped() && board.stop_info().reason == kx::board::StopInfo::Reason::ResetRequest)) {
            board.reset_system();
        }
        if (!open) break;
        if (!board.debug().halted() && !board.stopped() && !port.srst()) {
            (void)board.run_until_ns(board.now_ns() + kSliceNs);
        }
    }
    bus.attach(nullptr);
    return 0;
}
