// Fast-forward through identical idle polls changes how fast the board runs,
// never what it writes: the firmware image runs with and without it, and
// every output file and the closing summary (apart from its wall-time line)
// must be the same byte for byte, with polls actually replayed and delay
// loops actually skipped in the first.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "Engine/elf_image.h"
#include "Run/session.h"
#include "board.h"
#include "icm20649_model.h"
#include "scenario.h"

namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> files_in(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::string bytes(static_cast<size_t>(fs::file_size(entry.path())), '\0');
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        files[entry.path().filename().string()] = std::move(bytes);
    }
    return files;
}

std::string without_wall_time(const std::string& summary) {
    std::istringstream in(summary);
    std::string line, kept;
    while (std::getline(in, line)) {
        if (line.rfind("wall time", 0) == 0 || line.rfind("outputs in", 0) == 0) continue;
        kept += line + "\n";
    }
    return kept;
}

struct Outcome {
    std::map<std::string, std::string> files;
    std::string summary;
    uint64_t replayed = 0;
    uint64_t loop_skipped = 0;  // delay-loop iterations (the start-up's waits)
    std::vector<uint8_t> sensor_state;  // all the sensor holds at the end, its counts included
};

Outcome run(const std::string& scenario, std::optional<uint64_t> seed, bool fast_forward, const fs::path& dir) {
    kx::board::RunOptions o;
    o.image = KX_FIRMWARE_ELF;
    o.seconds = 1.2;  // two batches
    o.scenario = scenario;
    o.noise_seed = seed;
    o.out = dir;
    o.fast_forward = fast_forward;
    fs::remove_all(dir);
    kx::board::Session session(o);
    std::ostringstream out;
    session.run(out);
    const kx::board::BoardStats& st = session.board().stats();
    std::vector<uint8_t> sensor_state;
    EXPECT_TRUE(session.sensor().save_state(sensor_state));
    return {files_in(dir), without_wall_time(out.str()), st.iterations_replayed, st.loop_iterations_skipped,
            std::move(sensor_state)};
}

struct Case {
    std::string scenario;
    std::optional<uint64_t> seed;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.scenario;
    if (c.seed) *os << ", noise seed " << *c.seed;
}

class FastForward : public testing::TestWithParam<Case> {};

TEST_P(FastForward, WritesTheSameFilesAsExecutingEveryPoll) {
    const Case c = GetParam();
    const fs::path dir = fs::temp_directory_path() / ("kx_fast_forward_" + std::string(c.scenario) + "_" +
                                                      std::to_string(::getpid()));
    const Outcome fast = run(c.scenario, c.seed, true, dir);
    const Outcome slow = run(c.scenario, c.seed, false, dir);  // one directory: the plot script names it
    fs::remove_all(dir);

    EXPECT_GT(fast.replayed, 1000u) << "no idle poll was replayed";
    EXPECT_EQ(slow.replayed, 0u);
    EXPECT_GT(fast.loop_skipped, 100000u) << "the start-up's delay loops ran in full";
    EXPECT_EQ(slow.loop_skipped, 0u);
    EXPECT_EQ(fast.summary, slow.summary);
    // The sensor saw the same bus: its registers, FIFO, clock and every count.
    EXPECT_TRUE(fast.sensor_state == slow.sensor_state) << "the sensor ends in another state";
    ASSERT_FALSE(slow.files.empty());
    ASSERT_EQ(fast.files.size(), slow.files.size());
    for (const auto& [name, bytes] : slow.files) {
        if (name.ends_with(".png") || name.ends_with(".log")) continue;  // gnuplot's, drawn from the .dat
        const auto it = fast.files.find(name);
        ASSERT_NE(it, fast.files.end()) << name;
        EXPECT_TRUE(it->second == bytes) << name << " differs (" << it->second.size() << " against "
                                         << bytes.size() << " bytes)";
    }
}

// The sensor model behind a device of another type that forwards every call
// and logs the bus as the device sees it; whether it passes on the model's
// word on repeated traffic is its choice.
class Forwarding final : public kx::sim::SpiDevice {
public:
    explicit Forwarding(bool tells_repeats) : tells_repeats_(tells_repeats) {}
    void advance_to(uint64_t t_ns) override { chip_.advance_to(t_ns); }
    void chip_select(bool selected, uint64_t t_ns) override {
        chip_.chip_select(selected, t_ns);
        log << (selected ? "select " : "release ") << t_ns << "\n";
    }
    uint8_t exchange(uint8_t mosi, const kx::sim::SpiBusConfig& bus, uint64_t t_ns) override {
        const uint8_t miso = chip_.exchange(mosi, bus, t_ns);
        log << t_ns << " " << int{mosi} << " " << int{miso} << "\n";
        return miso;
    }
    uint64_t next_event_ns() const override { return chip_.next_event_ns(); }
    bool repeats(std::span<const kx::sim::SpiTraffic> traffic) const override {
        return tells_repeats_ && chip_.repeats(traffic);
    }
    std::ostringstream log;

private:
    const bool tells_repeats_;
    kx::sim::Icm20649 chip_;
};

// The device says when its next event is due, and may say that a poll's
// traffic repeats: the poll after a sample, which got another answer than
// the calls before it, then replays too. Either way the device sees the bus
// it sees with every poll run.
TEST(FastForwardDevice, AnySpiDeviceSaysWhenItsNextEventIsDueAndThePollsReplay) {
    const kx::board::ElfImage image = kx::board::ElfImage::load(KX_FIRMWARE_ELF);
    struct Run {
        bool fast, tells_repeats;
        std::string log;
        uint64_t replayed = 0, polls_run = 0;
    } runs[] = {{false, true, {}}, {true, false, {}}, {true, true, {}}};
    for (Run& r : runs) {
        kx::board::BoardOptions o;
        o.fast_forward = r.fast;
        kx::board::Board board(image, o);
        Forwarding device(r.tells_repeats);
        board.attach_sensor(&device);
        board.set_fast_forward_entry(image.find("KX_ICM20649_Get_Data")->address);
        board.run_until_ns(1'200'000'000);  // two batches
        r.log = device.log.str();
        r.replayed = board.stats().iterations_replayed;
        r.polls_run = board.stats().polls_run;
    }
    const Run &slow = runs[0], &fast = runs[1], &told = runs[2];
    EXPECT_EQ(slow.replayed, 0u);
    EXPECT_GT(fast.replayed, 1000u) << "a device other than the sensor model never replays";
    ASSERT_GT(slow.log.size(), 100000u);
    EXPECT_TRUE(fast.log == slow.log) << "the device saw another bus with the polls replayed";
    EXPECT_TRUE(told.log == slow.log) << "the device saw another bus with its word on repeated traffic taken";
    // Of the calls a sample disturbs, the one after the call that read it.
    EXPECT_LT(told.polls_run + told.polls_run / 10, fast.polls_run)
        << told.polls_run << " calls ran with the device's word, " << fast.polls_run << " without";
}

// Every scenario, with sensor noise but the still one, which is also the
// default run.
std::vector<Case> every_scenario() {
    std::vector<Case> cases;
    for (const std::string& name : kx::sim::scenario_names())
        cases.push_back({name, name == "still" ? std::nullopt : std::optional<uint64_t>(7)});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FastForward, testing::ValuesIn(every_scenario()),
                         [](const testing::TestParamInfo<Case>& i) {
                             std::string name = i.param.scenario;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
