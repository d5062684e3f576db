#include "Run/jtag_link.h"

#include "board.h"

namespace kx::board {

JtagLink::JtagLink(const std::string& address, uint16_t port)
    : port_(bus_), server_(port_, address, port) {}

JtagLink::~JtagLink() = default;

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
