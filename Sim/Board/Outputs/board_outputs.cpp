#include "board_outputs.h"

#include <stdexcept>
#include <utility>

#include "record_json.h"

namespace kx::board {

namespace {

constexpr const char* kFrames = "spi_frames.csv";
constexpr const char* kTrace = "spi.vcd";
constexpr const char* kBatches = "batches.csv";
constexpr const char* kRecord = "record.json";
constexpr const char* kPlot = "last_batch.png";

}  // namespace

std::ofstream BoardOutputs::open(const char* name) const {
    std::filesystem::create_directories(options_.dir);
    const std::filesystem::path path = options_.dir / name;
    std::ofstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot write " + path.string());
    return file;
}

BoardOutputs::BoardOutputs(const OutputOptions& options, SpiFrameBuilder::Sink also)
    : options_(options),
      also_(std::move(also)),
      frames_file_(open(kFrames)),
      vcd_file_(open(kTrace)),
      batches_file_(open(kBatches)),
      frames_(frames_file_),
      builder_([this](const SpiFrame& f) {
          frames_.write(f);
          if (also_) also_(f);
      }),
      vcd_(vcd_file_, options.vcd_window),
      batches_(batches_file_) {}

// The trace first: the frame this edge closes may end it (end_trace), and
// the edge belongs in it.
void BoardOutputs::chip_select(const ChipSelectEdge& edge) {
    vcd_.chip_select(edge);
    builder_.chip_select(edge);
}

void BoardOutputs::byte(const SpiByte& b, const BusTiming& timing) {
    builder_.byte(b);
    vcd_.byte(b, timing);
}

void BoardOutputs::batch(std::span<const BatchSample> samples) {
    for (const BatchSample& s : samples) batches_.write(s);
    last_batch_.assign(samples.begin(), samples.end());
}

OutputReport BoardOutputs::finish(uint64_t end_ns, const RecordImage& record) {
    OutputReport report;
    builder_.finish(end_ns);
    frames_.flush();
    vcd_.finish(end_ns);
    for (std::ofstream* file : {&frames_file_, &vcd_file_, &batches_file_}) {
        file->close();
        if (!*file) report.warnings.push_back("warning: writing an output file in " + options_.dir.string() + " failed");
    }
    report.files = {options_.dir / kFrames, options_.dir / kTrace, options_.dir / kBatches};

    std::ofstream json = open(kRecord);
    write_record_json(json, record.bytes);
    json.close();
    if (!json) report.warnings.push_back("warning: writing " + (options_.dir / kRecord).string() + " failed");
    report.files.push_back(options_.dir / kRecord);

    const PlotOutcome plot = plot_batch(last_batch_, options_.dir / kPlot, options_.plot);
    if (plot.status == PlotStatus::Written)
        report.files.push_back(options_.dir / kPlot);
    else
        report.warnings.push_back(plot.message);

    if (builder_.stray_bytes() != 0)
        report.warnings.push_back("warning: " + std::to_string(builder_.stray_bytes()) +
                                  " SPI bytes clocked with chip select high (in no frame)");
    if (vcd_.out_of_order() != 0)
        report.warnings.push_back("warning: " + std::to_string(vcd_.out_of_order()) +
                                  " bus events out of time order (drawn late in " + std::string(kTrace) + ")");
    return report;
}

}  // namespace kx::board
