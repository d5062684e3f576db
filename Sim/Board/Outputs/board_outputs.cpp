#include "board_outputs.h"

#include <algorithm>
#include <future>
#include <initializer_list>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "record_json.h"
#include "stop_signals.h"

namespace kx::board {

namespace {

namespace fs = std::filesystem;

constexpr const char* kFrames = "spi_frames.csv";
constexpr const char* kTrace = "spi.vcd";
constexpr const char* kBatches = "batches.csv";
constexpr const char* kRecord = "record.json";
constexpr const char* kBatchPlot = "last_batch.png";
constexpr const char* kRunPlot = "all_batches.png";

// Every name a run may leave: what it does not write this time goes. A run
// killed hard leaves its NAME.partial files behind; they are ours too.
std::vector<std::string> owned_names() {
    std::vector<std::string> names = {kFrames, kTrace, kBatches, kRecord};
    for (const char* plot : {kBatchPlot, kRunPlot}) {
        fs::path p = plot;
        // replace_extension changes p in place, so each pass swaps the previous ending:
        // last_batch.png, last_batch.dat, last_batch.gp, last_batch.log.
        for (const char* ext : {".png", ".dat", ".gp", ".log"}) names.push_back(p.replace_extension(ext).string());
    }
    // The count is taken before the loop because the list grows inside it: 12 final names become
    // 24 with their partial forms.
    const size_t finals = names.size();
    for (size_t i = 0; i < finals; ++i) names.push_back(names[i] + ".partial");
    return names;
}

// Bytes per virtual second, measured on the default run (still, 3 s, where
// the firmware polls the sensor between its batches): the frames file wrote
// 9.67 MB, the trace 28.2 MB for its 0.612 s window, batches.csv 27.5 kB a
// batch, one every 0.54 s. A run's own mix of polls and bursts moves these a
// little; the warning they feed is about orders of magnitude.
constexpr double kFramesBytesPerS = 3.22e6;
constexpr double kTraceBytesPerS = 46.2e6;
constexpr double kBatchesBytesPerS = 46e3;

// Seconds of the run that fall inside the window. A window from 0.5 s to 2 s on a run of 1 s gives
// 0.5. The comparison comes before the unsigned subtraction, which would wrap for a window opening
// after the run ends.
double overlap_s(const TimeWindow& w, uint64_t run_ns) {
    const uint64_t to = std::min(w.to_ns, run_ns);
    return to > w.from_ns ? static_cast<double>(to - w.from_ns) / 1e9 : 0.0;
}

}  // namespace

double OutputEstimate::total() const {
    double sum = 0;
    for (const File& f : files) sum += f.bytes;
    return sum;
}

// Frames and trace count only for the time their windows overlap the run; batches.csv has no
// window, so a run of 10 s counts 460 kB for it. The record and the plots are not included.
OutputEstimate estimate_outputs(const OutputOptions& options, uint64_t run_ns) {
    OutputEstimate e;
    if (options.write_frames) e.files.push_back({kFrames, kFramesBytesPerS * overlap_s(options.frames_window, run_ns)});
    if (options.write_vcd) e.files.push_back({kTrace, kTraceBytesPerS * overlap_s(options.vcd_window, run_ns)});
    e.files.push_back({kBatches, kBatchesBytesPerS * static_cast<double>(run_ns) / 1e9});
    return e;
}

// The builder's callback captures this object's address, so the object must stay where it was
// built.
BoardOutputs::BoardOutputs(OutputOptions options, SpiFrameBuilder::Sink also)
    : options_(std::move(options)), also_(std::move(also)), builder_([this](const SpiFrame& f) { frame(f); }) {
    // Checked before anything touches the disk, so a bad window leaves no directory or partial
    // file behind.
    if (options_.vcd_window.to_ns < options_.vcd_window.from_ns)
        throw std::invalid_argument("trace window ends before it starts");
    std::error_code ec;
    fs::create_directories(options_.dir, ec);
    if (ec || !fs::is_directory(options_.dir))
        throw std::runtime_error("cannot make the output directory " + options_.dir.string() +
                                 (ec ? ": " + ec.message() : std::string(": a file of that name is in the way")));
    // When a later file cannot be opened, the throw destroys the members already built, and each
    // OutputFile removes its own partial file.
    const auto open = [&](const char* name) {
        auto file = std::make_unique<OutputFile>(options_.dir / name);
        if (file->failed()) throw std::runtime_error(file->error());
        return file;
    };
    if (options_.write_frames) {
        frames_file_ = open(kFrames);
        frames_ = std::make_unique<SpiFramesCsv>(frames_file_->stream());
    }
    if (options_.write_vcd) {
        vcd_file_ = open(kTrace);
        vcd_ = std::make_unique<VcdWriter>(vcd_file_->stream(), options_.vcd_window);
    }
    batches_file_ = open(kBatches);
    batches_ = std::make_unique<BatchesCsv>(batches_file_->stream());
}

// The writers hold on to the files' streams: they go first.
BoardOutputs::~BoardOutputs() {
    frames_.reset();
    vcd_.reset();
    batches_.reset();
}

void BoardOutputs::frame(const SpiFrame& f) {
    if (in_frames_file(f)) frames_->write(f);
    if (also_) also_(f);
}

void BoardOutputs::configure(uint64_t t_ns, const BusTiming& timing) {
    if (vcd_) vcd_->configure(t_ns, timing);
}

// The trace first: the frame this edge closes may end it (end_trace), and
// the edge belongs in it.
void BoardOutputs::chip_select(const ChipSelectEdge& edge) {
    if (vcd_) vcd_->chip_select(edge);
    builder_.chip_select(edge);
}

void BoardOutputs::byte(const SpiByte& b, const BusTiming& timing) {
    builder_.byte(b);
    if (vcd_) vcd_->byte(b, timing);
}

void BoardOutputs::end_trace(uint64_t t_ns) {
    // finish() calls vcd_->finish again at the end of the run, so the writer has to accept a
    // second call.
    if (vcd_) vcd_->finish(t_ns);
}

void BoardOutputs::batch(std::span<const BatchSample> samples) {
    for (const Picture* p : {&batch_picture_, &run_picture_})
        if (p->drawing.valid() && p->batches == batch_stats_.size()) ++drawn_again_;  // this batch was not foreseen
    for (const BatchSample& s : samples) batches_->write(s);
    last_batch_.assign(samples.begin(), samples.end());
    batch_stats_.push_back(batch_stats(samples));
    const auto start = [&](Picture& picture, const char* png) {
        if (!picture.gnuplot && !picture.drawing.valid())
            picture.gnuplot = std::make_unique<Gnuplot>(options_.dir / png, options_.plot, true);
    };
    if (!samples.empty()) start(batch_picture_, kBatchPlot);
    if (batch_stats_.size() >= kRunPlotMinBatches) start(run_picture_, kRunPlot);
    // The next batch's samples take as long again as these, from the last
    // of them on at the earliest: none can end before the run does, and the
    // pictures can be drawn now (most of what a run's end waits for).
    const BatchStats& b = batch_stats_.back();
    if (options_.run_end_ns != 0 && b.packets > 1 && b.last_ns + (b.last_ns - b.first_ns) >= options_.run_end_ns)
        draw_ahead();
}

void BoardOutputs::draw_ahead() {
    const StopSignalsBlocked for_the_plots;
    const auto ahead = [&](Picture& picture, auto draw) {
        if (picture.drawing.valid() || !picture.gnuplot) return;  // one drawing per gnuplot
        picture.batches = batch_stats_.size();
        picture.drawing = std::async(std::launch::async, std::move(draw));
    };
    if (!last_batch_.empty()) {
        ahead(batch_picture_, [this, samples = last_batch_] {
            return plot_batch(samples, options_.dir / kBatchPlot, options_.plot, batch_picture_.gnuplot.get());
        });
    }
    if (batch_stats_.size() >= kRunPlotMinBatches) {
        ahead(run_picture_, [this, stats = batch_stats_] {
            return plot_run(stats, options_.dir / kRunPlot, options_.plot, run_picture_.gnuplot.get());
        });
    }
}

std::future<PlotOutcome> BoardOutputs::final_drawing(Picture& picture, std::function<PlotOutcome(Gnuplot*)> draw) {
    if (picture.drawing.valid()) {
        if (picture.batches == batch_stats_.size()) return std::move(picture.drawing);
        (void)picture.drawing.get();
        picture.gnuplot.reset();  // spent on that drawing: the new one starts its own
    }
    Gnuplot* const gnuplot = picture.gnuplot.get();
    return std::async(std::launch::async, [draw = std::move(draw), gnuplot] { return draw(gnuplot); });
}

bool BoardOutputs::failed() const {
    const std::initializer_list<const OutputFile*> files = {frames_file_.get(), vcd_file_.get(), batches_file_.get()};
    return std::ranges::any_of(files, [](const OutputFile* f) { return f && f->failed(); });
}

std::string BoardOutputs::first_error() const {
    // When several files have failed, the earliest in this list is reported.
    for (const auto* f : {frames_file_.get(), vcd_file_.get(), batches_file_.get()})
        if (f && f->failed()) return f->error();
    return {};
}

OutputReport BoardOutputs::finish(uint64_t end_ns, const std::optional<RecordImage>& record) {
    OutputReport report;
    const auto commit = [&](std::unique_ptr<OutputFile>& file) {
        if (!file) return;
        if (file->commit())
            report.files.push_back(file->path());
        else
            report.errors.push_back(file->error());
    };

    // The last frame may end a batch: the batches are complete from here on.
    builder_.finish(end_ns);
    // The two pictures are drawn while the other files are finished, each by
    // its own gnuplot: drawing takes most of the time a run's end takes, and
    // each plot writes only its own files.
    std::future<PlotOutcome> batch_plot, run_plot;
    if (record) {
        const StopSignalsBlocked for_the_plots;
        batch_plot = final_drawing(batch_picture_, [this](Gnuplot* g) {
            return plot_batch(last_batch_, options_.dir / kBatchPlot, options_.plot, g);
        });
        if (batch_stats_.size() >= kRunPlotMinBatches)
            run_plot = final_drawing(run_picture_, [this](Gnuplot* g) {
                return plot_run(batch_stats_, options_.dir / kRunPlot, options_.plot, g);
            });
    }

    if (frames_) frames_->flush();
    commit(frames_file_);

    if (vcd_) {
        if (end_ns < options_.vcd_window.from_ns) {
            // Levels at a time the run never reached would be made up.
            vcd_file_->discard();
            report.warnings.push_back("warning: the run ended at " + std::to_string(static_cast<double>(end_ns) / 1e9) +
                                      " s, before the trace window opens: no " + std::string(kTrace) + " written");
        } else {
            vcd_->finish(end_ns);
            if (vcd_->out_of_order() != 0)
                report.warnings.push_back("warning: " + std::to_string(vcd_->out_of_order()) +
                                          " bus events out of time order (drawn late in " + std::string(kTrace) + ")");
            commit(vcd_file_);
        }
    }

    if (record) {
        commit(batches_file_);
        OutputFile json(options_.dir / kRecord);
        write_record_json(json.stream(), record->bytes);
        if (json.commit())
            report.files.push_back(json.path());
        else
            report.errors.push_back(json.error());

        const auto plotted = [&](const PlotOutcome& plot) {
            report.files.insert(report.files.end(), plot.files.begin(), plot.files.end());
            if (plot.status == PlotStatus::WriteFailed)
                report.errors.push_back(plot.message);
            else if (plot.status != PlotStatus::Written)
                report.warnings.push_back(plot.message);
        };
        plotted(batch_plot.get());
        if (run_plot.valid()) plotted(run_plot.get());
    } else {
        batches_file_->discard();
    }

    if (builder_.stray_bytes() != 0)
        report.warnings.push_back("warning: " + std::to_string(builder_.stray_bytes()) +
                                  " SPI bytes clocked with chip select high (in no frame)");

    // A picture drawn ahead that is not the run's (no record at the end)
    // has left its files before they are looked at.
    for (Picture* p : {&batch_picture_, &run_picture_})
        if (p->drawing.valid()) p->drawing.wait();

    // What an earlier run left under a name this one did not write.
    for (const std::string& name : owned_names()) {
        const fs::path p = options_.dir / name;
        if (std::find(report.files.begin(), report.files.end(), fs::absolute(p)) != report.files.end() ||
            std::find(report.files.begin(), report.files.end(), p) != report.files.end())
            continue;
        std::error_code ignored;
        fs::remove(p, ignored);
    }
    return report;
}

}  // namespace kx::board
