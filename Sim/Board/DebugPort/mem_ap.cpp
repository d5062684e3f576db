/*
 * Turns register accesses from the debug port into bus transfers. CSW sets the transfer size and
 * increment mode and TAR the address; DRW then transfers at TAR, and the banked registers reach
 * the four words around it. Bus errors and stalls go back to the caller unchanged.
 */
#include "DebugPort/mem_ap.h"

namespace kx::board {

using namespace mem_ap;

MemAp::MemAp(DebugBus& bus, uint32_t base) : bus_(bus), base_(base) {}

void MemAp::reset() {
    csw_ = kCswReset;
    tar_ = 0;
}

BusResponse MemAp::ap_read(uint8_t reg, uint32_t& value) {
    switch (reg) {
        case kCsw: value = csw_; return BusResponse::Ok;
        case kTar: value = tar_; return BusResponse::Ok;
        case kDrw: {
            const BusResponse r = transfer(tar_, true, value);
            // TAR moves only after a completed transfer, so a stalled request can be repeated at
            // the same address.
            if (r == BusResponse::Ok) increment();
            return r;
        }
        case kCfg: value = 0; return BusResponse::Ok;  // little-endian, 32-bit addresses
        case kBase: value = base_; return BusResponse::Ok;
        case kIdr: value = kIdrCortexM4; return BusResponse::Ok;
        default:
            // Register bits 3:2 pick the word within TAR's 16-byte block, and TAR stays put: with
            // TAR at 0x20000014, the bank's third register reaches 0x20000018.
            if (reg >= kBd0 && reg <= kBd3) return transfer((tar_ & ~0xFu) | (reg & 0xCu), true, value);
            value = 0;  // reserved registers read as zero
            return BusResponse::Ok;
    }
}

BusResponse MemAp::ap_write(uint8_t reg, uint32_t value) {
    switch (reg) {
        case kCsw: {
            uint32_t inc = value & kCswAddrInc;
            if (inc != kCswIncSingle) inc = 0;  // packed (and the reserved code) read back as off
            csw_ = (value & (kCswSize | kCswProt)) | inc | kCswDeviceEn;
            return BusResponse::Ok;
        }
        case kTar: tar_ = value; return BusResponse::Ok;
        case kDrw: {
            const BusResponse r = transfer(tar_, false, value);
            if (r == BusResponse::Ok) increment();
            return r;
        }
        default:
            if (reg >= kBd0 && reg <= kBd3) return transfer((tar_ & ~0xFu) | (reg & 0xCu), false, value);
            return BusResponse::Ok;  // read-only and reserved registers ignore writes
    }
}

BusResponse MemAp::transfer(uint32_t address, bool read, uint32_t& value) {
    const uint32_t size_code = csw_ & kCswSize;
    // CSW accepts any size code, so an unsupported one fails here, at the transfer, as does access
    // without system power.
    if (size_code > 2 || !system_power_) return BusResponse::Error;
    const unsigned size = 1u << size_code;
    // Word transfers ignore TAR[1:0]; narrower ones use the lanes TAR selects.
    const uint32_t aligned = address & ~(size - 1);
    // Data sits in the byte lanes of its address: a halfword 0x1234 read at 0x20000002 has shift
    // 16 and returns 0x12340000, and a write takes its halfword from the same upper bits.
    const unsigned shift = 8u * (aligned & 3u);
    const uint32_t mask = size == 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1u);
    if (read) {
        uint32_t v = 0;
        const BusResponse r = bus_.bus_read(aligned, size, v);
        if (r == BusResponse::Ok) value = (v & mask) << shift;
        return r;
    }
    return bus_.bus_write(aligned, size, (value >> shift) & mask);
}

void MemAp::increment() {
    if ((csw_ & kCswAddrInc) != kCswIncSingle) return;
    const uint32_t step = 1u << (csw_ & kCswSize);
    // Only the low 12 bits advance, so a word step from 0x20000FFC wraps to 0x20000000.
    tar_ = (tar_ & ~0xFFFu) | ((tar_ + step) & 0xFFFu);
}

}  // namespace kx::board
