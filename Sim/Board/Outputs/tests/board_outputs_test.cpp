#include "board_outputs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "Korvex_ICM20649.h"
#include "record_batch.h"
#include "test_files.h"
#include "vcd_test_decoder.h"

namespace kx::board {
namespace {

using test::slurp;

size_t lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(BoardOutputs, OneRunWritesEveryFileInTheDirectory) {
    const std::filesystem::path dir = test::fresh_dir("kx_board_outputs");
    OutputOptions options;
    options.dir = dir;
    BusTiming bus;
    bus.bit_rate_hz = 2'250'000;

    Korvex_ICM20649 rec{};
    rec.WHO_AM_I = 0xE1;
    std::vector<uint8_t> bytes(sizeof rec);
    std::memcpy(bytes.data(), &rec, sizeof rec);
    std::vector<uint64_t> t(293);
    for (size_t i = 0; i < t.size(); ++i) t[i] = 2'000'000 * i;

    OutputReport report;
    {
        BoardOutputs out(options);
        out.configure(0, bus);
        out.chip_select({1000, true});
        out.byte({1200, 0x80, 0x00}, bus);
        out.byte({4756, 0x00, 0xe1}, bus);
        out.chip_select({8600, false});
        out.end_trace(9000);  // the trace holds the first frame only
        out.byte({10000, 0xaa, 0x55}, bus);  // chip select high
        out.chip_select({20000, true});
        out.byte({20200, 0x7f, 0x00}, bus);
        out.chip_select({24000, false});
        out.batch(batch_samples(bytes, 1, t));
        report = out.finish(30000, RecordImage{0x20000000, bytes});
    }

    EXPECT_EQ(slurp(dir / "spi_frames.csv"), "start_ns,end_ns,mosi,miso\n1000,8600,8000,00e1\n20000,24000,7f,00\n");
    const std::vector<test::DecodedFrame> traced = test::decode_spi(test::parse_vcd(slurp(dir / "spi.vcd")), false, false);
    ASSERT_EQ(traced.size(), 1u);
    EXPECT_EQ(traced[0].mosi, (std::vector<uint8_t>{0x80, 0x00}));
    EXPECT_EQ(lines(slurp(dir / "batches.csv")), 1u + 293u);
    EXPECT_EQ(nlohmann::json::parse(slurp(dir / "record.json")).at("WHO_AM_I"), 0xE1);

    std::vector<std::filesystem::path> want = {dir / "spi_frames.csv", dir / "spi.vcd", dir / "batches.csv",
                                               dir / "record.json", dir / "last_batch.dat", dir / "last_batch.gp"};
    const bool gnuplot = std::system("command -v gnuplot >/dev/null 2>&1") == 0;
    if (gnuplot) {
        want.push_back(dir / "last_batch.log");
        want.push_back(dir / "last_batch.png");
    }
    EXPECT_EQ(report.files, want);
    EXPECT_TRUE(report.errors.empty());
    // Nothing but the files written: no temporary left behind.
    size_t in_dir = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        ++in_dir;
        EXPECT_NE(entry.path().extension(), ".partial") << entry.path();
    }
    EXPECT_EQ(in_dir, want.size());
    for (const auto& file : want) {
        if (file.extension() != ".log") {  // gnuplot may have nothing to say
            EXPECT_GT(std::filesystem::file_size(file), 0u) << file;
        }
    }
    ASSERT_EQ(report.warnings.size(), gnuplot ? 1u : 2u);
    EXPECT_NE(report.warnings.back().find("1 SPI bytes clocked with chip select high"), std::string::npos)
        << report.warnings.back();
}

// One small run into `dir`: a frame, a batch of `batches` (none: no batch),
// the record when `with_record`.
// `before_end`, if given, sees the outputs after the last batch.
OutputReport small_run(const OutputOptions& options, int batches, bool with_record,
                       const std::function<void(BoardOutputs&)>& before_end = {}) {
    BusTiming bus;
    bus.bit_rate_hz = 2'250'000;
    Korvex_ICM20649 rec{};
    std::vector<uint8_t> bytes(sizeof rec);
    std::memcpy(bytes.data(), &rec, sizeof rec);
    std::vector<uint64_t> t(293);
    BoardOutputs out(options);
    out.configure(0, bus);
    out.chip_select({1000, true});
    out.byte({1200, 0x80, 0x00}, bus);
    out.chip_select({8600, false});
    for (int b = 1; b <= batches; ++b) {
        for (size_t i = 0; i < t.size(); ++i) t[i] = 600'000'000ull * static_cast<uint64_t>(b) + 1'777'777 * i;
        out.batch(batch_samples(bytes, static_cast<uint32_t>(b), t));
    }
    if (before_end) before_end(out);
    return out.finish(2'000'000'000, with_record ? std::optional<RecordImage>(RecordImage{0x20000000, bytes})
                                                 : std::nullopt);
}

// The pictures of a batch after which no other can end before the run does
// are drawn while the run goes on, and are the pictures drawn at the end;
// when a batch still comes, they are drawn again and show it.
TEST(BoardOutputs, PicturesDrawnAheadAreTheRunsOwn) {
    if (std::system("command -v gnuplot >/dev/null 2>&1") != 0) GTEST_SKIP() << "gnuplot not installed";
    const auto pictures = [](const std::filesystem::path& dir) {
        return std::make_pair(slurp(dir / "last_batch.png"), slurp(dir / "all_batches.png"));
    };
    OutputOptions at_end;
    at_end.dir = test::fresh_dir("kx_board_outputs_at_end");
    ASSERT_TRUE(small_run(at_end, 3, true).errors.empty());
    const auto want = pictures(at_end.dir);
    ASSERT_FALSE(want.first.empty());
    ASSERT_FALSE(want.second.empty());

    // The third batch's samples end at 1.8 s + 292 * 1.78 ms = 2.32 s: a
    // fourth, as long, could not end by 2.4 s (after the second, at 1.72 s,
    // a third could). Its pictures are there before the run ends.
    OutputOptions ahead = at_end;
    ahead.dir = test::fresh_dir("kx_board_outputs_ahead");
    ahead.run_end_ns = 2'400'000'000;
    uint32_t drawn_again = 0;
    const OutputReport report = small_run(ahead, 3, true, [&](BoardOutputs& out) {
        // Each picture is drawn by a gnuplot of its own: either may be last.
        for (int i = 0; i < 500 && !(std::filesystem::exists(ahead.dir / "last_batch.png") &&
                                     std::filesystem::exists(ahead.dir / "all_batches.png"));
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(std::filesystem::exists(ahead.dir / "last_batch.png"));
        EXPECT_TRUE(std::filesystem::exists(ahead.dir / "all_batches.png"));
        drawn_again = out.pictures_drawn_again();
    });
    EXPECT_TRUE(report.errors.empty());
    EXPECT_EQ(drawn_again, 0u);
    EXPECT_EQ(pictures(ahead.dir), want);
    EXPECT_EQ(report.files.size(), small_run(at_end, 3, true).files.size());

    // An end too near for any batch: each seems the last, and the pictures
    // drawn ahead for the first ones are drawn again for the third.
    OutputOptions wrong = at_end;
    wrong.dir = test::fresh_dir("kx_board_outputs_wrong");
    wrong.run_end_ns = 1;
    const OutputReport again = small_run(wrong, 3, true, [&](BoardOutputs& out) {
        drawn_again = out.pictures_drawn_again();
    });
    EXPECT_TRUE(again.errors.empty());
    EXPECT_EQ(drawn_again, 1u);  // the batch plot of the first; the run plot comes with the third
    EXPECT_EQ(pictures(wrong.dir), want);
    EXPECT_EQ(slurp(wrong.dir / "last_batch.dat"), slurp(at_end.dir / "last_batch.dat"));
}

// A run owns its file names: what it does not write this time, an earlier
// run's file of that name included (and the temporary files of a run killed
// hard), is gone afterwards.
TEST(BoardOutputs, ARunRemovesTheFilesOfAnEarlierRunItDoesNotWrite) {
    const std::filesystem::path dir = test::fresh_dir("kx_board_outputs_owned");
    OutputOptions options;
    options.dir = dir;
    const OutputReport first = small_run(options, 3, true);
    ASSERT_TRUE(first.errors.empty());
    EXPECT_TRUE(std::filesystem::exists(dir / "spi.vcd"));
    EXPECT_TRUE(std::filesystem::exists(dir / "all_batches.dat"));  // three batches: the run's plot too
    std::ofstream(dir / "notes.txt") << "mine\n";
    for (const char* stale : {"spi.vcd.partial", "record.json.partial", "last_batch.png.partial", "spi_frames.csv.partial"})
        std::ofstream(dir / stale) << "a killed run's\n";

    options.write_vcd = false;
    const OutputReport second = small_run(options, 0, false);  // no record, no batch, no trace
    ASSERT_TRUE(second.errors.empty());
    EXPECT_EQ(second.files, std::vector<std::filesystem::path>{dir / "spi_frames.csv"});
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"notes.txt", "spi_frames.csv"}));  // a file not of its names stays
}

// A file that cannot be written fails the run, named with the reason, and
// leaves nothing under its name (no empty file, no half of one).
TEST(BoardOutputs, AWriteFailureNamesTheFileAndLeavesNoFile) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const std::filesystem::path dir = test::fresh_dir("kx_board_outputs_full");
    std::ofstream(dir / "batches.csv") << "an earlier run's\n";
    // Writes through this name land on a device that is always full.
    std::filesystem::create_symlink("/dev/full", dir / "batches.csv.partial");
    OutputOptions options;
    options.dir = dir;
    const OutputReport report = small_run(options, 1, true);
    ASSERT_EQ(report.errors.size(), 1u);
    EXPECT_EQ(report.errors[0], "cannot write " + (dir / "batches.csv").string() + ": No space left on device");
    EXPECT_FALSE(std::filesystem::exists(dir / "batches.csv"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "batches.csv.partial")));
    EXPECT_TRUE(std::filesystem::exists(dir / "spi_frames.csv"));  // the files that could be written are
}

TEST(BoardOutputs, NoTraceOfAWindowTheRunNeverReached) {
    const std::filesystem::path dir = test::fresh_dir("kx_board_outputs_late_window");
    OutputOptions options;
    options.dir = dir;
    options.vcd_window = {5'000'000'000, 6'000'000'000};
    const OutputReport report = small_run(options, 0, true);  // ends at 2 s
    EXPECT_FALSE(std::filesystem::exists(dir / "spi.vcd"));
    ASSERT_FALSE(report.warnings.empty());
    EXPECT_NE(report.warnings[0].find("before the trace window opens"), std::string::npos) << report.warnings[0];
}

TEST(BoardOutputs, FramesWindowKeepsTheFramesThatStartInIt) {
    const std::filesystem::path dir = test::fresh_dir("kx_board_outputs_frames_window");
    OutputOptions options;
    options.dir = dir;
    options.frames_window = {2000, 30000};
    std::vector<uint64_t> seen;
    {
        BoardOutputs out(options, [&](const SpiFrame& f) { seen.push_back(f.start_ns); });
        BusTiming bus;
        bus.bit_rate_hz = 2'250'000;
        out.configure(0, bus);
        for (uint64_t start : {1000u, 20000u, 40000u}) {
            out.chip_select({start, true});
            out.byte({start + 200, 0x80, 0x00}, bus);
            out.chip_select({start + 5000, false});
        }
        ASSERT_TRUE(out.finish(50000, std::nullopt).errors.empty());
    }
    EXPECT_EQ(slurp(dir / "spi_frames.csv"), "start_ns,end_ns,mosi,miso\n20000,25000,80,00\n");
    EXPECT_EQ(seen, (std::vector<uint64_t>{1000, 20000, 40000}));  // the batch watcher still sees every one
}

TEST(BoardOutputs, SizeEstimateGrowsWithTheRunAndShrinksWithTheOptions) {
    OutputOptions options;
    options.vcd_window = {0, 2'000'000'000};
    const double default_run = estimate_outputs(options, 3'000'000'000).total();
    EXPECT_GT(default_run, 30e6);
    EXPECT_LT(default_run, 300e6);
    const OutputEstimate long_run = estimate_outputs(options, 1'000'000ull * 1'000'000'000);
    EXPECT_GT(long_run.total(), 1e12);  // a million virtual seconds: terabytes of frames
    options.write_frames = false;
    options.write_vcd = false;
    const OutputEstimate lean = estimate_outputs(options, 1'000'000ull * 1'000'000'000);
    ASSERT_EQ(lean.files.size(), 1u);
    EXPECT_STREQ(lean.files[0].name, "batches.csv");
}

}  // namespace
}  // namespace kx::board
