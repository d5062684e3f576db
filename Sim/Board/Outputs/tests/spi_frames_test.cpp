/*
 * Runs SPI frames into CSV text and compares the rows with the expected ones. In the fixture,
 * edges and bytes enter a SpiFrameBuilder, whose callback hands each closed frame to the CSV
 * writer; the last test writes ready-made frames whole and again as a tail with separate times.
 * The text is read after flush(), since until then rows may still sit in the writer's buffer.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "spi_frame_builder.h"
#include "spi_frames_csv.h"

namespace kx::board {
namespace {

// The order of the members matters: csv writes into text and the builder's callback uses csv, so
// each is built before its user and destroyed after it.
struct FramesFixture : ::testing::Test {
    std::ostringstream text;
    SpiFramesCsv csv{text};
    SpiFrameBuilder builder{[this](const SpiFrame& f) { csv.write(f); }};
};

TEST_F(FramesFixture, OneRowPerChipSelectLowPeriod) {
    builder.chip_select({100, true});
    builder.byte({150, 0x80, 0x00});
    builder.byte({3700, 0x00, 0xe1});
    builder.chip_select({7400, false});
    builder.byte({8000, 0x12, 0x34});  // chip select high: in no frame
    builder.chip_select({9000, true});
    builder.chip_select({9500, false});
    builder.chip_select({10000, true});
    builder.byte({10100, 0x7f, 0x0a});
    builder.finish(20000);  // run ends with chip select still low
    csv.flush();

    EXPECT_EQ(text.str(),
              "start_ns,end_ns,mosi,miso\n"
              "100,7400,8000,00e1\n"
              "9000,9500,,\n"
              "10000,20000,7f,0a\n");
    EXPECT_EQ(builder.stray_bytes(), 1u);
}

TEST_F(FramesFixture, RepeatedEdgesOpenAndCloseNothing) {
    builder.chip_select({10, false});
    builder.chip_select({20, true});
    builder.byte({30, 0xaa, 0x55});
    // A second select inside an open frame does not restart it: the start stays 20 and 0xbb joins
    // 0xaa in the same row.
    builder.chip_select({40, true});
    builder.byte({50, 0xbb, 0x66});
    builder.chip_select({60, false});
    builder.chip_select({70, false});
    builder.finish(80);
    csv.flush();

    EXPECT_EQ(text.str(), "start_ns,end_ns,mosi,miso\n20,60,aabb,5566\n");
}

// A replayed poll's rows are its frame's tail spelled once, with the times of
// each repetition: they must read exactly as the frames' own rows.
TEST(SpiFramesCsv, RowsFromATailReadAsTheFramesOwn) {
    // The 32-byte frame is the largest a tail takes: two commas, 64 digits and the line's end fill
    // its 67 characters.
    const std::vector<SpiFrame> frames = {
        {1034383930, 1034392291, {0xff, 0x00}, {0x00, 0x00}},
        {9999, 10000, {0x9a, 0x00}, {0x00, 0x01}},                         // end crosses a ten-thousand
        {0, 5, {}, {}},                                                     // an empty frame
        {123456789012, 123456799999, std::vector<uint8_t>(16, 0xa5), std::vector<uint8_t>(16, 0x5a)},  // 32 bytes
        {18446744073709551000u, 18446744073709551608u, {0x7f}, {0xe1}},    // the largest times
    };
    std::ostringstream own_text, tail_text;
    {
        SpiFramesCsv own{own_text}, tailed{tail_text};
        for (const SpiFrame& f : frames) {
            own.write(f);
            SpiFramesCsv::RowTail tail;
            ASSERT_TRUE(SpiFramesCsv::tail_of(f, tail));
            tailed.write(f.start_ns, f.end_ns, tail);
            // The largest end time plus 7 is exactly the uint64_t maximum, so nothing wraps.
            tailed.write(f.start_ns + 7, f.end_ns + 7, tail);  // again, later
            own.write({f.start_ns + 7, f.end_ns + 7, f.mosi, f.miso});
        }
        own.flush();
        tailed.flush();
    }
    EXPECT_EQ(tail_text.str(), own_text.str());
    EXPECT_NE(own_text.str().find("\n0,5,,\n"), std::string::npos);

    SpiFramesCsv::RowTail tail;
    // 17 + 16 = 33 bytes, one over the limit for both lines together.
    EXPECT_FALSE(SpiFramesCsv::tail_of({0, 1, std::vector<uint8_t>(17, 0), std::vector<uint8_t>(16, 0)}, tail));
}

}  // namespace
}  // namespace kx::board
