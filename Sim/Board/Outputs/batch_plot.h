// PNG plots with gnuplot, in three panels: acceleration (g), angular rate
// (dps) and temperature (degC).
//   plot_batch: the samples of one FIFO batch against the time since its
//               first sample;
//   plot_run:   every batch of the run as its mean (a line) and its range
//               (a band from lowest to highest), against the run's time.
// Beside each picture go the data file and the gnuplot script that drew it
// (same name, .dat and .gp), so a plot can be redrawn or restyled by hand
// with `gnuplot NAME.gp`, and gnuplot's own messages (.log). Every file is
// written under a temporary name and renamed when complete.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "record_batch.h"
#include "trace.h"

namespace kx::board {

struct PlotOptions {
    std::string gnuplot = "gnuplot";  // program, looked up on PATH
    // What the run was, for the title: "still, no faults".
    std::string context;
};

enum class PlotStatus { Written, NoSamples, GnuplotMissing, GnuplotFailed, WriteFailed };

struct PlotOutcome {
    PlotStatus status = PlotStatus::NoSamples;
    // One line: a warning when gnuplot is missing or failed (the run's other
    // outputs stand without the picture), the file and the reason when a
    // file could not be written (WriteFailed); empty when written.
    std::string message;
    std::vector<std::filesystem::path> files;  // the files it left, picture last
};

// The samples of one batch (the caller passes the last one).
PlotOutcome plot_batch(std::span<const BatchSample> samples, const std::filesystem::path& png,
                       const PlotOptions& options = {});

// One BatchStats per batch, in time order.
PlotOutcome plot_run(std::span<const BatchStats> batches, const std::filesystem::path& png,
                     const PlotOptions& options = {});

}  // namespace kx::board
