// Motion scenarios: built-in motions, seeded noise, replayed recordings.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "wire.h"

namespace kx::sim::test {
namespace {

// The tolerance leaves room for rounding in the trigonometry, since a quarter turn does not give
// an exact zero. The last argument names the case when a check fails.
void expect_near(const Vec3& a, const Vec3& b, const char* what) {
    EXPECT_NEAR(a.x, b.x, 1e-12) << what;
    EXPECT_NEAR(a.y, b.y, 1e-12) << what;
    EXPECT_NEAR(a.z, b.z, 1e-12) << what;
}

TEST(Scenario, BuiltInMotions) {
    // Sine and cosine of 45 degrees, the share of gravity on each axis after half a second at 90
    // degrees per second.
    const double h = std::sqrt(0.5);
    // Expected values at one moment. For the vibration at 50 Hz a period is 20 ms: 5 ms is a
    // quarter of it and gives 1 + 0.5 g, 15 ms is three quarters and gives 1 - 0.5 g.
    struct Case {
        const char* name;
        double t_s;
        Vec3 accel, gyro;
    } cases[] = {
        {"still", 3.0, {0, 0, 1}, {0, 0, 0}},
        {"rotate-x", 1.0, {0, 1, 0}, {90, 0, 0}},     // a quarter turn: gravity now on +Y
        {"rotate-x", 0.5, {0, h, h}, {90, 0, 0}},
        {"rotate-y", 1.0, {-1, 0, 0}, {0, 90, 0}},
        {"rotate-z", 1.0, {0, 0, 1}, {0, 0, 90}},     // about gravity: the accelerometer sees no change
        {"tilt", 7.0, {0, 0.5, std::sqrt(3.0) / 2}, {0, 0, 0}},
        {"vibration", 0.005, {0, 0, 1.5}, {0, 0, 0}},  // peak of 0.5 g at 50 Hz
        {"vibration", 0.015, {0, 0, 0.5}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        const auto s = make_scenario(c.name);
        const Motion m = s->truth(c.t_s);
        expect_near(m.accel_g, c.accel, c.name);
        expect_near(m.gyro_dps, c.gyro, c.name);
        EXPECT_EQ(m.temp_c, 21.0) << c.name;
        // truth takes seconds and sample takes nanoseconds, so 0.005 s becomes 5'000'000. Without
        // a seed the two must be equal to the last bit.
        EXPECT_EQ(s->sample(static_cast<uint64_t>(c.t_s * 1e9)), m) << "no seed, no noise: " << c.name;
    }
}

TEST(Scenario, OptionsChangeTheParameters) {
    // One set of options serves the four scenarios below, and each check looks at the value its
    // own motion depends on.
    ScenarioOptions o;
    o.rate_dps = 45.0;
    o.tilt_deg = 90.0;
    o.vibration_hz = 10.0;
    o.vibration_g = 2.0;
    o.temp_c = 40.0;
    expect_near(make_scenario("rotate-z", std::nullopt, o)->truth(1.0).gyro_dps, {0, 0, 45}, "rate");
    // At 90 degrees gravity lies fully on +Y, and it does so from time zero: the tilt is a fixed
    // position, not a movement.
    expect_near(make_scenario("tilt", std::nullopt, o)->truth(0.0).accel_g, {0, 1, 0}, "tilt");
    // At 10 Hz a quarter period is 25 ms, where the peak of 2 g adds to gravity: 1 + 2 = 3 g.
    expect_near(make_scenario("vibration", std::nullopt, o)->truth(0.025).accel_g, {0, 0, 3}, "vibration");
    EXPECT_EQ(make_scenario("still", std::nullopt, o)->truth(0.0).temp_c, 40.0);
}

// Noise has to follow from the seed and the time alone. A generator that moved on with each query
// would fail here, because b is asked in reverse order and a is asked a second time.
TEST(Scenario, NoiseIsSeededAndIndependentOfQueryOrder) {
    const auto a = make_scenario("still", 42);
    const auto b = make_scenario("still", 42);
    const auto other = make_scenario("still", 43);
    const uint64_t times[] = {0, 1'777'778, 3'555'556, 1'000'000'000};
    std::vector<Motion> forward;
    for (uint64_t t : times) forward.push_back(a->sample(t));
    for (int i = 3; i >= 0; --i) {
        EXPECT_EQ(b->sample(times[i]), forward[static_cast<size_t>(i)]) << i;
        EXPECT_EQ(a->sample(times[i]), forward[static_cast<size_t>(i)]) << "asked again " << i;
        EXPECT_NE(other->sample(times[i]), forward[static_cast<size_t>(i)]) << i;
    }
    // Different times must give different noise, which rules out a constant offset per seed.
    EXPECT_NE(forward[0], forward[1]);
}

TEST(Scenario, NoiseHasTheConfiguredSpread) {
    ScenarioOptions o;
    // The order is accelerometer, gyroscope, temperature, matching d and sigma below.
    o.noise = {0.01, 0.5, 0.1};
    const auto s = make_scenario("still", 1, o);
    constexpr int n = 20000;
    double sum[3] = {}, sq[3] = {};
    for (int i = 0; i < n; ++i) {
        const Motion m = s->sample(static_cast<uint64_t>(i) * 1'777'778);
        // For a chip at rest these three channels are zero once the 21.0 degrees are taken off, so
        // what is left is pure noise.
        const double d[3] = {m.accel_g.x, m.gyro_dps.y, m.temp_c - 21.0};
        for (int k = 0; k < 3; ++k) {
            sum[k] += d[k];
            sq[k] += d[k] * d[k];
        }
    }
    const double sigma[3] = {0.01, 0.5, 0.1};
    for (int k = 0; k < 3; ++k) {
        const double mean = sum[k] / n;
        // The spread comes from the running sums: the mean of the squares less the square of the
        // mean.
        const double sd = std::sqrt(sq[k] / n - mean * mean);
        // Four standard errors of the mean: for the accelerometer 4 * 0.01 / sqrt(20000), about
        // 0.00028. The fixed seed makes the outcome the same in each run.
        EXPECT_NEAR(mean, 0.0, 4 * sigma[k] / std::sqrt(n)) << k;
        EXPECT_NEAR(sd, sigma[k], 0.03 * sigma[k]) << k;
    }
}

TEST(Scenario, UnknownNameIsAClearError) {
    try {
        make_scenario("spin");
        FAIL() << "no error";
    } catch (const ScenarioError& e) {
        const std::string msg = e.what();
        // The message must quote the name that was asked for and also offer the known ones, of
        // which rotate-x stands as a sample.
        EXPECT_NE(msg.find("'spin'"), std::string::npos) << msg;
        EXPECT_NE(msg.find("rotate-x"), std::string::npos) << msg;
    }
}

// ---- replayed recordings ----------------------------------------------------

const std::string kHeader = std::string(kMotionCsvHeader) + "\n";

// The text also holds a blank line between rows, spaces after the commas and one CRLF line end,
// which the parser has to accept.
TEST(Replay, InterpolatesBetweenRowsAndHoldsAtTheEnds) {
    std::istringstream in(kHeader +
                          "1.0, 0, 0, 1, 10, 0, 0, 20\n"
                          "\n"
                          "2.0, 1, 0, 0, 30, 0, 0, 30\r\n");
    const auto s = make_replay_scenario(parse_motion_csv(in, "m.csv"), "m.csv");
    struct Case {
        double t, ax, az, gx, temp;
    } cases[] = {{0.0, 0, 1, 10, 20}, {1.0, 0, 1, 10, 20}, {1.25, 0.25, 0.75, 15, 22.5}, {2.0, 1, 0, 30, 30}, {9.0, 1, 0, 30, 30}};
    for (const auto& c : cases) {
        // At 1.25 s the time is a quarter of the way between the rows, so gyro X is 10 + 0.25 * 20
        // = 15 and the temperature 22.5. Times 0.0 and 9.0 lie outside the recording and get the
        // first and the last row.
        const Motion m = s->truth(c.t);
        EXPECT_DOUBLE_EQ(m.accel_g.x, c.ax) << c.t;
        EXPECT_DOUBLE_EQ(m.accel_g.z, c.az) << c.t;
        EXPECT_DOUBLE_EQ(m.gyro_dps.x, c.gx) << c.t;
        EXPECT_DOUBLE_EQ(m.temp_c, c.temp) << c.t;
    }
}

// Values and times at the ends of the double range play back as the finite
// motion between them (the scenario fuzz target's check).
TEST(Replay, RowsFarApartInterpolateWithoutOverflow) {
    // The difference between the two times, 2e308, is larger than a double can hold, so a plain
    // "end minus start" would become infinite. The same goes for the X values.
    std::istringstream in(kHeader +
                          "-1e308,1e308,0,1,0,0,0,25\n"
                          "1e308,-1e308,0,1,0,0,0,25\n");
    const auto s = make_replay_scenario(parse_motion_csv(in, "m.csv"), "m.csv");
    struct Case {
        double t, ax;
    } cases[] = {{0.0, 0.0}, {-5e307, 5e307}, {5e307, -5e307}, {1e308, -1e308}};
    // The rows make X the negative of the time, so -5e307 s, a quarter of the way, gives 5e307.
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(s->truth(c.t).accel_g.x, c.ax) << c.t;
}

// As a spreadsheet saves "CSV UTF-8" on Windows: a byte-order mark before the
// header and CRLF line ends.
TEST(Replay, SpreadsheetCsvWithByteOrderMarkAndCrlfReads) {
    // The mark must be skipped or the header would not match, and the carriage return dropped or
    // the last field would not be a number.
    std::istringstream in("\xEF\xBB\xBF" + std::string(kMotionCsvHeader) + "\r\n0,0.5,0,1,0,0,0,20\r\n2,0.5,0,1,0,0,0,30\r\n");
    const std::vector<MotionRow> rows = parse_motion_csv(in, "m.csv");
    // Stops the test on a wrong count, since the lines below index both rows.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_DOUBLE_EQ(rows[0].motion.accel_g.x, 0.5);
    EXPECT_DOUBLE_EQ(rows[1].t_s, 2.0);
    EXPECT_DOUBLE_EQ(rows[1].motion.temp_c, 30.0);
}

TEST(Replay, MalformedInputNamesTheFileAndLine) {
    const std::string row = "0,0,0,1,0,0,0,21\n";
    std::string rows;  // lines 2 to 6
    for (int i = 0; i < 5; ++i) rows += std::to_string(i) + ",0,0,1,0,0,0,21\n";
    // The text is a std::string because the UTF-16 case contains zero bytes. It is built with an
    // explicit length of 8; as a plain C string it would end at the first zero.
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"", "motion.csv: empty file"},
        {"\n  \n", "motion.csv: empty file"},
        {row, "motion.csv:1: missing header: expected '" + std::string(kMotionCsvHeader) + "'"},
        {kHeader, "motion.csv: no motion rows after the header"},
        {kHeader + rows + "9,0,0\n", "motion.csv:7: expected 8 comma-separated numbers, got 3"},
        {kHeader + "0,0,0,1,0,0,0,21,5\n", "motion.csv:2: expected 8 comma-separated numbers, got 9"},
        {kHeader + "0,0,abc,1,0,0,0,21\n", "motion.csv:2: field 3 (ay_g) is not a number: 'abc'"},
        {kHeader + "0,0,0,1,0,0,,21\n", "motion.csv:2: field 7 (gz_dps) is not a number: ''"},
        {kHeader + "0,0,0,1,0,0,0,21x\n", "motion.csv:2: field 8 (temp_c) is not a number: '21x'"},
        {kHeader + "0,0,0,1,nan,0,0,21\n", "motion.csv:2: field 5 (gx_dps) is not a finite number: 'nan'"},
        {kHeader + "1,0,0,1,0,0,0,21\n0.5,0,0,1,0,0,0,21\n", "motion.csv:3: time 0.5 s is not after the previous row's time"},
        {kHeader + "1,0,0,1,0,0,0,21\n1,0,0,1,0,0,0,21\n", "motion.csv:3: time 1 s is not after the previous row's time"},
        {std::string("\xFF\xFEt\0_\0s\0", 8) + "\n", "motion.csv:1: the file is UTF-16 text: save it as CSV (UTF-8 or plain ASCII)"},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.text);
        try {
            parse_motion_csv(in, "motion.csv");
            // Records the failure and goes on with the next case, where FAIL would leave the test.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const ScenarioError& e) {
            // The whole message is compared, so a change of wording in the parser needs the same
            // change in the table.
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

class ReplayFile : public ::testing::Test {
protected:
    // One file per test and process: ctest runs the tests of this fixture at
    // the same time, and one's TearDown must not remove another's file.
    std::filesystem::path path_ =
        std::filesystem::path(::testing::TempDir()) /
        ("kx_model_motion_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
         std::to_string(::getpid()) + ".csv");
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before a scenario opens the file.
    void write(const std::string& text) { std::ofstream(path_) << text; }
    // Runs after a failed assertion too. Removing a file that was not written is no error.
    void TearDown() override { std::filesystem::remove(path_); }
};

TEST_F(ReplayFile, FactoryReadsTheFileAndReportsItsErrors) {
    write(kHeader + "0,0,0,1,0,0,0,21\n1,0,0,1,0,0\n");
    try {
        make_scenario(path_.string());
        FAIL() << "no error";
    } catch (const ScenarioError& e) {
        EXPECT_EQ(std::string(e.what()), path_.string() + ":3: expected 8 comma-separated numbers, got 6");
    }
    // A file that does not exist is reported with the same exception type as a malformed one.
    EXPECT_THROW(make_scenario((path_.parent_path() / "missing.csv").string()), ScenarioError);
}

TEST_F(ReplayFile, OutOfRangeMotionSaturatesInTheChip) {
    // A single row is held for the whole run, so the sampled motion does not depend on the time.
    write(kHeader + "0,50,-50,1,5000,-5000,0,21\n");
    Icm20649 chip({}, std::shared_ptr<const Scenario>(make_scenario(path_.string())));
    Wire w(chip);
    w.start_sampling();
    w.wait(50 * kMs);
    const auto& s = chip.sample_log().back();
    // Indexes 0 to 2 are the accelerometer axes and 3 to 5 the gyroscope axes. Values out of range
    // stop at the limits of int16_t and do not wrap around.
    EXPECT_EQ(s.counts[0], 32767);
    EXPECT_EQ(s.counts[1], -32768);
    EXPECT_EQ(s.counts[3], 32767);
    EXPECT_EQ(s.counts[4], -32768);
    // The log keeps the motion before it was cut, next to the counts the chip produced.
    EXPECT_EQ(s.truth.accel_g.x, 50.0);
    // Four channels cut in every sample; Z, gyro Z and temperature in range.
    ASSERT_GT(chip.counters().samples_produced, 0u);
    // Accelerometer X and Y and gyroscope X and Y are cut once per sample, so the total is four
    // times the number of samples.
    EXPECT_EQ(chip.counters().values_saturated, 4 * chip.counters().samples_produced);
}

TEST(Scenario, ChipNoiseIsTheSameForTheSameSeed) {
    std::vector<std::array<int16_t, 7>> runs[2];
    // Both passes build a new chip and scenario and take the same steps, so their samples fall at
    // the same times and can be compared one by one.
    for (auto& run : runs) {
        Icm20649 chip({}, std::shared_ptr<const Scenario>(make_scenario("vibration", 99)));
        Wire w(chip);
        w.start_sampling();
        w.wait(300 * kMs);
        for (const auto& s : chip.sample_log()) run.push_back(s.counts);
    }
    // Makes sure that the comparison below is not between two empty or very short lists.
    ASSERT_GT(runs[0].size(), 100u);
    EXPECT_EQ(runs[0], runs[1]);
    // Neighbouring samples must differ, otherwise a chip stuck on one value would pass the
    // comparison as well.
    EXPECT_NE(runs[0][0], runs[0][1]);
}

}  // namespace
}  // namespace kx::sim::test
