#include "board_outputs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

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
        report = out.finish(30000, {0x20000000, bytes});
    }

    EXPECT_EQ(slurp(dir / "spi_frames.csv"), "start_ns,end_ns,mosi,miso\n1000,8600,8000,00e1\n20000,24000,7f,00\n");
    const std::vector<test::DecodedFrame> traced = test::decode_spi(test::parse_vcd(slurp(dir / "spi.vcd")), false, false);
    ASSERT_EQ(traced.size(), 1u);
    EXPECT_EQ(traced[0].mosi, (std::vector<uint8_t>{0x80, 0x00}));
    EXPECT_EQ(lines(slurp(dir / "batches.csv")), 1u + 293u);
    EXPECT_EQ(nlohmann::json::parse(slurp(dir / "record.json")).at("WHO_AM_I"), 0xE1);

    std::vector<std::filesystem::path> want = {dir / "spi_frames.csv", dir / "spi.vcd", dir / "batches.csv",
                                               dir / "record.json"};
    const bool gnuplot = std::system("command -v gnuplot >/dev/null 2>&1") == 0;
    if (gnuplot) want.push_back(dir / "last_batch.png");
    EXPECT_EQ(report.files, want);
    for (const auto& file : want) EXPECT_GT(std::filesystem::file_size(file), 0u) << file;
    ASSERT_EQ(report.warnings.size(), gnuplot ? 1u : 2u);
    EXPECT_NE(report.warnings.back().find("1 SPI bytes clocked with chip select high"), std::string::npos)
        << report.warnings.back();
}

}  // namespace
}  // namespace kx::board
