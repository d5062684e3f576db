// All output files of one virtual-board run, in one directory:
//   spi_frames.csv   every chip-select-low period (SpiFramesCsv)
//   spi.vcd          the SPI lines within a time window (VcdWriter)
//   batches.csv      every sample of every FIFO batch (BatchesCsv)
//   record.json      the module record at the end of the run (write_record_json)
//   last_batch.png   the last batch, drawn by gnuplot (plot_batch)
//   all_batches.png  every batch's mean and range, for runs of several batches
//                    (plot_run); both plots with .dat, .gp and .log beside them
// The board feeds bus events and batches as they happen; the CSV files and
// the trace are written as they come, the record and the plots at the end.
//
// The files belong to the run: each is written under a temporary name and
// renamed when complete, and at the end the files of these names that this
// run did not write (the VCD of an earlier run, the plot of a batch that did
// not come this time) are removed, so the directory never mixes two runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "batch_plot.h"
#include "batches_csv.h"
#include "output_file.h"
#include "record_batch.h"
#include "spi_frame_builder.h"
#include "spi_frames_csv.h"
#include "trace.h"
#include "vcd_writer.h"

namespace kx::board {

struct OutputOptions {
    std::filesystem::path dir = "out";
    bool write_frames = true;
    TimeWindow frames_window{};  // frames that start inside it
    bool write_vcd = true;
    TimeWindow vcd_window{};
    PlotOptions plot{};
    // When the run is to end (0: not known). A batch after which no other
    // can end before it has its pictures drawn at once, while the run goes
    // on; a batch that still comes has them drawn again at the end.
    uint64_t run_end_ns = 0;
};

// From this many batches on, the run also gets all_batches.png.
inline constexpr size_t kRunPlotMinBatches = 3;

struct OutputReport {
    std::vector<std::filesystem::path> files;  // written, in the order above
    std::vector<std::string> warnings;         // one line each, for the terminal
    // Files that could not be written, with the reason: the run has failed.
    std::vector<std::string> errors;
};

// What a run would write, from the rates of the default run (still scenario,
// 3 virtual seconds: frames, trace and batches per virtual second of bus
// activity), for a warning before a run that would fill a disk.
struct OutputEstimate {
    struct File {
        const char* name;
        double bytes;
    };
    std::vector<File> files;
    double total() const;
};
OutputEstimate estimate_outputs(const OutputOptions& options, uint64_t run_ns);

class BoardOutputs {
public:
    // Creates the directory and opens the streamed files; throws
    // std::runtime_error naming the directory or file that cannot be made.
    // Each frame built for the frames file also goes to `also`, if given, so
    // that a caller that wants the frames too need not build them a second
    // time (frames outside the frames window or with the file off included).
    explicit BoardOutputs(OutputOptions options, SpiFrameBuilder::Sink also = {});
    ~BoardOutputs();

    void configure(uint64_t t_ns, const BusTiming& timing);
    void chip_select(const ChipSelectEdge& edge);
    void byte(const SpiByte& b, const BusTiming& timing);

    // Whole frames may come built (whole_frame) instead of edge by edge: no
    // trace takes the edges any more and no frame is being collected.
    bool takes_whole_frames() const { return (!vcd_ || vcd_->finished()) && !builder_.open(); }
    // A frame built by the caller, as the frame builder would have handed it
    // on: to the frames file and to `also`.
    void whole_frame(const SpiFrame& f) { frame(f); }
    // A whole frame's row in the frames file alone (the caller hands the
    // frame on to whom it concerns), ending in a tail spelled ahead
    // (SpiFramesCsv::tail_of): for frames whose bytes come again and again.
    void frame_row(const SpiFrame& f, const SpiFramesCsv::RowTail& tail) {
        if (in_frames_file(f)) frames_->write(f.start_ns, f.end_ns, tail);
    }
    // Whether frame_row writes anything (a frames file at all).
    bool writes_frames() const { return frames_ != nullptr; }

    // Ends the logic trace at t_ns, before the run ends (e.g. after the first
    // batch); later bus events still reach the frames file.
    void end_trace(uint64_t t_ns);

    // One whole batch: its rows go to batches.csv at once; the last batch
    // given is the one plotted.
    void batch(std::span<const BatchSample> samples);
    // Pictures drawn ahead that a later batch made early (a batch came that
    // the run's end seemed to leave no time for): drawn again at the end.
    uint32_t pictures_drawn_again() const { return drawn_again_; }

    // A file has failed to write so far; the first such reason.
    bool failed() const;
    std::string first_error() const;

    // End of the run at end_ns: closes an open frame, ends the trace, writes
    // the record (none for an image without one: no record.json, batches.csv
    // or plots) and the plots, renames every file into place and removes
    // those of an earlier run it did not write. Call once.
    OutputReport finish(uint64_t end_ns, const std::optional<RecordImage>& record);

private:
    void frame(const SpiFrame& f);
    bool in_frames_file(const SpiFrame& f) const {
        return frames_ && f.start_ns >= options_.frames_window.from_ns && f.start_ns <= options_.frames_window.to_ns;
    }

    OutputOptions options_;
    SpiFrameBuilder::Sink also_;
    std::unique_ptr<OutputFile> frames_file_, vcd_file_, batches_file_;
    std::unique_ptr<SpiFramesCsv> frames_;
    std::unique_ptr<VcdWriter> vcd_;
    std::unique_ptr<BatchesCsv> batches_;
    SpiFrameBuilder builder_;
    std::vector<BatchSample> last_batch_;
    std::vector<BatchStats> batch_stats_;
    // One picture: its gnuplot, started as soon as the picture is sure to
    // come (the batch plot with the first batch, the run plot with the
    // kRunPlotMinBatches-th), and its drawing once begun, ahead of the run's
    // end or at it, with the number of batches it shows.
    struct Picture {
        std::unique_ptr<Gnuplot> gnuplot;
        std::future<PlotOutcome> drawing;  // goes before the gnuplot it uses
        size_t batches = 0;
    };
    void draw_ahead();
    // The drawing that shows every batch: the one begun ahead if no batch
    // came since, else a new one (after the one begun ahead has ended: both
    // write the same files).
    std::future<PlotOutcome> final_drawing(Picture& picture, std::function<PlotOutcome(Gnuplot*)> draw);

    Picture batch_picture_, run_picture_;
    uint32_t drawn_again_ = 0;
};

}  // namespace kx::board
