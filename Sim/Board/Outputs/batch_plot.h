// PNG plot of one FIFO batch with gnuplot: acceleration (g) above, angular rate
// (dps) below, both against the time since the batch's first sample. Beside
// the picture go the data file and the gnuplot script that drew it (same name,
// .dat and .gp), so a plot can be redrawn or restyled by hand.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "trace.h"

namespace kx::board {

struct PlotOptions {
    std::string gnuplot = "gnuplot";  // program, looked up on PATH
};

enum class PlotStatus { Written, NoSamples, GnuplotMissing, GnuplotFailed };

struct PlotOutcome {
    PlotStatus status;
    std::string message;  // what went wrong, as a one-line warning; empty when written
};

// Plots the samples of one batch (the caller passes the last one). A missing
// or failing gnuplot is reported in the outcome, never thrown: the run's other
// outputs stand without the picture. Throws std::filesystem::filesystem_error
// or std::ios_base::failure only when the data file or script cannot be written.
PlotOutcome plot_batch(std::span<const BatchSample> samples, const std::filesystem::path& png,
                       const PlotOptions& options = {});

}  // namespace kx::board
