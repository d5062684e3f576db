// Shared pieces of the driver tests: a board fixture that brings SPI1 up and
// watches the bus from a mark, a scripted chip for responses the sensor
// model does not give on demand, and helpers that walk the module record.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Korvex_ICM20649.h"
#include "Korvex_ICM20649_fields.h"
#include "kx_host.h"
#include "spi_device.h"

namespace kx::test {

// A register file on SPI: four banks, REG_BANK_SEL (0x7F) common to all,
// auto-increment on reads and writes except at FIFO_R_W (bank 0, 0x72),
// which pops `fifo`. Reads of a register can be scripted, one value per read.
class ScriptedChip final : public kx::sim::SpiDevice {
public:
    struct Write {
        uint8_t bank;
        uint8_t address;
        uint8_t value;
    };

    uint8_t& reg(uint8_t bank, uint8_t address);
    void script(uint8_t bank, uint8_t address, std::vector<uint8_t> reads);
    uint8_t bank() const { return static_cast<uint8_t>((bank_sel_ >> 4) & 3); }

    std::deque<uint8_t> fifo;
    std::vector<Write> writes;                                   // in bus order
    std::function<void(uint8_t bank, uint8_t address)> on_read;  // before the byte is answered

    void advance_to(uint64_t) override {}
    void chip_select(bool selected, uint64_t) override;
    uint8_t exchange(uint8_t mosi, const kx::sim::SpiBusConfig& bus, uint64_t t_ns) override;
    uint64_t next_event_ns() const override { return 0; }  // scripted reads

private:
    std::array<std::array<uint8_t, 128>, 4> regs_{};
    uint8_t bank_sel_ = 0;
    std::map<std::pair<uint8_t, uint8_t>, std::deque<uint8_t>> scripts_;
    size_t byte_ = 0;
    bool read_ = false;
    uint8_t address_ = 0;
};

// Lowercase hex of a byte run: "ff00".
std::string hex(const std::vector<uint8_t>& bytes);

// Fresh board, SPI1 up, a device attached, and a zero-initialised record.
// Everything the fixture observes counts from the mark set at the end of
// SetUp (or a later mark()).
class BoardTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    static kx::host::Board& board() { return kx::host::Board::instance(); }
    void attach(kx::sim::SpiDevice* device) { board().attach(device); }
    void mark();

    std::vector<kx::host::Frame> frames() const;
    std::vector<std::string> mosi() const;  // one hex string per frame
    // Per frame: whether HAL_SPI_GetState was called before chip select rose.
    std::vector<bool> state_waits() const;
    std::vector<uint32_t> delays() const;     // HAL_Delay arguments, in order
    uint32_t transfers() const;               // HAL_SPI_TransmitReceive calls
    size_t calls(kx::host::Call call) const;  // platform calls of one kind
    // Frames that are neither half of a bank selection.
    std::vector<kx::host::Frame> register_frames() const;
    // Bank numbers written to REG_BANK_SEL, in order.
    std::vector<uint8_t> banks_selected() const;

    // Fails the n-th transfer counted from the mark.
    void fail_transfer(uint32_t n, HAL_StatusTypeDef status = HAL_ERROR);

    std::unique_ptr<Korvex_ICM20649> record = std::make_unique<Korvex_ICM20649>();

private:
    size_t frames_mark_ = 0;
    size_t events_mark_ = 0;
    uint32_t transfers_mark_ = 0;
};

// BoardTest with a ScriptedChip on the bus.
class ScriptedTest : public BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        attach(&chip);
    }
    ScriptedChip chip;
};

// The record as data.
const kx::icm20649::FieldInfo& field(const std::string& name);
// Integer value of a scalar field (enumerations included).
int64_t value_of(const Korvex_ICM20649& record, const std::string& name);
void set_value(Korvex_ICM20649& record, const std::string& name, int64_t value);
// Names of the fields whose bytes differ.
std::vector<std::string> changed_fields(const Korvex_ICM20649& before,
                                        const Korvex_ICM20649& after);
// Fills every byte with a pattern so that untouched fields are told apart from
// fields written with 0.
void fill(Korvex_ICM20649& record, uint8_t pattern);

}  // namespace kx::test

namespace kx::test {

// Reference arithmetic for converted samples, written from the unit rules:
// a big-endian two's-complement count, divided in single precision; the
// temperature in double precision, rounded once.
inline int16_t big_endian(const uint8_t* at) {
    return static_cast<int16_t>(static_cast<uint16_t>(at[0] << 8 | at[1]));
}
inline float ref_scaled(int16_t raw, float counts_per_unit) {
    return static_cast<float>(raw) / counts_per_unit;
}
inline float ref_temp(int16_t raw, double offset_c) {
    return static_cast<float>(static_cast<double>(raw) / 333.87 + offset_c - 3.5);
}
inline constexpr double kRegisterPathOffset = 21.0;
inline constexpr double kFifoPathOffset = 25.0;

}  // namespace kx::test
