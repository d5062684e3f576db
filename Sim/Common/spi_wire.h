// The SPI lines between a master and a device that samples MOSI on the rising
// edge of SCK, changes MISO on the falling edge and shifts the most
// significant bit first: what each side takes from the other's line when the
// master clocks the bus its own way. The SPI model hands whole bytes in the
// master's terms; this is where they become bits on the wire, so a master
// clocking in another mode, in the other bit order or too fast gets what the
// silicon would give it, not a perfect byte.
//
// Bytes in and out are always the master's view: `exchange` takes the byte the
// master shifts out and returns the byte its receiver assembles. The device
// gets the byte its own shift register assembled from MOSI.
//
// Modes. Each side either drives its line or samples the other's on each SCK
// edge. Where one side samples on the very edge on which the other drives a
// new bit, the sampler takes the bit from before the edge: the driver's output
// delay (some nanoseconds) is longer than the sampler's hold time. The device
// drives its first bit from the falling edge of chip select, and afterwards
// puts out the next bit on each falling edge that follows a rising one (so a
// bus idling high, mode 3, does not shift it early).
//   Mode 0 (idle low, master samples on rising, drives on falling) and mode 3
//   (idle high, master drives on falling, samples on rising): both sides
//   sample half a clock after the other drives. Clean.
//   Mode 1 (idle low, master drives on rising, samples on falling): the device
//   samples MOSI on the rising edge on which the master puts the bit out, so
//   it takes the bit before it: the first bit of a byte is whatever MOSI held
//   (the last bit the master drove, in an earlier byte or frame; low before
//   any), the rest are the master's bits one late. The master samples MISO
//   on the falling edge on which the device moves on, and so reads every bit
//   right.
//   Mode 2 (idle high, master samples on falling, drives on rising): the
//   device samples MOSI on the rising edge on which the master moves on and
//   takes each bit right. The master samples MISO on the falling edges: on the
//   first, the device still drives the bit it put out at chip select (or, in
//   a later byte of the frame, the last bit of the byte before); on each
//   later one, the bit the device puts out there arrives too late. The master
//   reads the device's bits one late.
// So in modes 1 and 2 the bits of one line shift by one position from byte to
// byte: the last bit of each byte becomes the first of the next.
//
// Bit order. The device takes the first bit on the wire as the most
// significant: a master shifting the least significant bit first reaches it
// bit-reversed, and reads its answer bit-reversed.
//
// Clock. Above the device's SCK maximum its output no longer settles before
// the master samples it: every MISO bit the master reads is wrong with
// probability p = min(1/2, (f - f_max) / f_max), independently, drawn from a
// generator seeded by SpiWireParams::seed (the same seed and bus give the
// same bits). What the device receives on MOSI is taken as clean.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "spi_device.h"

namespace kx::sim {

struct SpiWireParams {
    uint32_t max_clock_hz = 7'000'000;
    uint64_t seed = 20649;
};

class SpiWire {
public:
    explicit SpiWire(SpiWireParams params = {}) : p_(params) {}

    // Chip select to the device; a falling edge starts a frame.
    void chip_select(SpiDevice& device, bool selected, uint64_t t_ns);
    // One byte: the master shifts out `mosi` with its bus configuration;
    // returns what its receiver assembles from MISO.
    uint8_t exchange(SpiDevice& device, uint8_t mosi, const SpiBusConfig& bus, uint64_t t_ns);

    // The two directions on their own (exchange is these around the device).
    uint8_t to_device(uint8_t mosi, const SpiBusConfig& bus);
    uint8_t to_master(uint8_t miso, const SpiBusConfig& bus);

    // Both lines carry every byte unchanged at this configuration.
    bool transparent(const SpiBusConfig& bus) const;
    uint64_t bits_corrupted() const { return bits_corrupted_; }
    uint64_t bytes_altered() const { return bytes_altered_; }

    // The lines' state (the levels they hold, the error generator's
    // position, the counts), for a board's saved state; the parameters are
    // the wire's own.
    void save_state(std::vector<uint8_t>& out) const;
    void restore_state(std::span<const uint8_t> state);

private:
    bool read_error(double p);

    SpiWireParams p_;
    bool mosi_level_ = false;         // what MOSI holds: the last bit the master drove
    bool miso_first_in_frame_ = true;
    bool miso_last_bit_ = false;      // the last bit the device drove in this frame
    uint64_t rng_ = 0;                // draws made, for the seeded generator
    uint64_t bits_corrupted_ = 0;
    uint64_t bytes_altered_ = 0;
};

}  // namespace kx::sim
