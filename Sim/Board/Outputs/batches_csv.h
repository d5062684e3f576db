// FIFO batches as CSV, one row per sample of every batch:
//   batch,sample,t_ns,accel_x_g,accel_y_g,accel_z_g,gyro_x_dps,gyro_y_dps,gyro_z_dps,temp_c
// Floats in their shortest round-trip form. A value the firmware never wrote
// (gyro Y, gyro Z and temperature of a batch's last, partial sample) is an
// empty cell, so "0" always means the firmware stored a zero.
#pragma once

#include <ostream>

#include "trace.h"

namespace kx::board {

class BatchesCsv {
public:
    // Writes the header line at once.
    explicit BatchesCsv(std::ostream& out);

    void write(const BatchSample& s);

private:
    std::ostream& out_;
};

}  // namespace kx::board
