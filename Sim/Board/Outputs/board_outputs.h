// All output files of one virtual-board run, in one directory:
//   spi_frames.csv   every chip-select-low period (SpiFramesCsv)
//   spi.vcd          the SPI lines within a time window (VcdWriter)
//   batches.csv      every sample of every FIFO batch (BatchesCsv)
//   record.json      the module record at the end of the run (write_record_json)
//   last_batch.png   the last batch, drawn by gnuplot (plot_batch), with
//                    last_batch.dat and last_batch.gp beside it
// The board feeds bus events and batches as they happen; the CSV files and
// the trace are written as they come, the record and the plot at the end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "batch_plot.h"
#include "batches_csv.h"
#include "spi_frame_builder.h"
#include "spi_frames_csv.h"
#include "trace.h"
#include "vcd_writer.h"

namespace kx::board {

struct OutputOptions {
    std::filesystem::path dir = "out";
    TimeWindow vcd_window{};
    PlotOptions plot{};
};

struct OutputReport {
    std::vector<std::filesystem::path> files;  // written, in the order above
    std::vector<std::string> warnings;         // one line each, for the terminal
};

class BoardOutputs {
public:
    // Creates the directory and opens the streamed files; throws
    // std::runtime_error naming the file that cannot be opened. Each frame
    // written to the frames file also goes to `also`, if given, so that a
    // caller that wants the frames too need not build them a second time.
    explicit BoardOutputs(const OutputOptions& options, SpiFrameBuilder::Sink also = {});

    void configure(uint64_t t_ns, const BusTiming& timing) { vcd_.configure(t_ns, timing); }
    void chip_select(const ChipSelectEdge& edge);
    void byte(const SpiByte& b, const BusTiming& timing);

    // Ends the logic trace at t_ns, before the run ends (e.g. after the first
    // batch); later bus events still reach the frames file.
    void end_trace(uint64_t t_ns) { vcd_.finish(t_ns); }

    // One whole batch: its rows go to batches.csv at once; the last batch
    // given is the one plotted.
    void batch(std::span<const BatchSample> samples);

    // End of the run at end_ns: closes an open frame, ends the trace, writes
    // the record and the plot, flushes everything. Call once.
    OutputReport finish(uint64_t end_ns, const RecordImage& record);

private:
    std::ofstream open(const char* name) const;

    OutputOptions options_;
    SpiFrameBuilder::Sink also_;
    std::ofstream frames_file_, vcd_file_, batches_file_;
    SpiFramesCsv frames_;
    SpiFrameBuilder builder_;
    VcdWriter vcd_;
    BatchesCsv batches_;
    std::vector<BatchSample> last_batch_;
};

}  // namespace kx::board
