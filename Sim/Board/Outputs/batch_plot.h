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

// A gnuplot for one picture, reading its commands from a socket. Started
// ahead (`ahead`), it sets up its terminal at once on a throwaway picture:
// its start-up and pngcairo's font set-up, a third of the time a plot takes,
// are done while the run still goes on, and the picture itself only waits
// for the drawing. Its messages go to the picture's NAME.log.partial.
class Gnuplot {
public:
    Gnuplot(const std::filesystem::path& png, const PlotOptions& options, bool ahead);
    // One that was never asked to draw is stopped, and its log removed.
    ~Gnuplot();
    Gnuplot(const Gnuplot&) = delete;
    Gnuplot& operator=(const Gnuplot&) = delete;

    // Runs the script with its picture going to `partial_png`, and waits for
    // the end: gnuplot's wait status, or -1 with `start_error` set (the errno
    // of a gnuplot that could not be started).
    int draw(const std::filesystem::path& partial_png, const std::filesystem::path& script);
    int start_error() const { return start_error_; }

private:
    // Closes its input and waits for its end: its wait status.
    int finish();

    std::filesystem::path log_partial_;
    int commands_ = -1;  // our end of its standard input, while it runs
    int pid_ = -1;       // while it runs
    int start_error_ = 0;
};

// The samples of one batch (the caller passes the last one). `gnuplot`, if
// given, is one started ahead for this picture.
PlotOutcome plot_batch(std::span<const BatchSample> samples, const std::filesystem::path& png,
                       const PlotOptions& options = {}, Gnuplot* gnuplot = nullptr);

// One BatchStats per batch, in time order.
PlotOutcome plot_run(std::span<const BatchStats> batches, const std::filesystem::path& png,
                     const PlotOptions& options = {}, Gnuplot* gnuplot = nullptr);

}  // namespace kx::board
