// One run of a firmware image on the virtual board with the sensor model on
// SPI1: what `vboard run` does, also usable from tests. It wires the board,
// the sensor, the batch watcher and the output writers together, prints a
// line per batch and a closing summary.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Run/batch_watch.h"
#include "Run/exit_status.h"
#include "board.h"
#include "vcd_writer.h"

namespace kx::sim {
class Icm20649;
class Scenario;
struct Icm20649Faults;
}

namespace kx::board {

class DebugConnection;
namespace gdb {
class GdbServer;
}

class OptionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The longest run: the board's clock counts 1/256 core cycles in 64 bits,
// which lasts 2^64 / (256 x 128 MHz) = 5.6e8 s at the fastest core clock the
// PLL can make from the 8 MHz crystal; this stays well inside that.
inline constexpr double kMaxRunSeconds = 1e8;
inline constexpr const char* kRunSecondsRule = "from 1e-9 to 1e8 virtual seconds";

struct RunOptions {
    std::string image;
    double seconds = 3.0;
    std::string scenario = "still";
    std::optional<uint64_t> noise_seed;
    std::filesystem::path out = "out";
    std::vector<std::string> faults;
    double cpi = 1.0;
    std::optional<TimeWindow> vcd_window;  // default: from reset to the end of the first batch
    bool write_vcd = true;
    std::optional<TimeWindow> frames_window;  // default: the whole run
    bool write_frames = true;
    bool quiet = false;
    bool write_outputs = true;
    // Replay identical idle polls instead of executing them (the outputs are
    // the same either way).
    bool fast_forward = true;
    // The chip's JTAG debug port on TCP (OpenOCD's remote_bitbang), on
    // jtag_address (loopback unless asked otherwise); port 0 takes any free
    // port. While it is open virtual time runs only while the core runs, and
    // `seconds` counts the core's running time from its last reset.
    std::optional<uint16_t> jtag_port;
    std::string jtag_address = "127.0.0.1";
    // The core stays at reset until a debugger connects and lets it run.
    bool jtag_wait = false;
    // The board starts with erased flash, as a new one; the image lends its
    // symbols, which name the code once it is programmed there.
    bool erased = false;
    // A run that delivers fewer batches ends with ExitStatus::TooFewBatches.
    uint32_t min_batches = 0;
    // Set to a signal number (by a signal handler) to stop the run at the
    // next safe point; the outputs and the summary are then as of that moment.
    const volatile std::sig_atomic_t* stop_signal = nullptr;
    // Serve the GDB remote protocol on this TCP port (0: any free one) of
    // gdb_address; with gdb_wait the core holds at reset until a debugger
    // lets it run. Anyone reaching the port controls the board: keep the
    // address on loopback unless the network is trusted.
    std::optional<uint16_t> gdb_port;
    std::string gdb_address = "127.0.0.1";
    bool gdb_wait = false;
    // Memory for the history that lets gdb take the core back; 0: none.
    size_t history_bytes = size_t{512} << 20;
    // What SRAM and CCM SRAM hold at power-on: the pattern of this seed, or
    // zeros (nullopt).
    std::optional<uint64_t> ram_fill_seed = BoardOptions::kDefaultRamFillSeed;
    // The sensor's register start-up time after power-on; nullopt: the
    // model's (Icm20649Params). 0: powered long before the microcontroller's
    // reset.
    std::optional<uint64_t> sensor_startup_ns;
    // How long the sensor's soft reset keeps it silent; nullopt: the model's.
    std::optional<uint64_t> sensor_soft_reset_ns;
    // The crystal's start-up time and the PLL's lock time; nullopt: the
    // board's (BoardOptions).
    std::optional<uint64_t> hse_startup_ns;
    std::optional<uint64_t> pll_lock_ns;
    // Virtual time follows the wall clock, as a real board's does (never
    // ahead of it; see RealTimePace).
    bool real_time = false;
    // A state file (gdb's `monitor snapshot`) the run continues from, to
    // the same end; empty: the run starts at power-on.
    std::filesystem::path resume;
};

// "SEED" (decimal or 0x hex) or "zero", as `--ram-fill` takes it.
std::optional<uint64_t> parse_ram_fill(const std::string& text);
// The summary's line on the sensor's register map and start-up, from its counters.
std::string sensor_summary(const kx::sim::Icm20649& sensor);

// The fault names `--fault` takes.
std::vector<std::string> fault_names();
// Applies one fault by name; throws OptionError for an unknown one.
void apply_fault(const std::string& name, BoardOptions& board, kx::sim::Icm20649Faults& sensor);

struct RunSummary {
    StopInfo stop;
    uint64_t virtual_ns = 0;
    double wall_s = 0;
    uint32_t batches = 0;
    uint64_t samples_produced = 0;   // by the sensor
    uint64_t samples_delivered = 0;  // whole packets the firmware put in its record
    uint64_t values_saturated = 0;   // sensor values cut to its full scale
    std::vector<std::string> warnings;
    // What needs a look even though the run went to its end: an identity or
    // reset that came out wrong, batches that did not come, board reports.
    std::vector<std::string> attention;
    // Why the board could not do its job (an output not written).
    std::vector<std::string> errors;
    int signal = 0;  // the stop signal that ended the run early, if one did
    ExitStatus status = ExitStatus::Ok;
};

class JtagLink;
class RealTimePace;

class Session {
public:
    // Throws OptionError for options that make no sense and ImageError for
    // an image that cannot be loaded.
    explicit Session(RunOptions options);
    // With RunOptions::gdb_port the server listens from here on (it logs
    // to `log`); throws gdb::ServerError when it cannot.
    Session(RunOptions options, std::ostream& log);
    ~Session();

    RunSummary run(std::ostream& out);

    // A warning when the run is about to write more than a few GB (the
    // estimate of estimate_outputs), with the options that cut it down.
    std::optional<std::string> size_warning() const;

    Board& board() { return *board_; }
    kx::sim::Icm20649& sensor() { return *sensor_; }
    const std::vector<BatchSummary>& batches() const { return batches_; }
    const std::vector<SpiFrame>& frames() const { return frames_; }
    // Keeps every frame in memory (tests); off by default.
    void keep_frames(bool keep) { keep_frames_ = keep; }
    // Reads of the sensor's data-ready status the batch watcher counted.
    uint64_t status_polls() const;
    // The port the gdb server listens on (0 without one).
    uint16_t gdb_port() const;

private:
    class Wiring;
    // Board, sensor and outputs, new; memories from `retained` when given.
    void build(std::shared_ptr<const RetainedMemory> retained);
    // The chip reset with the debug port open: the run starts over with the
    // memories as they stand, RCC_CSR's reset flags gaining `reset_flags`
    // (PINRSTF for the probe's SRST; SYSRESETREQ's SFTRSTF the RCC sets).
    void start_over(uint32_t reset_flags);
    void note_jtag_pins(const PinEvent& e);
    void note_debug_pins(const PinEvent& e);
    void tell_debug_port(const char* what);
    bool jtag_pins_noted_ = false;
    // State files: the whole board, with the options that make this run
    // and where its outputs stand, so that a run resumed from one writes
    // what this one writes from there on.
    std::string run_identity() const;
    std::vector<uint8_t> run_part() const;
    void resume_from(const std::filesystem::path& file);
    // gdb's `monitor snapshot NAME`: true and what was written, or false and why not.
    std::pair<bool, std::string> snapshot(const std::string& name);
    double resumed_at_s_ = -1;

    RunOptions options_;
    std::unique_ptr<ElfImage> image_;
    std::unique_ptr<kx::sim::Icm20649> sensor_;
    std::unique_ptr<Board> board_;
    std::unique_ptr<Wiring> wiring_;
    BoardOptions board_options_;
    std::shared_ptr<const kx::sim::Scenario> scenario_;
    std::unique_ptr<kx::sim::Icm20649Faults> sensor_faults_;
    std::unique_ptr<JtagLink> jtag_;
    uint64_t resets_ = 0;
    std::unique_ptr<gdb::GdbServer> gdb_;
    uint64_t end_ns_ = 0;  // where the run ends, virtual ns (--seconds)
    // The run in slices, serving the debugger (gdb's server or the JTAG
    // port) between them; a reset the debugger asks for starts the board
    // over (start_over). Both stop between slices of the run, when the stop signal came or an
    // output file failed; `signal` takes the signal's number.
    StopInfo run_with_debugger(DebugConnection& debugger, int& signal);
    bool stop_early(int& signal) const;
    // With --real-time, how far the board's virtual time is ahead of the
    // wall clock, negative when behind (zero without it).
    std::chrono::nanoseconds real_time_lead();
    std::unique_ptr<RealTimePace> pace_;
    std::vector<BatchSummary> batches_;
    std::vector<SpiFrame> frames_;
    bool keep_frames_ = false;
};

}  // namespace kx::board
