// A small logic-analyser view of a VCD file for the tests: parses the value
// changes and decodes SPI from them the way an analyser does, by sampling the
// data lines on the clock's sampling edges while chip select is low.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kx::board::test {

struct Change {
    uint64_t t_ns;
    std::string line;  // cs, sck, mosi, miso
    bool level;
};

struct Vcd {
    std::string timescale;
    uint64_t start_ns = 0;          // time of $dumpvars
    std::map<std::string, bool> initial;
    std::vector<Change> changes;    // after $dumpvars, in file order
    std::vector<uint64_t> stamps;   // every #time, in file order
};

// Throws std::runtime_error on anything that is not well-formed VCD.
Vcd parse_vcd(const std::string& text);

struct DecodedFrame {
    std::vector<uint8_t> mosi, miso;
    unsigned leftover_bits = 0;  // clock edges after the last whole byte
};

// Samples on rising SCK edges when cpol == cpha, on falling ones otherwise.
std::vector<DecodedFrame> decode_spi(const Vcd& vcd, bool cpol, bool cpha);

}  // namespace kx::board::test
