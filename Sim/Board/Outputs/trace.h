// What the virtual board emits while it runs, for the output writers: bus
// events on the sensor's SPI lines, the module record as read from emulated
// memory, and the samples of each FIFO batch. Plain data, no behaviour, so the
// board and the writers depend only on this header.
//
// All times are virtual nanoseconds since reset. The board hands events over in
// time order.
#pragma once

#include <cstdint>
#include <vector>

#include "spi_device.h"

namespace kx::board {

// How SCK runs while a byte is shifted: bit rate, CPOL and CPHA (and bit order
// and frame size). The bus the sensor sees is the bus the trace shows, so this
// is the device interface's own description of it.
using BusTiming = kx::sim::SpiBusConfig;

// The sensor's chip-select line changed; `selected` means the line went low.
struct ChipSelectEdge {
    uint64_t t_ns = 0;
    bool selected = false;
};

// One byte exchanged on the bus; its first SCK half-period starts at start_ns
// and it lasts 8 bit times at the bus timing it was sent with.
struct SpiByte {
    uint64_t start_ns = 0;
    uint8_t mosi = 0;
    uint8_t miso = 0;
};

// Everything exchanged during one chip-select-low period: start_ns is the
// falling edge, end_ns the rising edge, mosi[i] and miso[i] the i-th byte.
struct SpiFrame {
    uint64_t start_ns = 0;
    uint64_t end_ns = 0;
    std::vector<uint8_t> mosi;
    std::vector<uint8_t> miso;
};

// The firmware's module record: its bytes exactly as they lie in emulated
// memory (little-endian), and the address they were read from.
struct RecordImage {
    uint32_t address = 0;
    std::vector<uint8_t> bytes;
};

// One FIFO sample of one batch, converted by the firmware (g, dps, degC).
// Batches count from 1, samples from 0 in FIFO order; t_ns is when the sensor
// produced the sample. The last sample of a batch is partial: the firmware
// fills its acceleration and angular rate X only, so gyro Y, gyro Z and
// temperature carry a flag that says whether the firmware wrote them.
struct BatchSample {
    uint32_t batch = 0;
    uint32_t sample = 0;
    uint64_t t_ns = 0;
    float ax = 0, ay = 0, az = 0;
    float gx = 0, gy = 0, gz = 0;
    float temp = 0;
    bool gy_valid = true;
    bool gz_valid = true;
    bool temp_valid = true;
};

}  // namespace kx::board
