#include "vcd_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "test_files.h"
#include "vcd_test_decoder.h"

namespace kx::board {
namespace {

using test::decode_spi;
using test::DecodedFrame;
using test::parse_vcd;

struct Frame {
    uint64_t cs_low_ns;
    std::vector<uint8_t> mosi, miso;
};

BusTiming timing(uint32_t rate, bool cpol = false, bool cpha = false) {
    BusTiming t;
    t.bit_rate_hz = rate;
    t.cpol = cpol;
    t.cpha = cpha;
    return t;
}

// Drives the writer as the board does: chip select low, the bytes back to back
// from 200 ns later (each stamped where the exact 8 bit times land, rounded
// down), chip select high 300 ns after the last byte.
void emit(VcdWriter& vcd, const std::vector<Frame>& frames, const BusTiming& bus) {
    const double byte_ns = 8e9 / bus.bit_rate_hz;
    for (const Frame& f : frames) {
        vcd.chip_select({f.cs_low_ns, true});
        const uint64_t first = f.cs_low_ns + 200;
        for (size_t i = 0; i < f.mosi.size(); ++i)
            vcd.byte({first + static_cast<uint64_t>(static_cast<double>(i) * byte_ns), f.mosi[i], f.miso[i]}, bus);
        vcd.chip_select({first + static_cast<uint64_t>(static_cast<double>(f.mosi.size()) * byte_ns) + 300, false});
    }
}

const std::vector<Frame> kFrames = {
    {1'000, {0x80, 0x00}, {0x00, 0xe1}},
    {1'000'000, {0x7f, 0x20, 0xa5, 0x5a, 0x01, 0xff}, {0x00, 0xff, 0x5a, 0xa5, 0x80, 0x00}},
    {2'000'000, {0xf2}, {0x3c}},
};

struct ModeCase {
    uint32_t rate;
    bool cpol, cpha;
};

class VcdRoundTrip : public ::testing::TestWithParam<ModeCase> {};

TEST_P(VcdRoundTrip, DecodesBackToTheBytesOfEachFrame) {
    const ModeCase c = GetParam();
    std::ostringstream text;
    VcdWriter vcd(text, {});
    vcd.configure(0, timing(c.rate, c.cpol, c.cpha));
    emit(vcd, kFrames, timing(c.rate, c.cpol, c.cpha));
    vcd.finish(3'000'000);
    EXPECT_EQ(vcd.out_of_order(), 0u);

    const test::Vcd parsed = parse_vcd(text.str());
    EXPECT_EQ(parsed.timescale, "1ns");
    const std::vector<DecodedFrame> frames = decode_spi(parsed, c.cpol, c.cpha);
    ASSERT_EQ(frames.size(), kFrames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].mosi, kFrames[i].mosi) << "frame " << i;
        EXPECT_EQ(frames[i].miso, kFrames[i].miso) << "frame " << i;
        EXPECT_EQ(frames[i].leftover_bits, 0u) << "frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, VcdRoundTrip,
                         ::testing::Values(ModeCase{2'250'000, false, false}, ModeCase{1'000'000, false, false},
                                           ModeCase{9'000'000, false, false}, ModeCase{2'250'000, false, true},
                                           ModeCase{2'250'000, true, false}, ModeCase{2'250'000, true, true}));

// A trace of many megabytes, as a run's first batch gives, decodes back to
// every byte: none is lost where the writer's buffer fills.
TEST(VcdWriter, LongTraceDecodesBackToEveryFrame) {
    std::vector<Frame> frames;
    for (uint64_t i = 0; i < 6'000; ++i) {
        Frame f{10'000 + i * 40'000, {}, {}};
        for (uint64_t j = 0; j < 1 + i % 9; ++j) {
            f.mosi.push_back(static_cast<uint8_t>(i * 31 + j * 7));
            f.miso.push_back(static_cast<uint8_t>(i * 13 ^ (j * 101)));
        }
        frames.push_back(f);
    }
    std::ostringstream text;
    VcdWriter vcd(text, {});
    vcd.configure(0, timing(2'250'000));
    emit(vcd, frames, timing(2'250'000));
    vcd.finish(frames.back().cs_low_ns + 40'000);
    ASSERT_GT(text.str().size(), size_t{4} << 20);

    const std::vector<DecodedFrame> decoded = decode_spi(parse_vcd(text.str()), false, false);
    ASSERT_EQ(decoded.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(decoded[i].mosi, frames[i].mosi) << "frame " << i;
        ASSERT_EQ(decoded[i].miso, frames[i].miso) << "frame " << i;
    }
}

TEST(VcdWriter, Mode0SetsDataBeforeEachRisingEdgeAndIdlesLow) {
    // 1 MHz: a bit lasts 1000 ns; bit i is driven from 1000 + 1000 i, sampled on
    // the rising edge half a bit later, and SCK falls at the end of the bit.
    std::ostringstream text;
    VcdWriter vcd(text, {});
    vcd.chip_select({500, true});
    vcd.byte({1000, 0xa5, 0x3c}, timing(1'000'000));
    vcd.chip_select({9500, false});
    vcd.finish(10'000);
    const test::Vcd parsed = parse_vcd(text.str());
    EXPECT_FALSE(parsed.initial.at("sck"));

    std::vector<uint64_t> rising, falling;
    std::map<std::string, bool> level = parsed.initial;
    std::vector<uint8_t> mosi_at_rise, miso_at_rise;
    for (const test::Change& ch : parsed.changes) {
        if (ch.line == "sck") {
            (ch.level ? rising : falling).push_back(ch.t_ns);
            if (ch.level) {
                mosi_at_rise.push_back(level.at("mosi"));
                miso_at_rise.push_back(level.at("miso"));
            }
        }
        if (ch.line == "mosi" || ch.line == "miso") {
            EXPECT_EQ((ch.t_ns - 1000) % 1000, 0u) << ch.line << " changes mid-bit at " << ch.t_ns;
            EXPECT_LT(ch.t_ns, 9000u);
        }
        level[ch.line] = ch.level;
    }
    std::vector<uint64_t> want_rising, want_falling;
    for (uint64_t i = 0; i < 8; ++i) {
        want_rising.push_back(1500 + 1000 * i);
        want_falling.push_back(2000 + 1000 * i);
    }
    EXPECT_EQ(rising, want_rising);
    EXPECT_EQ(falling, want_falling);
    EXPECT_EQ(mosi_at_rise, (std::vector<uint8_t>{1, 0, 1, 0, 0, 1, 0, 1}));
    EXPECT_EQ(miso_at_rise, (std::vector<uint8_t>{0, 0, 1, 1, 1, 1, 0, 0}));
}

TEST(VcdWriter, WindowKeepsOnlyWhatLiesInside) {
    std::ostringstream text;
    VcdWriter vcd(text, {900'000, 1'500'000});
    emit(vcd, kFrames, timing(2'250'000));
    vcd.finish(3'000'000);

    const test::Vcd parsed = parse_vcd(text.str());
    EXPECT_EQ(parsed.start_ns, 900'000u);
    EXPECT_TRUE(parsed.initial.at("cs"));
    for (uint64_t t : parsed.stamps) {
        EXPECT_GE(t, 900'000u);
        EXPECT_LE(t, 1'500'000u);
    }
    const std::vector<DecodedFrame> frames = decode_spi(parsed, false, false);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].mosi, kFrames[1].mosi);
    EXPECT_EQ(frames[0].miso, kFrames[1].miso);
}

TEST(VcdWriter, BytesCutByTheWindowEdgesAreLeftOut) {
    // Six bytes of 8000 ns from 1'000'200 ns; the window opens in byte 1 and
    // closes in byte 4, so bytes 2 and 3 remain, inside a frame already open.
    const Frame& f = kFrames[1];
    std::ostringstream text;
    VcdWriter vcd(text, {1'000'200 + 8000 + 4000, 1'000'200 + 4 * 8000 + 4000});
    emit(vcd, {f}, timing(1'000'000));
    vcd.finish(1'100'000);

    const test::Vcd parsed = parse_vcd(text.str());
    EXPECT_FALSE(parsed.initial.at("cs"));
    const std::vector<DecodedFrame> frames = decode_spi(parsed, false, false);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].mosi, (std::vector<uint8_t>{f.mosi[2], f.mosi[3]}));
    EXPECT_EQ(frames[0].miso, (std::vector<uint8_t>{f.miso[2], f.miso[3]}));
    EXPECT_EQ(frames[0].leftover_bits, 0u);
}

TEST(VcdWriter, LateEventIsCountedAndTheFileStaysOrdered) {
    std::ostringstream text;
    VcdWriter vcd(text, {});
    vcd.chip_select({100, true});
    vcd.byte({200, 0x42, 0x24}, timing(1'000'000));
    vcd.chip_select({5000, false});  // before the byte has been clocked out
    vcd.finish(20'000);

    EXPECT_EQ(vcd.out_of_order(), 1u);
    const std::vector<DecodedFrame> frames = decode_spi(parse_vcd(text.str()), false, false);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].mosi, (std::vector<uint8_t>{0x42}));
}

// What sigrok's SPI decoder prints for one annotation, a line each, without
// the decoder's name: "A5" for mosi-data, "80 00" for mosi-transfer.
std::vector<std::string> sigrok_lines(const std::filesystem::path& file, const std::string& annotation) {
    const std::string command = "sigrok-cli -i '" + file.string() +
                                "' -P spi:clk=sck:mosi=mosi:miso=miso:cs=cs -A spi=" + annotation + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run sigrok-cli");
    std::string output;
    std::array<char, 256> chunk;
    while (fgets(chunk.data(), chunk.size(), pipe)) output += chunk.data();
    if (pclose(pipe) != 0) throw std::runtime_error("sigrok-cli failed: " + output);
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(": ") + 2));
    return lines;
}

// The bytes sigrok's SPI decoder reads from a VCD file, for one annotation
// (mosi-data or miso-data).
std::vector<uint8_t> sigrok_decode(const std::filesystem::path& file, const std::string& annotation) {
    const std::string command = "sigrok-cli -i '" + file.string() +
                                "' -P spi:clk=sck:mosi=mosi:miso=miso:cs=cs -A spi=" + annotation + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run sigrok-cli");
    std::string output;
    std::array<char, 256> chunk;
    while (fgets(chunk.data(), chunk.size(), pipe)) output += chunk.data();
    if (pclose(pipe) != 0) throw std::runtime_error("sigrok-cli failed: " + output);

    std::vector<uint8_t> decoded;  // lines of "spi-1: A5"
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        decoded.push_back(static_cast<uint8_t>(std::stoul(line.substr(line.rfind(' ') + 1), nullptr, 16)));
    return decoded;
}

// An extra check with sigrok's own SPI decoder, where sigrok-cli is installed;
// the round trip above does not depend on it.
TEST(VcdWriter, SigrokDecodesBothDataLines) {
    if (std::system("command -v sigrok-cli >/dev/null 2>&1") != 0) GTEST_SKIP() << "sigrok-cli not installed";
    const std::filesystem::path file = test::fresh_dir("kx_vcd_sigrok") / "trace.vcd";
    {
        std::ofstream out(file);
        VcdWriter vcd(out, {});
        emit(vcd, kFrames, timing(2'250'000));
        vcd.finish(2'100'000);
    }
    std::vector<uint8_t> mosi, miso;
    for (const Frame& f : kFrames) {
        mosi.insert(mosi.end(), f.mosi.begin(), f.mosi.end());
        miso.insert(miso.end(), f.miso.begin(), f.miso.end());
    }
    EXPECT_EQ(sigrok_decode(file, "mosi-data"), mosi);
    EXPECT_EQ(sigrok_decode(file, "miso-data"), miso);
}

// A trace that ends on the chip-select edge closing its last transfer (the
// default trace ends so, on the FIFO reset that closes the first batch)
// carries one more timestamp: a decoder reads up to the last one, and sigrok
// drops a transfer whose closing edge sits on it.
TEST(VcdWriter, EndingOnTheLastChipSelectEdgeKeepsTheLastTransfer) {
    const std::filesystem::path file = test::fresh_dir("kx_vcd_last_edge") / "trace.vcd";
    const BusTiming bus = timing(2'250'000);
    const Frame& last = kFrames.back();
    const uint64_t cs_high = last.cs_low_ns + 200 + static_cast<uint64_t>(8e9 / bus.bit_rate_hz) + 300;
    {
        std::ofstream out(file);
        VcdWriter vcd(out, {});
        emit(vcd, kFrames, bus);
        vcd.finish(cs_high);
    }
    const std::string text = test::slurp(file);
    char edge[64], closing[32];
    (void)std::snprintf(edge, sizeof edge, "#%llu\n1c\n", static_cast<unsigned long long>(cs_high));
    (void)std::snprintf(closing, sizeof closing, "#%llu\n", static_cast<unsigned long long>(cs_high + 1));
    const size_t at = text.find(edge);
    ASSERT_NE(at, std::string::npos) << "the closing edge is not where the frame ends";
    EXPECT_EQ(text.substr(at + std::strlen(edge)), closing);

    if (std::system("command -v sigrok-cli >/dev/null 2>&1") != 0) GTEST_SKIP() << "sigrok-cli not installed";
    EXPECT_EQ(sigrok_lines(file, "mosi-transfer"), (std::vector<std::string>{"80 00", "7F 20 A5 5A 01 FF", "F2"}));
}

}  // namespace
}  // namespace kx::board
