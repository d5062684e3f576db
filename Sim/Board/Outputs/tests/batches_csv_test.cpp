/*
 * Writes one whole and one partial sample through BatchesCsv and compares the complete text,
 * header included. The values also show the short float form: 1.0f prints as 1 and -2.0f as -2.
 */
#include "batches_csv.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kx::board {
namespace {

TEST(BatchesCsv, HeaderAndOneRowPerSampleWithUnwrittenCellsEmpty) {
    std::ostringstream text;
    BatchesCsv csv(text);
    BatchSample whole{};
    whole.batch = 1;
    whole.sample = 0;
    whole.t_ns = 1777777;
    whole.ax = 0.25f;
    whole.ay = -0.5f;
    whole.az = 1.0f;
    whole.gx = 0.1f;
    whole.gy = -2.0f;
    whole.gz = 0.0f;
    whole.temp = 21.5f;
    csv.write(whole);

    // The copy keeps the whole sample's gyro Y, Z and temperature, so the empty cells come from
    // the flags alone.
    BatchSample partial = whole;
    partial.sample = 292;
    partial.t_ns = 521000000;
    partial.gy_valid = partial.gz_valid = partial.temp_valid = false;
    csv.write(partial);

    EXPECT_EQ(text.str(),
              "batch,sample,t_ns,accel_x_g,accel_y_g,accel_z_g,gyro_x_dps,gyro_y_dps,gyro_z_dps,temp_c\n"
              "1,0,1777777,0.25,-0.5,1,0.1,-2,0,21.5\n"
              "1,292,521000000,0.25,-0.5,1,0.1,,,\n");
}

}  // namespace
}  // namespace kx::board
