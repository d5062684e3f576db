/*
 * Turns batch samples into CSV rows on a stream it borrows, with the header sent on construction.
 */
#include "batches_csv.h"

#include "text_format.h"

namespace kx::board {

BatchesCsv::BatchesCsv(std::ostream& out) : out_(out) {
    out_ << "batch,sample,t_ns,accel_x_g,accel_y_g,accel_z_g,gyro_x_dps,gyro_y_dps,gyro_z_dps,temp_c\n";
}

void BatchesCsv::write(const BatchSample& s) {
    const auto cell = [](bool written, float value) { return written ? float_text(value) : std::string(); };
    // Cells must keep the header's column order; an unwritten value still gets its comma, so later
    // columns stay aligned.
    out_ << s.batch << ',' << s.sample << ',' << s.t_ns << ',' << float_text(s.ax) << ',' << float_text(s.ay) << ','
         << float_text(s.az) << ',' << float_text(s.gx) << ',' << cell(s.gy_valid, s.gy) << ','
         << cell(s.gz_valid, s.gz) << ',' << cell(s.temp_valid, s.temp) << '\n';
}

}  // namespace kx::board
