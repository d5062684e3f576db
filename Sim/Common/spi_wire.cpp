#include "spi_wire.h"

#include <algorithm>

#include "splitmix64.h"
#include "state_bytes.h"

namespace kx::sim {
namespace {

// A byte's bits in the order the wire carries them: bit 7 goes first.
uint8_t reversed(uint8_t b) {
    b = static_cast<uint8_t>((b & 0xF0u) >> 4 | (b & 0x0Fu) << 4);
    b = static_cast<uint8_t>((b & 0xCCu) >> 2 | (b & 0x33u) << 2);
    return static_cast<uint8_t>((b & 0xAAu) >> 1 | (b & 0x55u) << 1);
}
uint8_t wire_order(uint8_t byte, bool lsb_first) { return lsb_first ? reversed(byte) : byte; }

unsigned mode_of(const SpiBusConfig& bus) { return (bus.cpol ? 2u : 0u) | (bus.cpha ? 1u : 0u); }

}  // namespace

bool SpiWire::transparent(const SpiBusConfig& bus) const {
    const unsigned mode = mode_of(bus);
    return (mode == 0 || mode == 3) && !bus.lsb_first && bus.bit_rate_hz <= p_.max_clock_hz;
}

void SpiWire::chip_select(SpiDevice& device, bool selected, uint64_t t_ns) {
    if (selected) miso_first_in_frame_ = true;
    device.chip_select(selected, t_ns);
}

// Bytes below are in wire order, the first bit on the wire as bit 7: the
// device's shift register takes them so, and the master's receiver assembles
// them back in its own bit order.

uint8_t SpiWire::to_device(uint8_t mosi, const SpiBusConfig& bus) {
    const uint8_t sent = wire_order(mosi, bus.lsb_first);
    uint8_t taken = sent;
    // Mode 1: each bit one late, the first the level MOSI held.
    if (mode_of(bus) == 1) taken = static_cast<uint8_t>((mosi_level_ ? 0x80u : 0u) | sent >> 1);
    mosi_level_ = (sent & 1u) != 0;
    return taken;
}

uint8_t SpiWire::to_master(uint8_t miso, const SpiBusConfig& bus) {
    const uint8_t driven = miso;  // the device shifts its most significant bit first
    uint8_t read = driven;
    // Mode 2: each bit one late, the first the bit the device drove before.
    if (mode_of(bus) == 2) {
        const bool first = miso_first_in_frame_ ? (driven & 0x80u) != 0 : miso_last_bit_;
        read = static_cast<uint8_t>((first ? 0x80u : 0u) | driven >> 1);
    }
    miso_first_in_frame_ = false;
    miso_last_bit_ = (driven & 1u) != 0;
    if (bus.bit_rate_hz > p_.max_clock_hz && p_.max_clock_hz > 0) {
        const double excess = static_cast<double>(bus.bit_rate_hz - p_.max_clock_hz) / p_.max_clock_hz;
        const double p = std::min(0.5, excess);
        // One draw per bit, in the order the wire carries them.
        for (unsigned i = 0; i < 8; ++i) {
            if (read_error(p)) {
                read = static_cast<uint8_t>(read ^ (0x80u >> i));
                ++bits_corrupted_;
            }
        }
    }
    return wire_order(read, bus.lsb_first);
}

uint8_t SpiWire::exchange(SpiDevice& device, uint8_t mosi, const SpiBusConfig& bus, uint64_t t_ns) {
    const uint8_t received = to_device(mosi, bus);
    const uint8_t answer = device.exchange(received, bus, t_ns);
    const uint8_t read = to_master(answer, bus);
    if (received != mosi || read != answer) ++bytes_altered_;
    return read;
}

void SpiWire::save_state(std::vector<uint8_t>& out) const {
    StateWriter w(out);
    w.put(mosi_level_);
    w.put(miso_first_in_frame_);
    w.put(miso_last_bit_);
    w.u64(rng_);
    w.u64(bits_corrupted_);
    w.u64(bytes_altered_);
}

void SpiWire::restore_state(std::span<const uint8_t> state) {
    StateReader r(state);
    r.get(mosi_level_);
    r.get(miso_first_in_frame_);
    r.get(miso_last_bit_);
    rng_ = r.u64();
    bits_corrupted_ = r.u64();
    bytes_altered_ = r.u64();
    r.finish("SPI wire state");
}

bool SpiWire::read_error(double p) {
    // The counter moves on with each draw, so the same seed and calls repeat the same errors.
    const uint64_t r = splitmix64(p_.seed ^ splitmix64(rng_++));
    // 53 random bits as a fraction in [0, 1).
    return static_cast<double>(r >> 11) * 0x1.0p-53 < p;
}

}  // namespace kx::sim
