// The SPI wire between a master and a device that samples on the rising edge
// and shifts most significant bit first: what each side gets in each mode, bit
// order and clock.
#include <gtest/gtest.h>

#include <bitset>
#include <vector>

#include "spi_wire.h"
#include "wire.h"

namespace kx::sim::test {
namespace {

constexpr uint32_t kClock = 2'250'000;

// A device that answers a fixed sequence and keeps what it received.
class Script final : public SpiDevice {
public:
    explicit Script(std::vector<uint8_t> answers) : answers_(std::move(answers)) {}
    void advance_to(uint64_t) override {}
    void chip_select(bool selected, uint64_t) override { frames += selected; }
    uint8_t exchange(uint8_t mosi, const SpiBusConfig&, uint64_t) override {
        received.push_back(mosi);
        return answers_[next_++ % answers_.size()];
    }
    uint64_t next_event_ns() const override { return 0; }  // scripted
    std::vector<uint8_t> received;
    unsigned frames = 0;

private:
    std::vector<uint8_t> answers_;
    size_t next_ = 0;
};

struct ModeCase {
    const char* name;
    bool cpol, cpha, lsb_first;
    // What the device receives of the master's 0x80 0x36 0x0F, and what the
    // master reads of the device's 0xE1 0x36 0x01, in one frame after a
    // frame that left MOSI high.
    std::vector<uint8_t> device_gets;
    std::vector<uint8_t> master_reads;
    bool clean;
};

TEST(SpiWire, EachModeAndBitOrderGivesWhatTheEdgesGive) {
    const ModeCase cases[] = {
        {"mode 0", false, false, false, {0x80, 0x36, 0x0F}, {0xE1, 0x36, 0x01}, true},
        {"mode 3", true, true, false, {0x80, 0x36, 0x0F}, {0xE1, 0x36, 0x01}, true},
        // MOSI one bit late: the first bit is the level MOSI held (high), then
        // each byte's last bit opens the next.
        {"mode 1", false, true, false, {0xC0, 0x1B, 0x07}, {0xE1, 0x36, 0x01}, false},
        // MISO one bit late: the first bit the device put out at chip select
        // is read twice, then each byte's last bit opens the next.
        {"mode 2", true, false, false, {0x80, 0x36, 0x0F}, {0xF0, 0x9B, 0x00}, false},
        // Bit-reversed both ways.
        {"mode 0, LSB first", false, false, true, {0x01, 0x6C, 0xF0}, {0x87, 0x6C, 0x80}, false},
        {"mode 3, LSB first", true, true, true, {0x01, 0x6C, 0xF0}, {0x87, 0x6C, 0x80}, false},
    };
    for (const ModeCase& c : cases) {
        SpiWire wire;
        Script dev({0xE1, 0x36, 0x01});
        const SpiBusConfig bus{c.cpol, c.cpha, c.lsb_first, 8, kClock};
        // An earlier frame whose last bit on MOSI was a 1.
        wire.to_device(c.lsb_first ? 0x80 : 0x01, bus);
        wire.chip_select(dev, true, 2);
        std::vector<uint8_t> reads;
        for (uint8_t b : {0x80, 0x36, 0x0F}) reads.push_back(wire.exchange(dev, b, bus, 3));
        wire.chip_select(dev, false, 4);
        EXPECT_EQ(dev.received, c.device_gets) << c.name;
        EXPECT_EQ(reads, c.master_reads) << c.name;
        EXPECT_EQ(wire.transparent(bus), c.clean) << c.name;
        EXPECT_EQ(wire.bytes_altered(), c.clean ? 0u : 3u) << c.name;
        EXPECT_EQ(dev.frames, 1u);
    }
}

TEST(SpiWire, Mode2ReadsTheFirstBitTwiceAtEveryFrameStart) {
    SpiWire wire;
    Script dev({0x80});
    const SpiBusConfig bus{true, false, false, 8, kClock};
    for (int frame = 0; frame < 2; ++frame) {
        wire.chip_select(dev, true, 0);
        EXPECT_EQ(wire.exchange(dev, 0x00, bus, 0), 0xC0) << frame;  // 1 1 0 0 0 0 0 0
        EXPECT_EQ(wire.exchange(dev, 0x00, bus, 0), 0x40) << frame;  // last 0, then 1 0 ...
        wire.chip_select(dev, false, 0);
    }
}

TEST(SpiWire, AboveTheMaximumClockReadsGoWrongMoreOftenTheFasterItRuns) {
    struct Case {
        uint32_t hz;
        double low, high;  // share of MISO bits read wrong
    };
    for (const Case c : {Case{7'000'000, 0.0, 0.0}, Case{9'000'000, 0.25, 0.32}, Case{18'000'000, 0.47, 0.53}}) {
        SpiWire wire;
        Script dev({0x5A});
        const SpiBusConfig bus{false, false, false, 8, c.hz};
        wire.chip_select(dev, true, 0);
        uint64_t wrong = 0;
        const unsigned n = 4000;
        for (unsigned i = 0; i < n; ++i) wrong += std::bitset<8>(wire.exchange(dev, 0x00, bus, 0) ^ 0x5A).count();
        EXPECT_EQ(wrong, wire.bits_corrupted()) << c.hz;
        const double share = static_cast<double>(wrong) / (8.0 * n);
        EXPECT_GE(share, c.low) << c.hz;
        EXPECT_LE(share, c.high) << c.hz;
        EXPECT_EQ(dev.received, std::vector<uint8_t>(n, 0x00)) << "MOSI is taken clean";
        EXPECT_EQ(wire.transparent(bus), c.hz <= 7'000'000u);
    }
}

TEST(SpiWire, TheCorruptionFollowsTheSeed) {
    auto reads = [](uint64_t seed) {
        SpiWireParams p;
        p.seed = seed;
        SpiWire wire(p);
        Script dev({0x00});
        std::vector<uint8_t> v;
        for (int i = 0; i < 64; ++i) v.push_back(wire.exchange(dev, 0, {false, false, false, 8, 12'000'000}, 0));
        return v;
    };
    EXPECT_EQ(reads(1), reads(1));
    EXPECT_NE(reads(1), reads(2));
}

// Through the chip model: a WHO_AM_I read in each mode.
TEST(SpiWire, TheChipAnswersItsIdentityOnlyInModes0And3) {
    struct Case {
        bool cpol, cpha, lsb_first;
        uint8_t identity_read;
    };
    const Case cases[] = {
        {false, false, false, 0xE1},
        {true, true, false, 0xE1},
        // Mode 1: 0x80 arrives as 0x40 (a write of 0x40's register 0x40):
        // the chip drives nothing but its write-frame MISO.
        {false, true, false, 0x00},
        // Mode 2: the address arrives right; 0xE1 = 1110 0001 is read one bit
        // late after the address byte's last bit (0): 0111 0000.
        {true, false, false, 0x70},
        // LSB first: 0x80 arrives as 0x01, a write of register 0x01.
        {false, false, true, 0x00},
    };
    for (const Case& c : cases) {
        Icm20649Params p;
        p.register_startup_ns = 0;
        Icm20649 chip(p);
        SpiWire wire;
        const SpiBusConfig bus{c.cpol, c.cpha, c.lsb_first, 8, kClock};
        wire.chip_select(chip, true, 1000);
        wire.exchange(chip, 0x80, bus, 2000);
        EXPECT_EQ(wire.exchange(chip, 0x00, bus, 6000), c.identity_read)
            << c.cpol << c.cpha << c.lsb_first;
        wire.chip_select(chip, false, 10000);
    }
}

}  // namespace
}  // namespace kx::sim::test
