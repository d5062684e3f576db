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
#include <stdexcept>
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
    uint64_t tried = 0;         // calls a sample came in, replayed as the sensor, tried, answered
    std::vector<uint8_t> sensor_state;  // all the sensor holds at the end, its counts included
    std::string frames;                 // without outputs: every frame the batch watcher saw
    uint64_t polls = 0;                 // the status reads the batch watcher counted
};

std::string frames_text(const std::vector<kx::board::SpiFrame>& frames) {
    std::string text;
    for (const kx::board::SpiFrame& f : frames) {
        text += std::to_string(f.start_ns) + "," + std::to_string(f.end_ns) + ",";
        for (size_t i = 0; i < f.mosi.size(); ++i) text += std::to_string(f.mosi[i]) + "/" + std::to_string(f.miso[i]) + " ";
        text += "\n";
    }
    return text;
}

// The frames are kept (Session::keep_frames) where `keep` says, by default
// without outputs.
Outcome run(const std::string& scenario, std::optional<uint64_t> seed, bool fast_forward, const fs::path& dir,
            bool outputs, std::optional<bool> keep = std::nullopt) {
    kx::board::RunOptions o;
    o.image = KX_FIRMWARE_ELF;
    o.seconds = 1.2;  // two batches
    o.scenario = scenario;
    o.noise_seed = seed;
    o.out = dir;
    o.fast_forward = fast_forward;
    o.write_outputs = outputs;
    fs::remove_all(dir);
    kx::board::Session session(o);
    session.keep_frames(keep.value_or(!outputs));
    std::ostringstream out;
    session.run(out);
    const kx::board::BoardStats& st = session.board().stats();
    std::vector<uint8_t> sensor_state;
    EXPECT_TRUE(session.sensor().save_state(sensor_state));
    return {outputs ? files_in(dir) : std::map<std::string, std::string>{}, without_wall_time(out.str()),
            st.iterations_replayed, st.loop_iterations_skipped,
            st.polls_tried, std::move(sensor_state), frames_text(session.frames()), session.status_polls()};
}

struct Case {
    std::string scenario;
    std::optional<uint64_t> seed;
    // Without files the batch watcher builds the frames alone (the summary
    // and the sensor are compared).
    bool outputs = true;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.scenario;
    if (c.seed) *os << ", noise seed " << *c.seed;
    if (!c.outputs) *os << ", no outputs";
}

class FastForward : public testing::TestWithParam<Case> {};

TEST_P(FastForward, WritesTheSameFilesAsExecutingEveryPoll) {
    const Case c = GetParam();
    const fs::path dir = fs::temp_directory_path() / ("kx_fast_forward_" + std::string(c.scenario) + "_" +
                                                      std::to_string(::getpid()));
    const Outcome fast = run(c.scenario, c.seed, true, dir, c.outputs);
    const Outcome slow = run(c.scenario, c.seed, false, dir, c.outputs);  // one directory: the plot script names it
    fs::remove_all(dir);

    EXPECT_GT(fast.replayed, 1000u) << "no idle poll was replayed";
    EXPECT_EQ(slow.replayed, 0u);
    EXPECT_GT(fast.loop_skipped, 100000u) << "the start-up's delay loops ran in full";
    EXPECT_EQ(slow.loop_skipped, 0u);
    // About 670 samples, most of them between two ticks.
    EXPECT_GT(fast.tried, 300u) << "no call a sample came in was replayed";
    EXPECT_EQ(slow.tried, 0u);
    EXPECT_EQ(fast.summary, slow.summary);
    // The sensor saw the same bus: its registers, FIFO, clock and every count.
    EXPECT_TRUE(fast.sensor_state == slow.sensor_state) << "the sensor ends in another state";
    EXPECT_EQ(slow.frames.empty(), c.outputs);
    EXPECT_TRUE(fast.frames == slow.frames) << "the batch watcher saw other frames";
    EXPECT_GT(slow.polls, 1000u);
    EXPECT_EQ(fast.polls, slow.polls);
    if (!c.outputs) {
        // As the bench runs it: no files, no frames kept, the replayed
        // polls counted at once.
        const Outcome plain = run(c.scenario, c.seed, true, dir, false, false);
        EXPECT_EQ(plain.polls, slow.polls);
        EXPECT_EQ(plain.summary, slow.summary);
        EXPECT_TRUE(plain.sensor_state == slow.sensor_state);
    }
    ASSERT_EQ(slow.files.empty(), !c.outputs);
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
// and logs the bus as the device sees it. Whether it passes on the model's
// word on repeated traffic and lets its state be saved is its choice; an odd
// one answers the overflow status (INT_STATUS_2) with bit 1 flipped after
// every other sample, so the call a sample comes in differs from the one
// at the sample before.
class Forwarding final : public kx::sim::SpiDevice {
public:
    struct Kind {
        bool tells_repeats = false, saves = false, odd = false;
    };
    explicit Forwarding(Kind kind) : kind_(kind) {}
    void advance_to(uint64_t t_ns) override { chip_.advance_to(t_ns); }
    void chip_select(bool selected, uint64_t t_ns) override {
        chip_.chip_select(selected, t_ns);
        address_ = 0;
        if (logs_) log << (selected ? "select " : "release ") << t_ns << "\n";
    }
    uint8_t exchange(uint8_t mosi, const kx::sim::SpiBusConfig& bus, uint64_t t_ns) override {
        uint8_t miso = chip_.exchange(mosi, bus, t_ns);
        if (kind_.odd && address_ == 0x9B && (chip_.counters().samples_produced & 1)) miso ^= 0x02;
        address_ = address_ == 0 ? mosi : 0xFF;  // the frame's address byte, then no other
        if (logs_) log << t_ns << " " << int{mosi} << " " << int{miso} << "\n";
        return miso;
    }
    uint64_t next_event_ns() const override { return chip_.next_event_ns(); }
    bool repeats(std::span<const kx::sim::SpiTraffic> traffic) const override {
        return kind_.tells_repeats && !kind_.odd && chip_.repeats(traffic);
    }
    void keep_logs(bool keep) override {
        logs_ = keep;
        chip_.keep_logs(keep);
    }
    bool save_state(std::vector<uint8_t>& out) const override {
        if (!kind_.saves || !chip_.save_state(out)) return false;
        out.push_back(address_);
        return true;
    }
    void restore_state(std::span<const uint8_t> state) override {
        if (!kind_.saves || state.empty()) throw std::runtime_error("not this device's state");
        chip_.restore_state(state.first(state.size() - 1));
        address_ = state.back();
    }
    std::ostringstream log;

private:
    const Kind kind_;
    kx::sim::Icm20649 chip_;
    uint8_t address_ = 0;
    bool logs_ = true;
};

// The device says when its next event is due, and may say that a poll's
// traffic repeats: the poll after a sample, which got another answer than
// the calls before it, then replays too. A device whose state can be saved
// is tried on the learned calls where its event comes in the next call: the
// call the sample comes in replays when it answers one's bytes as recorded,
// and runs when it answers otherwise (the odd device's overflow status).
// Whatever the device, it sees the bus it sees with every poll run.
TEST(FastForwardDevice, AnySpiDeviceSaysWhenItsNextEventIsDueAndThePollsReplay) {
    const kx::board::ElfImage image = kx::board::ElfImage::load(KX_FIRMWARE_ELF);
    struct Run {
        bool fast;
        Forwarding::Kind kind;
        std::string log;
        kx::board::BoardStats stats;
    } runs[] = {{false, {true, true, false}, {}, {}}, {true, {false, false, false}, {}, {}},
                {true, {true, false, false}, {}, {}}, {true, {true, true, false}, {}, {}},
                {false, {true, true, true}, {}, {}}, {true, {true, true, true}, {}, {}}};
    for (Run& r : runs) {
        kx::board::BoardOptions o;
        o.fast_forward = r.fast;
        kx::board::Board board(image, o);
        Forwarding device(r.kind);
        board.attach_sensor(&device);
        board.set_fast_forward_entry(image.find("KX_ICM20649_Get_Data")->address);
        board.run_until_ns(1'200'000'000);  // two batches
        r.log = device.log.str();
        r.stats = board.stats();
    }
    const Run &slow = runs[0], &fast = runs[1], &told = runs[2], &tried = runs[3], &odd_slow = runs[4],
              &odd = runs[5];
    EXPECT_EQ(slow.stats.iterations_replayed, 0u);
    EXPECT_GT(fast.stats.iterations_replayed, 1000u) << "a device other than the sensor model never replays";
    ASSERT_GT(slow.log.size(), 100000u);
    EXPECT_TRUE(fast.log == slow.log) << "the device saw another bus with the polls replayed";
    EXPECT_TRUE(told.log == slow.log) << "the device saw another bus with its word on repeated traffic taken";
    EXPECT_TRUE(tried.log == slow.log) << "the device saw another bus with the calls a sample came in replayed";
    // Of the calls a sample disturbs, the one after the call that read it.
    EXPECT_LT(told.stats.polls_run + told.stats.polls_run / 10, fast.stats.polls_run)
        << told.stats.polls_run << " calls ran with the device's word, " << fast.stats.polls_run << " without";
    // A device that cannot save its state is never tried.
    EXPECT_EQ(fast.stats.polls_tried + fast.stats.tries_refused + told.stats.polls_tried + told.stats.tries_refused,
              0u);
    EXPECT_EQ(slow.stats.polls_tried, 0u);
    // About 670 samples in the 1.2 s: the call that reads one replays.
    EXPECT_GT(tried.stats.polls_tried, 300u);
    EXPECT_LT(tried.stats.polls_run + tried.stats.polls_run / 4, told.stats.polls_run)
        << tried.stats.polls_run << " calls ran with the device tried, " << told.stats.polls_run << " without";
    // The odd device: the call learned at one sample is refused at the next,
    // and the other one learned there stands for it instead.
    ASSERT_GT(odd_slow.log.size(), 100000u);
    EXPECT_TRUE(odd.log == odd_slow.log) << "the odd device saw another bus with the calls it was tried on replayed";
    EXPECT_GT(odd.stats.tries_refused, 100u);
    EXPECT_GT(odd.stats.polls_tried, 100u);
}

// Every scenario, with sensor noise but the still one, which is also the
// default run.
std::vector<Case> every_scenario() {
    std::vector<Case> cases;
    for (const std::string& name : kx::sim::scenario_names())
        cases.push_back({name, name == "still" ? std::nullopt : std::optional<uint64_t>(7)});
    cases.push_back({"vibration", 7, false});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FastForward, testing::ValuesIn(every_scenario()),
                         [](const testing::TestParamInfo<Case>& i) {
                             std::string name = i.param.scenario;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return i.param.outputs ? name : name + "_no_outputs";
                         });

}  // namespace
