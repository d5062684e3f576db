/*
 * Carries bytes between an SPI master and a device bit by bit, so that a wrong mode, bit order or
 * too fast a clock garbles them. An exchange works out what the device latches, hands it that
 * byte, then works out what the master reads of the answer. The last bit on each line carries over
 * to the next byte, so calls must come in bus order, with chip selects passed through here to mark
 * where a frame starts.
 */
#include "spi_wire.h"

#include <algorithm>

#include "splitmix64.h"

namespace kx::sim {
namespace {

// Bit i of the byte on the wire, i = 0 the first in time.
bool wire_bit(uint8_t byte, unsigned i, bool lsb_first) {
    return ((byte >> (lsb_first ? i : 7u - i)) & 1u) != 0;
}

uint8_t from_wire(const bool (&bits)[8], bool lsb_first) {
    uint8_t b = 0;
    for (unsigned i = 0; i < 8; ++i) {
        if (bits[i]) b = static_cast<uint8_t>(b | (1u << (lsb_first ? i : 7u - i)));
    }
    return b;
}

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

uint8_t SpiWire::to_device(uint8_t mosi, const SpiBusConfig& bus) {
    bool sent[8], taken[8];
    for (unsigned i = 0; i < 8; ++i) sent[i] = wire_bit(mosi, i, bus.lsb_first);
    for (unsigned i = 0; i < 8; ++i) taken[i] = sent[i];
    // In mode 1 the device takes each bit one late, beginning with the level left on MOSI: after a
    // low bit, 0x81 sent most significant bit first arrives as 0x40.
    if (mode_of(bus) == 1) {
        taken[0] = mosi_level_;
        for (unsigned i = 1; i < 8; ++i) taken[i] = sent[i - 1];
    }
    mosi_level_ = sent[7];
    // The device's shift register: first bit in is the most significant.
    return from_wire(taken, false);
}

uint8_t SpiWire::to_master(uint8_t miso, const SpiBusConfig& bus) {
    bool driven[8], read[8];
    for (unsigned i = 0; i < 8; ++i) driven[i] = wire_bit(miso, i, false);
    for (unsigned i = 0; i < 8; ++i) read[i] = driven[i];
    if (mode_of(bus) == 2) {
        read[0] = miso_first_in_frame_ ? driven[0] : miso_last_bit_;
        for (unsigned i = 1; i < 8; ++i) read[i] = driven[i - 1];
    }
    miso_first_in_frame_ = false;
    miso_last_bit_ = driven[7];
    if (bus.bit_rate_hz > p_.max_clock_hz && p_.max_clock_hz > 0) {
        // A 12 MHz clock on a 10 MHz limit flips each bit with probability 0.2; the cap of 0.5 is
        // pure noise.
        const double excess = static_cast<double>(bus.bit_rate_hz - p_.max_clock_hz) / p_.max_clock_hz;
        const double p = std::min(0.5, excess);
        for (bool& b : read) {
            if (read_error(p)) {
                b = !b;
                ++bits_corrupted_;
            }
        }
    }
    return from_wire(read, bus.lsb_first);
}

uint8_t SpiWire::exchange(SpiDevice& device, uint8_t mosi, const SpiBusConfig& bus, uint64_t t_ns) {
    const uint8_t received = to_device(mosi, bus);
    const uint8_t answer = device.exchange(received, bus, t_ns);
    const uint8_t read = to_master(answer, bus);
    if (received != mosi || read != answer) ++bytes_altered_;
    return read;
}

bool SpiWire::read_error(double p) {
    // The counter moves on with each draw, so the same seed and calls repeat the same errors.
    const uint64_t r = splitmix64(p_.seed ^ splitmix64(rng_++));
    // 53 random bits as a fraction in [0, 1).
    return static_cast<double>(r >> 11) * 0x1.0p-53 < p;
}

}  // namespace kx::sim
