#include "batch_plot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_files.h"

namespace kx::board {
namespace {

using test::fresh_dir;
using test::slurp;

// A batch as the firmware delivers it: 292 whole samples at 562.5 Hz, then the
// partial one.
std::vector<BatchSample> batch() {
    std::vector<BatchSample> samples;
    // The bound is inclusive: 293 samples, numbered 0 to 292.
    for (uint32_t i = 0; i <= 292; ++i) {
        BatchSample s;
        s.batch = 3;
        s.sample = i;
        // One period is 1,777,777.8 ns, cut to whole nanoseconds, so sample 1 lies at
        // 1,041,777,777 ns.
        s.t_ns = 1'040'000'000 + static_cast<uint64_t>(i * 1e9 / 562.5);
        const float w = static_cast<float>(std::sin(i * 0.05));
        s.ax = 0.01f * w;
        s.ay = -0.02f * w;
        s.az = 1.0f + 0.001f * w;
        s.gx = 5.0f * w;
        s.gy = -3.0f * w;
        s.gz = 0.5f;
        s.temp = 25.0f;
        // False for sample 292 alone. Its gyro Y, Z and temperature still hold numbers, so a
        // writer that ignored the flags would show them.
        s.gy_valid = s.gz_valid = s.temp_valid = i < 292;
        samples.push_back(s);
    }
    return samples;
}

TEST(BatchPlot, DrawsAPngOfTheBatch) {
    if (std::system("command -v gnuplot >/dev/null 2>&1") != 0) GTEST_SKIP() << "gnuplot not installed";
    const std::filesystem::path png = fresh_dir("kx_plot_drawn") / "last_batch.png";
    const PlotOutcome outcome = plot_batch(batch(), png);
    ASSERT_EQ(outcome.status, PlotStatus::Written) << outcome.message;
    const std::string picture = slurp(png);
    // Asks for more than the eight signature bytes, so a file that ends right after its signature
    // fails.
    ASSERT_GT(picture.size(), 8u);
    EXPECT_EQ(picture.substr(0, 8), "\x89PNG\r\n\x1a\n");

    // The data file holds every sample; the partial one marks its unwritten
    // gyro Y and Z as missing rather than plotting them as values.
    std::ifstream data(std::filesystem::path(png).replace_extension(".dat"));
    std::vector<std::string> rows;
    for (std::string line; std::getline(data, line);)
        if (!line.empty() && line[0] != '#') rows.push_back(line);
    // Stops the test on a wrong count, since front() and back() below need a row to exist.
    ASSERT_EQ(rows.size(), 293u);
    EXPECT_EQ(rows.front().substr(0, 2), "0 ");
    EXPECT_EQ(rows.back().substr(rows.back().size() - 4), " ? ?");
}

TEST(BatchPlot, MissingGnuplotIsAWarningNotAFailure) {
    const std::filesystem::path png = fresh_dir("kx_plot_missing") / "last_batch.png";
    PlotOptions options;
    options.gnuplot = "kx-no-such-gnuplot";
    Gnuplot ahead(png, options, true);
    for (Gnuplot* started : {static_cast<Gnuplot*>(nullptr), &ahead}) {
        const PlotOutcome outcome = plot_batch(batch(), png, options, started);
        EXPECT_EQ(outcome.status, PlotStatus::GnuplotMissing);
        EXPECT_NE(outcome.message.find("kx-no-such-gnuplot not found"), std::string::npos) << outcome.message;
        EXPECT_FALSE(std::filesystem::exists(png));
    }
}

// A gnuplot started ahead warms up on a picture of its own: none of that
// may reach the plot (its size, its range, its output).
TEST(BatchPlot, AGnuplotStartedAheadDrawsTheSamePicture) {
    if (std::system("command -v gnuplot >/dev/null 2>&1") != 0) GTEST_SKIP() << "gnuplot not installed";
    const std::filesystem::path cold = fresh_dir("kx_plot_cold") / "last_batch.png";
    const std::filesystem::path warm = fresh_dir("kx_plot_ahead") / "last_batch.png";
    ASSERT_EQ(plot_batch(batch(), cold).status, PlotStatus::Written);
    Gnuplot ahead(warm, {}, true);
    const PlotOutcome outcome = plot_batch(batch(), warm, {}, &ahead);
    ASSERT_EQ(outcome.status, PlotStatus::Written) << outcome.message;
    EXPECT_EQ(slurp(warm), slurp(cold));
    EXPECT_EQ(slurp(std::filesystem::path(warm).replace_extension(".log")), "");
}

TEST(BatchPlot, AGnuplotNeverAskedToDrawLeavesNothing) {
    if (std::system("command -v gnuplot >/dev/null 2>&1") != 0) GTEST_SKIP() << "gnuplot not installed";
    const std::filesystem::path dir = fresh_dir("kx_plot_unused");
    { Gnuplot ahead(dir / "last_batch.png", {}, true); }
    EXPECT_TRUE(std::filesystem::is_empty(dir));
}

// A gnuplot that ends with an error, or never reads its script, draws
// nothing: a warning, and no picture under the final name.
TEST(BatchPlot, AFailingGnuplotIsAWarningAndNoPicture) {
    for (const bool ahead : {false, true}) {
        const std::filesystem::path png = fresh_dir("kx_plot_failing") / "last_batch.png";
        PlotOptions options;
        options.gnuplot = "false";
        Gnuplot started(png, options, true);
        const PlotOutcome outcome = plot_batch(batch(), png, options, ahead ? &started : nullptr);
        EXPECT_EQ(outcome.status, PlotStatus::GnuplotFailed) << "ahead " << ahead;
        EXPECT_NE(outcome.message.find("failed to draw"), std::string::npos) << outcome.message;
        EXPECT_FALSE(std::filesystem::exists(png)) << "ahead " << ahead;
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(png) += ".partial")) << "ahead " << ahead;
    }
}

TEST(BatchPlot, NothingToPlotWithoutABatch) {
    const std::filesystem::path png = fresh_dir("kx_plot_empty") / "last_batch.png";
    EXPECT_EQ(plot_batch({}, png).status, PlotStatus::NoSamples);
    EXPECT_FALSE(std::filesystem::exists(png));
}

}  // namespace
}  // namespace kx::board
