// kx_bench: what the firmware costs, how much of the sensor's data it keeps,
// and how reliably it runs, measured on the image itself (its ELF and map file,
// and the virtual board). Prints one table and writes the same figures as JSON.
// Figures never fail the run: a missed goal is said next to the figure.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "board.h"
#include "figures.h"
#include "firmware_run.h"
#include "footprint.h"
#include "host_suite.h"
#include "machine_reference.h"
#include "icm20649_model.h"
#include "reliability.h"
#include "timing_corners.h"
#include "report.h"
#include "Core/exceptions.h"
#include "Run/session.h"

namespace fs = std::filesystem;
using kx::bench::Report;
using kx::bench::Verdict;

namespace {

// Settings of one bench run, with defaults that the command line in main can replace. The
// durations are virtual seconds, so the wall time they take depends on the board's speed. An empty
// map is filled in from the image's path, and empty host_tests leaves the suite out.
struct Options {
    std::string elf = KX_DEFAULT_ELF;
    std::string map;
    std::string source_dir = KX_SOURCE_DIR;
    std::string json_out = "out/bench.json";
    std::string log_dir = "out";
    std::string host_tests;       // command that runs the host test suite
    std::string reliability_dir;  // where the host suite leaves its figures
    std::string fuzz_json;        // the fuzzer's figures (default: in reliability_dir)
    double capture_s = 20;
    double speed_s = 3;
    unsigned speed_runs = 5;
    double fault_s = 3;
    double long_run_s = 600;
    std::string long_run_scenario = "vibration";
    uint64_t noise_seed = 1;
};

// Converts to the nanoseconds the board counts in and cuts off any fraction: 0.5 becomes
// 500000000. The argument must not be negative, since the result is unsigned.
uint64_t ns(double seconds) { return static_cast<uint64_t>(seconds * 1e9); }

// The bench takes minutes: say what it is doing.
void step(const std::string& what) { std::cerr << "kx_bench: " << what << "\n"; }

constexpr uint64_t kFlashGoal = 8 * 1024;
constexpr uint64_t kRamOutsideGoal = 128;
// With the default CaptureBound about 11.07 samples are lost per cycle, so the bound is 292 / (293
// + 11.07) = 0.960 and the goal asks for a ratio of about 0.9555.
constexpr double kCaptureGoal = 0.995;  // of the design bound
constexpr double kSpeedGoal = 20;
constexpr double kStackWorstCaseGoal = 0.5;  // of the stack reservation

// Takes the totals from the ELF and the split by module from the map file. The goals are judged on
// the ELF's totals; the map's own sums serve as a cross-check.
void footprint_figures(const Options& o, Report& r) {
    using namespace kx::bench;
    r.section("Footprint of " + fs::path(o.elf).stem().string());
    const Footprint f = measure_footprint(o.elf, o.map, o.source_dir);
    r.add("flash (text + initialised data)", bytes(f.flash_bytes), "<= " + bytes(kFlashGoal),
          at_most(double(f.flash_bytes), double(kFlashGoal)));
    r.add("RAM (data + bss + heap + stack)", bytes(f.ram_bytes));
    std::string reserved;
    for (const auto& [name, size] : f.reservations) {
        if (!reserved.empty()) reserved += ", ";
        reserved += name + " " + std::to_string(size);
    }
    r.add("RAM outside the reservations", bytes(f.ram_outside_reservations_bytes), "<= " + bytes(kRamOutsideGoal),
          at_most(double(f.ram_outside_reservations_bytes), double(kRamOutsideGoal)), reserved);
    nlohmann::json modules = nlohmann::json::object();
    for (Module m : kModules) {
        // at() throws when a module has no entry, which would end the bench, so the footprint must
        // hold an entry for every value in kModules, including modules that cost nothing.
        const ModuleCost& c = f.modules.at(m);
        r.add(std::string("  ") + module_name(m), "flash " + bytes(c.flash) + ", RAM " + bytes(c.ram));
        modules[module_name(m)] = {{"flash_bytes", c.flash}, {"ram_bytes", c.ram}};
    }
    // This row appears only when the two sources disagree, and tells the reader that the module
    // rows do not add up to the totals above.
    if (f.map_flash_bytes != f.flash_bytes || f.map_ram_bytes != f.ram_bytes) {
        r.add("  map file accounts for", "flash " + bytes(f.map_flash_bytes) + ", RAM " + bytes(f.map_ram_bytes),
              {}, Verdict::None, "differs from the ELF");
    }
    auto& j = r.json();
    j["flash_bytes"] = f.flash_bytes;
    j["ram_bytes"] = f.ram_bytes;
    j["ram_outside_reservations_bytes"] = f.ram_outside_reservations_bytes;
    j["footprint"] = {{"reservations", f.reservations}, {"modules", modules}};
}

// Times the host suite through the shell when a command was given. A failing suite is mentioned in
// the note and does not stop the figures that follow.
void host_suite_figures(const Options& o, Report& r) {
    using namespace kx::bench;
    r.section("Host test suite");
    if (o.host_tests.empty()) {
        r.not_run("wall time", "give --host-tests \"ctest --preset host\"");
        // The key is written as null and not left out, so a reader of the JSON can tell a figure
        // that was not taken from one it does not know.
        r.json()["host_tests_s"] = nullptr;
        return;
    }
    step("host test suite: " + o.host_tests);
    const SuiteRun run = run_host_suite(o.host_tests, (fs::path(o.log_dir) / "host_tests.log").string());
    std::string note = run.summary.empty() ? "no ctest summary" : run.summary;
    if (run.exit_status != 0) note += "; exit status " + std::to_string(run.exit_status) + ", see " + run.log_path;
    r.add("wall time", fixed(run.wall_s, 1) + " s", {}, Verdict::None, note);
    r.json()["host_tests_s"] = run.wall_s;
    r.json()["host_tests"] = {{"command", o.host_tests}, {"exit_status", run.exit_status}, {"summary", run.summary}};
}

// Returns the mean instructions of one batch, from its poll to its reset.
double batch_figures(const Options& o, const kx::board::ElfImage& image, Report& r) {
    using namespace kx::bench;
    // fast_forward has to stay off here: the poll mark that starts each batch's cost comes from
    // the poll-entry probe, which is set only without it.
    RunOptions ro;
    ro.scenario = "still";
    step("batches and capture: " + fixed(o.capture_s, 0) + " virtual s, still");
    FirmwareRun run(image, ro);
    const auto& stop = run.run_until_ns(ns(o.capture_s));
    // Must come between the run and detection_latency, which needs the fill time this writes into
    // each batch.
    run.attribute_fill_times();
    // A firmware that stops early is no error here. The figures then cover the batches up to the
    // stop, and the text goes next to the total.
    const std::string stopped = stop.reason == kx::board::StopInfo::Reason::TimeLimit
                                    ? std::string{}
                                    : std::string("the firmware stopped: ") + stop.message;

    const BatchCost cost = batch_cost(run.batches());
    r.section("One batch on the virtual board (mean of " + std::to_string(cost.batches) + " batches, still, " +
              fixed(o.capture_s, 0) + " s)");
    // The clock in MHz is also the number of cycles per microsecond, so dividing instructions by
    // it gives a time at one instruction per cycle: 7200 instructions at 72 MHz are 100 us.
    const double mhz = run.board().core_hz() / 1e6;
    // Shows two times for each stretch: the instructions alone at the core clock, and the virtual
    // time, which also holds the bus waits.
    auto cost_text = [&](const Segment& s) {
        return fixed(s.instructions, 0) + " instructions = " + fixed(s.instructions / mhz, 1) + " us at " +
               fixed(mhz, 0) + " MHz; " + fixed(s.virtual_us, 1) + " us virtual";
    };
    for (const Segment& s : cost.segments) r.add(s.name, cost_text(s));
    r.add(cost.total.name, cost_text(cost.total), {}, Verdict::None, stopped);
    auto& j = r.json();
    j["batch_instructions"] = cost.total.instructions;
    // Derived from the instruction count and not taken from conversion_us, so it is the core's
    // time alone.
    j["batch_conversion_us"] = cost.conversion_instructions / mhz;
    nlohmann::json segs = nlohmann::json::array();
    for (const Segment& s : cost.segments) {
        segs.push_back({{"name", s.name}, {"instructions", s.instructions}, {"virtual_us", s.virtual_us}});
    }
    j["batch"] = {{"batches", cost.batches}, {"core_hz", run.board().core_hz()}, {"segments", segs},
                  {"total_virtual_us", cost.total.virtual_us}};

    const Capture c = capture(run);
    r.section("Sample capture (still, " + fixed(o.capture_s, 0) + " virtual s)");
    r.add("samples produced by the sensor", std::to_string(c.produced));
    r.add("samples delivered (whole packets)", std::to_string(c.delivered), {}, Verdict::None,
          "checked against the bytes sent");
    // Counts only whole cycles between FIFO releases, because the part cycles at both ends of the
    // run would shift the ratio against the bound.
    r.add("over whole batch cycles", std::to_string(c.cycle_delivered) + " of " + std::to_string(c.cycle_produced),
          {}, Verdict::None, std::to_string(c.cycles) + " cycles, " + fixed(c.window_s, 2) + " s");
    r.add("ratio", fixed(c.ratio, 4), {}, Verdict::None, "design bound " + fixed(c.bound, 4));
    // The goal applies to this quotient and not to the ratio itself, so losses that the bound
    // already allows for do not count against the firmware.
    r.add("ratio / bound", fixed(c.vs_bound, 4), ">= " + fixed(kCaptureGoal, 3), at_least(c.vs_bound, kCaptureGoal));
    j["capture_ratio"] = c.ratio;
    j["capture_bound"] = c.bound;
    j["capture_vs_bound"] = c.vs_bound;
    j["capture"] = {{"virtual_s", o.capture_s},         {"samples_produced", c.produced},
                    {"samples_delivered", c.delivered}, {"cycles", c.cycles},
                    {"cycle_samples_produced", c.cycle_produced}, {"cycle_samples_delivered", c.cycle_delivered},
                    {"cycle_window_s", c.window_s}};

    const Latency l = detection_latency(run.batches());
    r.section("Polling: from the sample that fills the FIFO to the burst's first byte");
    r.add("detection latency, mean", fixed(l.mean_us, 1) + " us", {}, Verdict::None,
          std::to_string(l.batches) + " batches");
    r.add("detection latency, worst", fixed(l.max_us, 1) + " us");
    j["detect_latency_us_mean"] = l.mean_us;
    j["detect_latency_us_max"] = l.max_us;
    // speed_figures multiplies this by the batch rate to find how much work the firmware cannot
    // avoid.
    return cost.total.instructions;
}

// The instructions of the SysTick handler, entry to return, over a run.
class TickWork final : public kx::board::BoardListener {
public:
    explicit TickWork(const kx::board::Board& board) : board_(board) {}
    void on_exception_entry(int exc, uint64_t, uint64_t, bool) override {
        // One start value is enough, since SysTick cannot interrupt itself. Instructions of
        // another handler that preempts it are counted as part of the tick.
        if (exc == kx::board::kExcSysTick) entered_at_ = board_.stats().instructions;
    }
    void on_exception_return(int exc, uint64_t) override {
        if (exc != kx::board::kExcSysTick) return;
        instructions += board_.stats().instructions - entered_at_;
        ++ticks;
    }
    uint64_t instructions = 0, ticks = 0;

private:
    // Only a reference, so the board must outlive this listener; in speed_figures the session that
    // owns the board is declared first.
    const kx::board::Board& board_;
    uint64_t entered_at_ = 0;
};

// Measures how many virtual seconds pass per wall second, with and without output files, then
// compares the instructions the core really ran with those that batches and ticks need. The
// reference loop around the runs shows how fast the machine was meanwhile.
void speed_figures(const Options& o, double batch_instructions, Report& r) {
    using namespace kx::bench;
    // The default run of `vboard run`: still scenario, no noise, no faults;
    // once as the board alone, once as a user runs it, writing its files.
    struct Speed {
        double median = 0, low = 0, high = 0;
    };
    // What the board does per virtual second (the same in every run: the
    // board is deterministic), from the last run without files.
    struct Work {
        double counted = 0, run = 0, batches = 0, tick_instructions = 0, ticks = 0;
    } work;
    // Does speed_runs runs in one output mode and returns the spread of their speeds. Each run
    // builds its own session, so every one starts from reset and includes the start-up.
    const auto measure = [&](bool outputs) {
        std::vector<double> ratios;
        for (unsigned i = 0; i < o.speed_runs; ++i) {
            kx::board::RunOptions ro;
            ro.image = o.elf;
            ro.seconds = o.speed_s;
            ro.quiet = true;
            ro.write_outputs = outputs;
            ro.out = fs::path(o.log_dir) / "speed_outputs";
            kx::board::Session session(ro);
            TickWork ticks(session.board());
            // Has to be attached before the run, or the ticks that came first would be missing
            // from the rate.
            session.board().add_listener(&ticks);
            // Takes the text the session prints, which would otherwise mix with the bench's own
            // table.
            std::ostringstream sink;
            const kx::board::RunSummary s = session.run(sink);
            const double virtual_s = static_cast<double>(s.virtual_ns) / 1e9;
            // Above 1 the board is faster than real time: 3 virtual seconds in 0.1 s of wall time
            // give 30x.
            ratios.push_back(virtual_s / s.wall_s);
            // Only the pass without files fills work. Each run overwrites the one before, which
            // loses nothing because the counts repeat exactly.
            if (!outputs) {
                const kx::board::BoardStats& st = session.board().stats();
                work.counted = static_cast<double>(st.instructions) / virtual_s;
                // The total includes instructions the board only accounted for while replaying or
                // skipping. Taking them off leaves what the core executed.
                work.run = static_cast<double>(st.instructions - st.instructions_not_run) / virtual_s;
                work.batches = s.batches / virtual_s;
                work.ticks = static_cast<double>(ticks.ticks) / virtual_s;
                // A run too short for a tick gives 0 here instead of a division by zero.
                work.tick_instructions = ticks.ticks ? static_cast<double>(ticks.instructions) / ticks.ticks : 0;
            }
        }
        // With no runs there is no first, middle or last element to read, so the result stays at
        // zeros.
        if (ratios.empty()) return Speed{};
        std::sort(ratios.begin(), ratios.end());
        // After sorting, the middle element is the median: index 2 of 5 runs. For an even count it
        // is the upper of the two middle ones, index 2 of 4.
        return Speed{ratios[ratios.size() / 2], ratios.front(), ratios.back()};
    };
    step("board speed: 2 x " + std::to_string(o.speed_runs) + " runs of " + fixed(o.speed_s, 0) + " virtual s");
    const double before_ns = reference_loop_ns();
    const Speed board = measure(false);
    const Speed with_files = measure(true);
    // Other load on the machine can only make the loop slower, so the smaller timing is closer to
    // its real speed.
    const double reference_ns = std::min(before_ns, reference_loop_ns());
    r.section("Board speed (default run: still, " + fixed(o.speed_s, 0) + " virtual s; median of " +
              std::to_string(o.speed_runs) + ")");
    const auto row = [&](const std::string& what, const Speed& v) {
        r.add(what, fixed(v.median, 1) + "x", ">= " + fixed(kSpeedGoal, 0) + "x", at_least(v.median, kSpeedGoal),
              "runs " + fixed(v.low, 1) + "x .. " + fixed(v.high, 1) + "x");
    };
    row("virtual s per wall s, the board", board);
    row("virtual s per wall s, writing the output files", with_files);
    r.add("machine: reference loop on a bare Unicorn core", fixed(reference_ns, 2) + " ns/iteration", {},
          Verdict::None, "before and after the runs, the better; higher means a slower machine");
    // The distance to the limit: the firmware's necessary work is its batches
    // and its ticks; everything else the core runs is waiting that the board
    // could not replay or skip.
    const double necessary = work.batches * batch_instructions + work.ticks * work.tick_instructions;
    const auto millions = [](double v) { return fixed(v / 1e6, 2) + " M"; };
    r.add("instructions per virtual s, counted", millions(work.counted));
    r.add("instructions per virtual s, run on the core", millions(work.run), {}, Verdict::None,
          "the rest replayed or skipped: " + fixed(100 * (1 - work.run / work.counted), 1) + " %");
    r.add("  necessary: batches and ticks", millions(necessary), {}, Verdict::None,
          fixed(work.batches, 2) + " batches of " + fixed(batch_instructions, 0) + ", " + fixed(work.ticks, 0) +
              " ticks of " + fixed(work.tick_instructions, 0) + " instructions");
    // The guard covers a run without batches and ticks, where the quotient has no meaning and 0 is
    // shown.
    r.add("  run on the core / necessary", fixed(necessary > 0 ? work.run / necessary : 0, 2) + "x", {},
          Verdict::None, "1x: the board runs only what the firmware must do");
    r.json()["instructions_per_virtual_s"] = work.counted;
    r.json()["instructions_run_per_virtual_s"] = work.run;
    r.json()["instructions_necessary_per_virtual_s"] = necessary;
    r.json()["board_speed_x"] = board.median;
    r.json()["board_speed_with_outputs_x"] = with_files.median;
    r.json()["reference_loop_ns"] = reference_ns;
}

// A missing file and one that does not parse give the same empty result, so callers report both as
// not run and the bench goes on.
std::optional<nlohmann::json> read_json(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    try {
        return nlohmann::json::parse(in);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Counts stay integers in bench.json.
nlohmann::json as_json(double v) {
    // A value that survives the round trip through an integer is written as one: 57.0 becomes 57,
    // while 0.5 stays a double.
    if (v == static_cast<double>(static_cast<int64_t>(v))) return static_cast<int64_t>(v);
    return v;
}

// A number under the first of the keys that is there.
std::optional<double> number(const nlohmann::json& j, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        // A key that holds null or text is passed over and the next one tried, so an empty result
        // means that no key had a usable number.
        if (j.contains(k) && j[k].is_number()) return j[k].get<double>();
    }
    return std::nullopt;
}

// Gathers results from three places: files the host suite left behind, sensor-fault and long runs
// done here on the board, and the fuzzer's file. Results that are not there show as not run in the
// table and as null in the JSON, and the remaining parts still follow.
void reliability_figures(const Options& o, const kx::board::ElfImage& image, Report& r) {
    using namespace kx::bench;
    r.section("Reliability");
    nlohmann::json rel = nlohmann::json::object();
    // When the option is empty, the file names below are looked up in the current directory.
    const fs::path dir = o.reliability_dir;

    // Fault sweep on the host (the host suite runs it).
    if (const auto j = read_json((dir / "fault_sweep.json").string())) {
        // Two spellings of the key are accepted, and the first one that holds a number wins.
        const auto runs = number(*j, {"fault_runs", "runs"});
        const auto injected = number(*j, {"faults_injected"});
        const auto survived = number(*j, {"faults_survived", "survived"});
        const auto swept = number(*j, {"transfer_indices_swept"});
        const auto transfers = number(*j, {"transfers_in_clean_run"});
        r.add("fault sweep (host): runs", runs ? fixed(*runs, 0) : "?", {}, Verdict::None,
              swept && transfers ? fixed(*swept, 0) + " of " + fixed(*transfers, 0) + " transfer indices" : "");
        // A missing number prints as a question mark and leaves the verdict open, because the two
        // counts can be compared only when both are there.
        r.add("  faults injected, survived", (injected ? fixed(*injected, 0) : "?") + ", " +
                                                 (survived ? fixed(*survived, 0) : "?"),
              {}, injected && survived ? (*injected == *survived ? Verdict::Met : Verdict::NotMet) : Verdict::None);
        const auto lost = number(*j, {"batches_lost"});
        const auto duplicated = number(*j, {"batches_duplicated"});
        r.add("  batches lost, duplicated", (lost ? fixed(*lost, 0) : "?") + ", " + (duplicated ? fixed(*duplicated, 0) : "?"),
              "0, 0", lost && duplicated ? (*lost == 0 && *duplicated == 0 ? Verdict::Met : Verdict::NotMet) : Verdict::None);
        if (runs) rel["fault_runs"] = as_json(*runs);
        if (injected) rel["faults_injected"] = as_json(*injected);
        if (survived) rel["faults_survived"] = as_json(*survived);
        // These two keys are written even when the file lacks them, as null, so that an unknown
        // count cannot pass for zero.
        rel["batches_lost"] = lost ? as_json(*lost) : nlohmann::json(nullptr);
        rel["batches_duplicated"] = duplicated ? as_json(*duplicated) : nlohmann::json(nullptr);
    } else {
        r.not_run("fault sweep (host)", "ctest --preset host -R reliability.fault_sweep");
        for (const char* k : {"fault_runs", "faults_injected", "faults_survived", "batches_lost", "batches_duplicated"})
            rel[k] = nullptr;
    }

    // Absent or broken sensor, on the board.
    unsigned survived = 0;
    const auto faults = sensor_faults();
    nlohmann::json scen = nlohmann::json::array();
    for (const SensorFault& f : faults) {
        step("sensor fault " + f.name + ": " + fixed(o.fault_s, 0) + " virtual s");
        const SensorFaultResult res = run_sensor_fault(image, f, ns(o.fault_s));
        // Adds 1 for a survived scenario and 0 otherwise; the sum is later held against the number
        // of scenarios.
        survived += res.survived;
        std::string what = "WHO_AM_I " + std::to_string(res.who_am_i) + ", RESET " + std::to_string(res.reset) +
                           ", resets taken " + std::to_string(res.resets_taken) +
                           ", polling from " + fixed(static_cast<double>(res.first_poll_ns) / 1e6, 0) + " ms";
        std::string note;
        // Joins the problems with semicolons, with no separator before the first. A run without
        // problems leaves the note empty.
        for (const auto& p : res.problems) note += (note.empty() ? "" : "; ") + p;
        r.add("  sensor " + f.name, what, {}, res.survived ? Verdict::Met : Verdict::NotMet, note);
        scen.push_back({{"name", f.name}, {"survived", res.survived}, {"who_am_i", res.who_am_i},
                        {"reset", res.reset}, {"resets_taken", res.resets_taken},
                        {"first_poll_ns", res.first_poll_ns}, {"polls", res.polls},
                        {"problems", res.problems}});
    }
    r.add("sensor faults (board): scenarios, survived", std::to_string(faults.size()) + ", " + std::to_string(survived),
          {}, survived == faults.size() ? Verdict::Met : Verdict::NotMet);
    rel["sensor_fault_scenarios"] = faults.size();
    rel["sensor_fault_survived"] = survived;
    rel["sensor_faults"] = scen;

    // Long run, on the board.
    step("long run: " + fixed(o.long_run_s, 0) + " virtual s, " + o.long_run_scenario);
    // The seed fixes the sensor noise, so the same scenario, seed and duration can be run again to
    // follow up a mismatch.
    const LongRunResult lr = run_long(image, o.long_run_scenario, o.noise_seed, ns(o.long_run_s));
    std::string note;
    // At most three problems go into the table, since a long run could list very many.
    for (size_t i = 0; i < lr.problems.size() && i < 3; ++i) note += (i ? "; " : "") + lr.problems[i];
    r.add("long run (" + o.long_run_scenario + ", " + fixed(lr.virtual_s, 0) + " virtual s): batches checked",
          std::to_string(lr.batches_checked) + " of " + std::to_string(lr.batches), {},
          lr.passed() ? Verdict::Met : Verdict::NotMet, note);
    // Has its own verdict beside that of the whole run, so a run that failed for another reason
    // can still show that its values were right.
    r.add("  mismatches", std::to_string(lr.mismatches) + " of " + std::to_string(lr.values_checked) + " values",
          "0", lr.mismatches == 0 ? Verdict::Met : Verdict::NotMet);
    r.add("  heap peak (painted)", bytes(lr.heap_peak), "<= " + bytes(lr.heap_size), at_most(lr.heap_peak, lr.heap_size));
    r.add("  stack peak (painted)", bytes(lr.stack_peak), "<= " + bytes(lr.stack_size),
          at_most(lr.stack_peak, lr.stack_size));
    rel["long_run_batches"] = lr.batches_checked;
    rel["long_run_mismatches"] = lr.mismatches;
    rel["long_run_values_checked"] = lr.values_checked;
    rel["long_run_virtual_s"] = lr.virtual_s;
    rel["heap_peak_bytes"] = lr.heap_peak;
    rel["stack_peak_bytes"] = lr.stack_peak;

    // Worst-case stack from the call graphs (the host suite runs the analysis).
    if (const auto j = read_json((dir / "stack.json").string()); j && number(*j, {"stack_worst_case_bytes"})) {
        // The condition above has already found this key to be a number, so the optional holds a
        // value here.
        const double worst = *number(*j, {"stack_worst_case_bytes"});
        // When the analysis gives no stack size, the reservation measured in the long run takes
        // its place.
        const double stack = number(*j, {"stack_bytes"}).value_or(lr.stack_size);
        // A missing flag counts as not bounded, and then the goal is not met whatever the number
        // says, because the figure is no upper limit. When bounded, 400 B of a 1024 B stack are
        // 39.1 % and lie under the limit of 512 B.
        const bool bounded = j->value("bounded", false);
        r.add("worst-case stack (call graph)", fixed(worst, 0) + " B of " + fixed(stack, 0) + " B (" +
                                                    fixed(100 * worst / stack, 1) + " %)",
              "<= " + fixed(100 * kStackWorstCaseGoal, 0) + " %",
              bounded ? at_most(worst, kStackWorstCaseGoal * stack) : Verdict::NotMet, bounded ? "" : "not bounded");
        rel["stack_worst_case_bytes"] = as_json(worst);
    } else {
        r.not_run("worst-case stack (call graph)", "ctest --preset host -R stack_worst_case");
        rel["stack_worst_case_bytes"] = nullptr;
    }

    // Fuzzing (its own clang build): the last `make fuzz` run of each target.
    const std::string fuzz = o.fuzz_json.empty() ? (dir / "fuzz.json").string() : o.fuzz_json;
    const auto j = read_json(fuzz);
    // An empty list of targets is treated like a missing file: the figures count as not run, and
    // no empty success is reported.
    if (j && j->contains("targets") && (*j)["targets"].is_object() && !(*j)["targets"].empty()) {
        nlohmann::json per = nlohmann::json::object();
        for (const auto& [name, t] : (*j)["targets"].items()) {
            const auto execs = number(t, {"fuzz_execs"});
            const auto crashes = number(t, {"fuzz_crashes"});
            const auto edges = number(t, {"fuzz_coverage_edges"});
            const auto corpus = number(t, {"fuzz_corpus_inputs"});
            const auto seconds = number(t, {"fuzz_seconds"});
            auto shown = [](const std::optional<double>& v) { return v ? fixed(*v, 0) : std::string("?"); };
            // Only the crashes decide the verdict; the other numbers tell how much was tried.
            // Without a crash count there is no verdict.
            r.add("fuzzing " + name + ": executions, crashes, edges, corpus",
                  shown(execs) + ", " + shown(crashes) + ", " + shown(edges) + ", " + shown(corpus) + " (" +
                      shown(seconds) + " s)",
                  "0 crashes", crashes ? (*crashes == 0 ? Verdict::Met : Verdict::NotMet) : Verdict::None);
            per[name] = {{"execs", execs ? as_json(*execs) : nullptr},
                         {"crashes", crashes ? as_json(*crashes) : nullptr},
                         {"coverage_edges", edges ? as_json(*edges) : nullptr},
                         {"corpus_inputs", corpus ? as_json(*corpus) : nullptr},
                         {"seconds", seconds ? as_json(*seconds) : nullptr}};
        }
        // The totals are read from the top level of the file and not summed from the targets, so
        // they can be null while the targets have figures.
        const auto execs = number(*j, {"fuzz_execs"});
        const auto crashes = number(*j, {"fuzz_crashes"});
        rel["fuzz_execs"] = execs ? as_json(*execs) : nullptr;
        rel["fuzz_crashes"] = crashes ? as_json(*crashes) : nullptr;
        rel["fuzz_targets"] = per;
    } else {
        r.not_run("fuzzing: executions, crashes, edges, corpus", "make fuzz");
        rel["fuzz_execs"] = nullptr;
        rel["fuzz_crashes"] = nullptr;
        rel["fuzz_targets"] = nullptr;
    }
    r.json()["reliability"] = rel;
}

// What the board's saved states cost (reverse execution keeps many): the
// firmware 1 virtual s in, with the sensor in motion, captured and restored
// over and over, and once through a file.
void state_figures(const kx::board::ElfImage& image, const Options& o, Report& r) {
    using namespace kx::bench;
    using Clock = std::chrono::steady_clock;
    step("board states: capture and restore");
    RunOptions ro;
    ro.scenario = "rotate-x";
    ro.noise_seed = 7;
    // Replaying idle polls gets to the starting point sooner. It is allowed here because no batch
    // cost is taken from this run.
    ro.fast_forward = true;
    FirmwareRun run(image, ro);
    run.run_until_ns(1'000'000'000);
    constexpr int kTimes = 200;
    std::vector<kx::board::BoardState> states;
    const auto c0 = Clock::now();
    // All states are kept, so the restores below go through 200 separate ones. The time the vector
    // takes to grow is part of the capture figure.
    for (int i = 0; i < kTimes; ++i) states.push_back(run.board().capture_state());
    const auto c1 = Clock::now();
    for (int i = 0; i < kTimes; ++i) run.board().restore_state(states[static_cast<size_t>(i)]);
    const auto c2 = Clock::now();
    const fs::path file = fs::path(o.log_dir) / "bench.state";
    kx::board::write_state_file(file, states.front(), image);
    const auto c3 = Clock::now();
    // Read only for its timing; the result is not compared with the state that was written.
    const kx::board::BoardState back = kx::board::read_state_file(file, image);
    const auto c4 = Clock::now();
    // Gives the mean in microseconds: 200 captures in 10 ms come to 50 us each. The file steps
    // happen once, so they pass n = 1.
    const auto us = [](Clock::duration d, int n) { return std::chrono::duration<double, std::micro>(d).count() / n; };
    const double capture_us = us(c1 - c0, kTimes), restore_us = us(c2 - c1, kTimes);
    r.section("Board states (the firmware 1 virtual s in; " + std::to_string(kTimes) + " captures and restores)");
    r.add("capture", fixed(capture_us, 1) + " us");
    r.add("restore", fixed(restore_us, 1) + " us");
    // The flash is held through a pointer and counted apart from the rest, so this size is what
    // each further state adds while the flash is unchanged.
    r.add("bytes per state, beside the shared flash", std::to_string(states.front().rest.size()), {}, Verdict::None,
          "flash " + std::to_string(states.front().flash->size()) + " bytes, one copy while unchanged");
    r.add("state file: write, read", fixed(us(c3 - c2, 1), 0) + " us, " + fixed(us(c4 - c3, 1), 0) + " us", {},
          Verdict::None, std::to_string(fs::file_size(file)) + " bytes");
    // Comes after the row above, which still asks the file for its size.
    fs::remove(file);
    (void)back;
    r.json()["state_capture_us"] = capture_us;
    r.json()["state_restore_us"] = restore_us;
    r.json()["state_bytes"] = states.front().rest.size();
}

// Runs the start-up once per timing corner and compares what happened with the outcome expected
// for that corner. Each corner gets its own row and JSON entry, and the last row counts those that
// went as expected.
void timing_corner_figures(const kx::board::ElfImage& image, Report& r) {
    using namespace kx::bench;
    r.section("Timing corners of the start-up (each " + fixed(static_cast<double>(kCornerRunNs) / 1e9, 1) +
              " virtual s; * an assumed figure)");
    nlohmann::json corners = nlohmann::json::array();
    unsigned passed = 0;
    for (const TimingCorner& c : timing_corners()) {
        step(std::string("timing corner ") + c.parameter + " " + std::to_string(c.value_ms) + " ms");
        const CornerResult res = run_timing_corner(image, c, kCornerRunNs);
        // Counts a corner as passed by its result's flag, so the verdict is about agreement with
        // the expected outcome shown in the goal column.
        passed += res.passed;
        std::string what = "WHO_AM_I " + std::to_string(res.who_am_i) + ", RESET " + std::to_string(res.reset) + ", " +
                           "resets taken " + std::to_string(res.resets_taken) + ", batches " +
                           std::to_string(res.batches) + (res.stopped_in.empty() ? "" : ", stopped in " + res.stopped_in);
        std::string note;
        for (const auto& p : res.problems) note += (note.empty() ? "" : "; ") + p;
        // Formatted with %g to drop trailing zeros: 0.5 prints as 0.5, where std::to_string would
        // give 0.500000. The buffer is ample for the six significant digits of %g.
        char value[32];
        (void)std::snprintf(value, sizeof value, "%g", c.value_ms);
        r.add(std::string("  ") + c.parameter + " " + value + " ms" +
                  (c.assumed ? " *" : ""),
              what, outcome_name(c.expected), res.passed ? Verdict::Met : Verdict::NotMet, note);
        corners.push_back({{"parameter", c.parameter}, {"value_ms", c.value_ms}, {"assumed", c.assumed},
                           {"expected", outcome_name(c.expected)}, {"passed", res.passed},
                           {"who_am_i", res.who_am_i}, {"reset", res.reset}, {"resets_taken", res.resets_taken},
                           {"batches", res.batches}, {"first_poll_ns", res.first_poll_ns},
                           {"stopped_in", res.stopped_in}, {"problems", res.problems}});
    }
    r.add("timing corners: run, as expected", std::to_string(timing_corners().size()) + ", " + std::to_string(passed), {},
          passed == timing_corners().size() ? Verdict::Met : Verdict::NotMet);
    r.json()["timing_corners"] = corners;
}

}  // namespace

// Reads the options, runs the groups of figures one after another into a single report, and prints
// and writes it at the end. The exit status is 1 only when a group throws; missed goals leave it
// at 0.
int main(int argc, char** argv) {
    Options o;
    CLI::App app{"Benchmarks of the firmware image: footprint, batch cost, capture, board speed, reliability"};
    app.add_option("--elf", o.elf, "firmware image")->check(CLI::ExistingFile);
    app.add_option("--map", o.map, "its linker map file (default: next to the image)");
    app.add_option("--source-dir", o.source_dir, "source tree, to tell the modules apart");
    app.add_option("--json", o.json_out, "where to write the figures");
    app.add_option("--log-dir", o.log_dir, "where the logs of the runs go");
    app.add_option("--host-tests", o.host_tests, "shell command that runs the host test suite (timed)");
    app.add_option("--reliability-dir", o.reliability_dir, "where the host suite leaves its reliability figures");
    app.add_option("--fuzz-json", o.fuzz_json, "the fuzzer's figures (default: fuzz.json there)");
    app.add_option("--capture-seconds", o.capture_s, "virtual seconds of the batch and capture run")->check(CLI::PositiveNumber);
    app.add_option("--speed-seconds", o.speed_s, "virtual seconds of each speed run")->check(CLI::PositiveNumber);
    app.add_option("--speed-runs", o.speed_runs, "speed runs (the median is taken)")->check(CLI::PositiveNumber);
    app.add_option("--fault-seconds", o.fault_s, "virtual seconds of each sensor-fault run")->check(CLI::PositiveNumber);
    app.add_option("--long-run-seconds", o.long_run_s, "virtual seconds of the long run")->check(CLI::PositiveNumber);
    app.add_option("--long-run-scenario", o.long_run_scenario, "scenario of the long run");
    app.add_option("--noise-seed", o.noise_seed, "sensor noise seed of the long run");
    // On a bad option, and also for --help, this macro returns from main, so nothing below it
    // runs.
    CLI11_PARSE(app, argc, argv);
    // Swaps only the extension: build/app.elf leads to build/app.map. It has to follow the
    // parsing, which may change the image's path.
    if (o.map.empty()) o.map = fs::path(o.elf).replace_extension(".map").string();

    Report report;
    try {
        // The first step, because the suite's log, the speed runs' files and the state file all go
        // into this directory.
        fs::create_directories(o.log_dir);
        footprint_figures(o, report);
        host_suite_figures(o, report);
        const auto image = kx::board::ElfImage::load(o.elf);
        // Runs before speed_figures, which needs the instructions per batch it returns.
        const double batch_instructions = batch_figures(o, image, report);
        speed_figures(o, batch_instructions, report);
        state_figures(image, o, report);
        reliability_figures(o, image, report);
        timing_corner_figures(image, report);
    } catch (const std::exception& e) {
        // The report is printed only after all groups are done, so an exception in one of them
        // gives up the figures already taken, and no JSON is written.
        std::cerr << "kx_bench: " << e.what() << "\n";
        return 1;
    }
    report.print(std::cout);
    // A bare file name has an empty parent path, and then there is no directory to create.
    if (const fs::path dir = fs::path(o.json_out).parent_path(); !dir.empty()) fs::create_directories(dir);
    // The stream is a temporary that closes at the end of this statement, so the file has been
    // flushed and closed before the message below names it.
    std::ofstream(o.json_out) << report.json().dump(2) << '\n';
    std::cout << "\nfigures written to " << o.json_out << "\n";
    return 0;
}
