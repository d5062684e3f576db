/*
 * Feeds edges and bytes to a SpiFrameBuilder whose sink writes straight to a SpiFramesCsv, then
 * compares the whole CSV text. Rows are buffered, so each test calls flush() before it reads the
 * text.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "spi_frame_builder.h"
#include "spi_frames_csv.h"

namespace kx::board {
namespace {

// Member order matters: csv holds on to text and the builder's sink calls csv, so each is
// constructed after what it uses and destroyed before it.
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
    // A pulse without bytes still gives a row, with both hex cells empty.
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
    // A high edge with no frame open hands on nothing.
    builder.chip_select({10, false});
    builder.chip_select({20, true});
    builder.byte({30, 0xaa, 0x55});
    // The second low edge neither restarts the frame at 40 nor drops the byte already collected.
    builder.chip_select({40, true});
    builder.byte({50, 0xbb, 0x66});
    builder.chip_select({60, false});
    builder.chip_select({70, false});
    builder.finish(80);
    csv.flush();

    EXPECT_EQ(text.str(), "start_ns,end_ns,mosi,miso\n20,60,aabb,5566\n");
}

}  // namespace
}  // namespace kx::board
