#include "Run/jtag_link.h"

#include <cstdio>
#include <ostream>

#include "Core/debug_unit.h"
#include "Stm32f303/flash_if.h"
#include "Stm32f303/memory_map.h"
#include "board.h"

namespace kx::board {

namespace {
// Slices: short while a debugger is there to answer, longer when nobody is
// connected (a new connection waits for the end of one). While the debugger
// is talking (a flash loader it feeds, a scan after a scan), slices are
// short, so that each of its round trips waits for little of the core's time.
constexpr uint64_t kSliceAttachedNs = 1'000'000, kSliceAloneNs = 10'000'000, kSliceTalkingNs = 20'000;
// How long a wait serves before the loop looks again (the stop signal, a reset).
constexpr int kWaitMs = 100;
}  // namespace

JtagLink::JtagLink(const std::string& address, uint16_t port, uint64_t end_ns)
    : port_(bus_), server_(port_, address, port), end_ns_(end_ns) {}

JtagLink::~JtagLink() = default;

void JtagLink::note(const std::string& line) {
    if (out_) *out_ << "jtag: " << line << "\n" << std::flush;
}

// Read protection level 2 shuts the debug port: said once a run, even with
// --quiet, so that a debugger's failures are never unexplained.
void JtagLink::note_debug_port_locked() {
    if (lock_said_ || !board_ || !board_->flash().debug_port_disabled()) return;
    lock_said_ = true;
    note(kLevel2Notice);
}

void JtagLink::serve_and_note(int timeout_ms) {
    note_debug_port_locked();
    if (board_ && board_->debug().halted()) in_control_ = true;
    talking_ = serve(timeout_ms);
    // A debugger that leaves a halted core lets it run on, as a probe
    // unplugged does.
    if (take_disconnect() && board_ && board_->debug().halted()) board_->debug().resume();
    if (board_ && board_->debug().halted()) in_control_ = true;
    if (const std::optional<char> c = take_rejected_byte()) {
        char what[240];
        (void)std::snprintf(what, sizeof what,
                            "the debugger sent 0x%02x, which is not OpenOCD's remote_bitbang protocol: its "
                            "connection was closed (gdb attaches to --gdb PORT, or to OpenOCD's gdb port)",
                            static_cast<unsigned>(static_cast<unsigned char>(*c)));
        note(what);
    }
}

void JtagLink::poll() {
    waiting_said_ = false;
    serve_and_note(0);
}

bool JtagLink::wait() {
    if (!board_) return false;
    if (board_->debug().halted()) in_control_ = true;
    const bool locked_up = board_->stopped() && board_->stop_info().reason == StopInfo::Reason::Lockup;
    if (board_->stopped() && !locked_up) return false;
    const bool at_end = board_->now_ns() >= end_ns_ && !holds_run();
    if (at_end && !connected()) return false;
    // A core that cannot run with nobody connected waits for a debugger, as
    // the chip does: said once each time, so that it is no silent hang.
    if (!connected() && !waiting_said_) {
        const char* why = reset_held() ? "the system reset line is held"
                          : locked_up  ? "the core is locked up"
                                       : "the core is halted";
        note(std::string(why) + " and no debugger is connected: waiting for one on port " + std::to_string(port()) +
             " (Ctrl-C ends the run)");
    }
    waiting_said_ = !connected();
    if (at_end && !end_said_ && !locked_up) {
        note("the run's time is up: the core is held there until the debugger leaves");
        end_said_ = true;
    }
    serve_and_note(kWaitMs);
    return true;
}

uint64_t JtagLink::slice_ns() const {
    return !connected() ? kSliceAloneNs : talking_ ? kSliceTalkingNs : kSliceAttachedNs;
}

std::optional<uint32_t> JtagLink::take_reset() {
    // SRST released, or SYSRESETREQ (asked between slices or stopping one).
    const bool pin_reset = take_reset_release();
    if (!pin_reset && !(board_ && (board_->reset_requested() || (board_->stopped() &&
                                                                  board_->stop_info().reason ==
                                                                      StopInfo::Reason::ResetRequest))))
        return std::nullopt;
    in_control_ = false;
    end_said_ = false;
    return pin_reset ? RCC_CSR_PINRSTF_Msk : 0u;
}

bool JtagLink::serve(int timeout_ms) {
    const bool served = server_.serve(timeout_ms);
    // Each debugger meets the debug port as a probe plugged in does: powered
    // down, the TAPs in reset, SRST released.
    if (server_.take_connect()) {
        port_.power_on_reset();
        connect_event_ = true;
    }
    return served;
}

bool BoardDebugBus::take_reset_release() {
    const bool r = reset_released_;
    reset_released_ = false;
    return r;
}

namespace {
BusResponse response(Board::DebugAccess a) {
    switch (a) {
        case Board::DebugAccess::Ok: return BusResponse::Ok;
        case Board::DebugAccess::Held: return BusResponse::Stall;
        case Board::DebugAccess::Error: break;
    }
    return BusResponse::Error;
}
}  // namespace

BusResponse BoardDebugBus::bus_read(uint32_t address, unsigned size, uint32_t& value) {
    if (!board_) return BusResponse::Error;
    return response(board_->debugger_read(address, size, value));
}

BusResponse BoardDebugBus::bus_write(uint32_t address, unsigned size, uint32_t value) {
    if (!board_) return BusResponse::Error;
    return response(board_->debugger_write(address, size, value));
}

void BoardDebugBus::system_reset_line(bool asserted) {
    if (!asserted) reset_released_ = true;
}

}  // namespace kx::board
