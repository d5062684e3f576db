/*
 * Builds the chip's JTAG chain and passes the probe's reset lines on: TRST to the chain, SRST to
 * the bus when its level changes.
 */
#include "DebugPort/debug_port.h"

#include "DebugPort/coresight.h"

namespace kx::board {

using namespace stm32f303_jtag;

DebugPort::DebugPort(DebugBus& bus)
    : bus_(bus),
      boundary_scan_("boundary scan", kBoundaryScanIrLength, kBoundaryScanIdcodeInstruction,
                     kBoundaryScanIdcode),
      dp_(kDpIdcode, bus),
      ap_(bus, kMemApBase) {
    dp_.add_access_port(&ap_);
    chain_.add(&dp_);             // nearest TDO
    chain_.add(&boundary_scan_);  // nearest TDI
}

void DebugPort::write_resets(bool trst, bool srst) {
    chain_.set_trst(trst);
    if (srst != srst_) {
        srst_ = srst;
        bus_.system_reset_line(srst);
    }
}

void DebugPort::power_on_reset() {
    dp_.power_on_reset();
    ap_.reset();
    // The pulse leaves TRST released whatever its level was, with both TAPs back on their reset
    // instructions.
    chain_.set_trst(true);
    chain_.set_trst(false);
    if (srst_) write_resets(false, false);
}

}  // namespace kx::board
