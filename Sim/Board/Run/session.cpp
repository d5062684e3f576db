#include "Run/session.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <ostream>

#include "board_outputs.h"
#include "Core/debug_unit.h"
#include "Gdb/gdb_server.h"
#include "Core/exceptions.h"
#include "Run/firmware_record.h"
#include "Run/jtag_link.h"
#include "icm20649_model.h"
#include "record_batch.h"
#include "scenario.h"
#include "spi_frame_builder.h"

namespace kx::board {
namespace {

struct FaultName {
    const char* name;
};
constexpr FaultName kFaults[] = {
    {"no-hse"},                // the crystal never starts
    {"spi1-clock-off"},        // the RCC ignores the SPI1 clock-enable bit
    {"absent-miso-high"},      // no sensor: MISO stuck high
    {"absent-miso-low"},       // no sensor: MISO stuck low
    {"reset-never-finishes"},  // the sensor's soft reset never completes
    {"ignore-writes"},         // the sensor drops every register write
};

std::string fmt(const char* f, double a) {
    char b[64];
    (void)std::snprintf(b, sizeof b, f, a);
    return b;
}

}  // namespace

std::vector<std::string> fault_names() {
    std::vector<std::string> v;
    for (const FaultName& f : kFaults) v.emplace_back(f.name);
    return v;
}

std::optional<uint64_t> parse_ram_fill(const std::string& text) {
    if (text == "zero") return std::nullopt;
    size_t used = 0;
    uint64_t v = 0;
    try {
        if (!text.empty() && text[0] != '-') v = std::stoull(text, &used, 0);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size()) {
        throw OptionError("--ram-fill wants a seed (decimal or 0x hex) or 'zero', got '" + text + "'");
    }
    return v;
}

std::string sensor_summary(const kx::sim::Icm20649& sensor) {
    const kx::sim::Icm20649Counters& c = sensor.counters();
    std::string line = std::to_string(c.writes_reserved_bits) + " writes to reserved bits, " +
                       std::to_string(c.writes_undefined) + " to undefined registers";
    std::string where;
    for (const kx::sim::MapWrite& m : sensor.map_writes()) {
        char b[80];
        if (m.undefined) {
            (void)std::snprintf(b, sizeof b, "bank %u 0x%02x undefined x%llu", m.bank, m.address,
                                static_cast<unsigned long long>(m.count));
        } else {
            (void)std::snprintf(b, sizeof b, "bank %u 0x%02x bits 0x%02x x%llu", m.bank, m.address,
                                m.reserved_bits, static_cast<unsigned long long>(m.count));
        }
        where += std::string(where.empty() ? "" : ", ") + b;
    }
    if (!where.empty()) line += " (" + where + ")";
    const uint64_t early = c.frames_before_startup, in_reset = c.frames_during_reset;
    if (early || in_reset) {
        line += "; " + std::to_string(early) + " frames before its start-up time (" +
                fmt("%.1f ms", static_cast<double>(sensor.params().register_startup_ns) / 1e6) + ") and " +
                std::to_string(in_reset) + " during a soft reset went unanswered";
    }
    return line;
}

void apply_fault(const std::string& name, BoardOptions& board, kx::sim::Icm20649Faults& sensor) {
    if (name == "no-hse") {
        board.hse_never_ready = true;
    } else if (name == "spi1-clock-off") {
        board.spi1_clock_ignored = true;
    } else if (name == "absent-miso-high") {
        sensor.absent_miso = 0xFF;
    } else if (name == "absent-miso-low") {
        sensor.absent_miso = 0x00;
    } else if (name == "reset-never-finishes") {
        sensor.reset_never_finishes = true;
    } else if (name == "ignore-writes") {
        sensor.ignore_writes = true;
    } else {
        std::string list;
        for (const FaultName& f : kFaults) list += std::string(list.empty() ? "" : ", ") + f.name;
        throw OptionError("unknown fault '" + name + "' (known: " + list + ")");
    }
}

// Everything between the board's events and the files, the batch watcher and
// the sensor's bus-rule log.
class Session::Wiring : public BoardListener {
public:
    Wiring(Session& s, bool outputs)
        : s_(s),
          watcher_(*s.board_, [this](const BatchSummary& b) { on_batch(b); }),
          builder_([this](const SpiFrame& f) { on_frame(f); }) {
        if (outputs) {
            OutputOptions o;
            o.dir = s.options_.out;
            if (s.options_.vcd_window) o.vcd_window = *s.options_.vcd_window;
            // The frames file's frames are the watcher's too: built once.
            out_ = std::make_unique<BoardOutputs>(o, [this](const SpiFrame& f) { on_frame(f); });
        }
    }

    void on_frame(const SpiFrame& f) {
        watcher_.frame(f);
        if (s_.keep_frames_) s_.frames_.push_back(f);
    }

    void on_chip_select(const ChipSelectEdge& e) override {
        if (out_) {
            out_->chip_select(e);
        } else {
            builder_.chip_select(e);
        }
        check_sensor_rules();
    }
    void on_spi_byte(const SpiByte& b, const BusTiming& t) override {
        if (!configured_) {
            configured_ = true;
            if (out_) out_->configure(b.start_ns, t);
        }
        if (out_) {
            out_->byte(b, t);
        } else {
            builder_.byte(b);
        }
        check_sensor_rules();
    }
    void on_pin(const PinEvent& e) override {
        if (s_.jtag_ && e.config_change && e.port == 'B' && (e.pin == 3 || e.pin == 4)) s_.note_jtag_pins(e);
    }
    void on_spi_config(uint64_t t_ns, const BusTiming& t) override {
        configured_ = true;
        if (out_) out_->configure(t_ns, t);
    }

    void on_batch(const BatchSummary& b) {
        // When the sensor produced each sample that came out of its FIFO.
        std::vector<kx::sim::FifoRead> reads = s_.sensor_->take_fifo_reads();
        std::vector<uint64_t> times(293, 0);
        for (size_t i = 0; i < reads.size() && i < times.size(); ++i) times[i] = reads[i].entry.t_ns;
        if (out_) {
            out_->batch(batch_samples(b.record.bytes, b.number, times));
            if (b.number == 1 && !s_.options_.vcd_window) out_->end_trace(b.t_ns);
        }
        s_.batches_.push_back(b);
        s_.batches_.back().burst_miso.clear();
        if (!s_.keep_frames_) s_.batches_.back().record.bytes.clear();
        if (s_.keep_frames_) s_.batches_.back().burst_miso = b.burst_miso;
        if (!s_.options_.quiet && stream_) {
            char line[256];
            (void)std::snprintf(line, sizeof line,
                          "batch %3u  t %9.6f s  samples %u  accel [g] %+.4f %+.4f %+.4f  "
                          "gyro [dps] %+.3f %+.3f %+.3f  temp %.2f C\n",
                          b.number, static_cast<double>(b.t_ns) / 1e9, b.samples, b.accel_g[0],
                          b.accel_g[1], b.accel_g[2], b.gyro_dps[0], b.gyro_dps[1], b.gyro_dps[2],
                          b.temp_c);
            *stream_ << line << std::flush;
        }
    }

    // A bus rule the sensor saw broken is reported with the code that broke it.
    void check_sensor_rules() {
        const uint64_t n = sensor_counters_.bus_violations;
        if (n == seen_violations_) return;
        seen_violations_ = n;
        const auto& v = s_.sensor_->violations();
        s_.board_->report(Category::BusRule,
                          "sensor: " + (v.empty() ? std::string("bus rule broken") : v.back().reason));
    }

    uint64_t status_polls() const { return watcher_.status_polls(); }

    OutputReport finish(uint64_t end_ns, const RecordImage& record) {
        if (!out_) {
            builder_.finish(end_ns);
            return {};
        }
        return out_->finish(end_ns, record);  // its last frame reaches the watcher first
    }

    std::ostream* stream_ = nullptr;

private:
    Session& s_;
    const kx::sim::Icm20649Counters& sensor_counters_ = s_.sensor_->counters();  // read at every bus event
    BatchWatcher watcher_;
    SpiFrameBuilder builder_;
    std::unique_ptr<BoardOutputs> out_;
    bool configured_ = false;
    uint64_t seen_violations_ = 0;
};

Session::Session(RunOptions options) : Session(std::move(options), std::cerr) {}

Session::Session(RunOptions options, std::ostream& log) : options_(std::move(options)) {
    if (!(options_.seconds > 0.0) || options_.seconds > 1e6) {
        throw OptionError("--seconds must be a positive number of virtual seconds");
    }
    if (!(options_.cpi > 0.0) || options_.cpi > 1000.0) {
        throw OptionError("--cpi must be in (0, 1000]");
    }
    if (options_.jtag_wait && !options_.jtag_port) throw OptionError("--jtag-wait needs --jtag PORT");
    if (options_.erased && !options_.jtag_port) {
        throw OptionError("--erased needs --jtag PORT (an erased board runs nothing until it is programmed)");
    }
    if (options_.jtag_port && options_.gdb_port) {
        throw OptionError("--jtag and --gdb: one debugger at a time (OpenOCD serves gdb on the JTAG port)");
    }
    board_options_.cpi = options_.cpi;
    board_options_.fast_forward = options_.fast_forward;
    board_options_.ram_fill_seed = options_.ram_fill_seed;
    board_options_.erased_flash = options_.erased;
    // A debugger's flash loader runs from SRAM.
    board_options_.ram_executable = options_.jtag_port.has_value();
    sensor_faults_ = std::make_unique<kx::sim::Icm20649Faults>();
    for (const std::string& f : options_.faults) apply_fault(f, board_options_, *sensor_faults_);
    try {
        scenario_ = kx::sim::make_scenario(options_.scenario, options_.noise_seed);
    } catch (const kx::sim::ScenarioError& e) {
        throw OptionError(e.what());
    }
    image_ = std::make_unique<ElfImage>(ElfImage::load(options_.image));
    if (options_.jtag_port) {
        try {
            jtag_ = std::make_unique<JtagLink>(options_.jtag_address, *options_.jtag_port);
        } catch (const std::runtime_error& e) {
            throw OptionError(e.what());
        }
    }
    build(nullptr);
    if (options_.gdb_wait && !options_.gdb_port) throw OptionError("--gdb-wait needs --gdb PORT");
    if (options_.gdb_port) {
        gdb::ServerOptions so;
        so.address = options_.gdb_address;
        so.port = *options_.gdb_port;
        so.wait_for_debugger = options_.gdb_wait;
        so.end_ns = static_cast<uint64_t>(std::llround(options_.seconds * 1e9));
        so.faults = options_.faults;
        gdb_ = std::make_unique<gdb::GdbServer>(*board_, sensor_.get(), so, log);
    }
}

void Session::build(std::shared_ptr<const RetainedMemory> retained) {
    BoardOptions bo = board_options_;
    bo.retained = std::move(retained);
    kx::sim::Icm20649Params sp;
    if (options_.sensor_startup_ns) sp.register_startup_ns = *options_.sensor_startup_ns;
    sensor_ = std::make_unique<kx::sim::Icm20649>(sp, scenario_, *sensor_faults_);
    board_ = std::make_unique<Board>(*image_, bo);
    board_->attach_sensor(sensor_.get());
    if (const auto poll = image_->find("KX_ICM20649_Get_Data")) board_->set_fast_forward_entry(poll->address);
    wiring_ = std::make_unique<Wiring>(*this, options_.write_outputs);
    board_->add_listener(wiring_.get());
    if (jtag_) jtag_->attach(board_.get());
}

namespace {

// The debug logic as a debugger left it: DHCSR's enables, DEMCR, the
// breakpoint and watchpoint units. Only a power-on reset clears it.
constexpr uint32_t kDhcsr = 0xE000EDF0u, kDemcr = 0xE000EDFCu, kFpb = 0xE0002000u, kDwt = 0xE0001000u;
std::vector<std::pair<uint32_t, uint32_t>> debug_logic(Board& b) {
    std::vector<uint32_t> at{kDemcr, kFpb + 4};
    for (uint32_t i = 0; i < 8; ++i) at.push_back(kFpb + 8 + 4 * i);
    for (uint32_t i = 0; i < 4; ++i) {
        for (uint32_t r : {0x20u, 0x24u, 0x28u}) at.push_back(kDwt + r + 16 * i);
    }
    at.push_back(kDwt);
    std::vector<std::pair<uint32_t, uint32_t>> regs;
    uint32_t v = 0;
    if (b.debug_read(kDhcsr, &v, 4) == 4) regs.emplace_back(kDhcsr, 0xA05F0000u | (v & 0x9u));  // C_DEBUGEN, C_MASKINTS
    for (uint32_t a : at) {
        if (b.debug_read(a, &v, 4) == 4) regs.emplace_back(a, v);
    }
    if (b.debug_read(kFpb, &v, 4) == 4) regs.emplace_back(kFpb, (v & 1u) | 2u);  // ENABLE, with KEY
    return regs;
}

}  // namespace

void Session::start_over() {
    const auto debug_state = debug_logic(*board_);
    std::shared_ptr<const RetainedMemory> memory = board_->retained_memory();
    std::ostream* stream = wiring_->stream_;
    wiring_.reset();
    board_.reset();
    sensor_.reset();
    batches_.clear();
    frames_.clear();
    build(std::move(memory));
    wiring_->stream_ = stream;
    for (const auto& [a, v] : debug_state) board_->debugger_write(a, 4, v);
    // Vector catch on reset halts the core before its first instruction.
    board_->debug().on_system_reset();
    ++resets_;
}

// PB3 and PB4 are JTDO and NJTRST after reset (AF0). The firmware gives
// them to SPI1: a JTAG probe on a real board loses the chip there, while the
// ST-LINK's SWD link on PA13/PA14 stays. The virtual chain stands in for that
// link and stays up; the board says so, once a run.
void Session::note_jtag_pins(const PinEvent& e) {
    constexpr uint8_t kAlternate = 2;
    if (jtag_pins_noted_ || (e.mode == kAlternate && e.af == 0)) return;
    jtag_pins_noted_ = true;
    char what[200];
    (void)std::snprintf(what, sizeof what,
                        "PB%u (%s) leaves the JTAG port (mode %u, AF%u): a real JTAG probe loses the chip "
                        "here; this board's debug port stays up, as the SWD link on PA13/PA14 does",
                        e.pin, e.pin == 3 ? "JTDO" : "NJTRST", e.mode, e.af);
    board_->report(Category::Fidelity, what);
    if (wiring_ && wiring_->stream_ && !options_.quiet) *wiring_->stream_ << "jtag: " << what << "\n" << std::flush;
}

// Serves the debugger between slices of execution, and only it while the
// core cannot run (halted, held in reset, locked up): virtual time moves
// only while the core runs.
StopInfo Session::run_with_jtag(uint64_t end_ns, std::ostream& out) {
    out << "jtag server listening on " << options_.jtag_address << ":" << jtag_->port() << "\n" << std::flush;
    if (options_.jtag_wait) {
        // Held at reset as a debugger holds it: halted before the first
        // instruction, until one lets it run.
        board_->debug().set_debug_enabled(true);
        board_->debug().halt();
    }
    // Slices of virtual time: short while a debugger is there to answer,
    // longer when nobody is connected (a new connection waits for the end
    // of one).
    constexpr uint64_t kSliceAttachedNs = 1'000'000, kSliceAloneNs = 10'000'000;
    for (;;) {
        const bool can_run = !board_->debug().halted() && !board_->stopped() && !jtag_->reset_held();
        jtag_->serve(can_run ? 0 : 100);
        // A debugger that leaves a halted core lets it run on, as a probe
        // unplugged does.
        if (jtag_->take_disconnect() && board_->debug().halted()) board_->debug().resume();
        if (jtag_->take_reset_release() || board_->reset_requested()) {
            start_over();
            continue;
        }
        if (board_->stopped()) {
            const StopInfo::Reason r = board_->stop_info().reason;
            if (r == StopInfo::Reason::ResetRequest) {
                start_over();
                continue;
            }
            // A core locked up waits for a debugger to reset it; any other
            // stop ends the run as it does without the debug port.
            if (r == StopInfo::Reason::Lockup) continue;
            return board_->stop_info();
        }
        if (!can_run) continue;
        const uint64_t slice = jtag_->connected() ? kSliceAttachedNs : kSliceAloneNs;
        // Paused at the board's own events, so that the pieces add up to
        // exactly the run `make run` makes.
        board_->pause_at_ns(board_->now_ns() + slice);
        const StopInfo& s = board_->run_until_ns(end_ns);
        if (!board_->paused() && s.reason == StopInfo::Reason::TimeLimit) return s;
    }
}

uint16_t Session::gdb_port() const { return gdb_ ? gdb_->port() : 0; }

StopInfo Session::run_with_debugger(DebugConnection& debugger, uint64_t end_ns) {
    // Slices short enough that an interrupt from the debugger is served
    // within a few milliseconds of wall time, long enough that polling the
    // socket costs nothing against the run.
    constexpr uint64_t kSliceNs = 5'000'000;
    DebugUnit& debug = board_->debug();
    while (!debugger.end_requested()) {
        const bool at_end = board_->stopped() || board_->now_ns() >= end_ns;
        if (debug.halted() || at_end) {
            if (debugger.attached() && debugger.wait()) continue;
            if (debugger.end_requested()) break;
            // No debugger any more: a halted core runs on, to the end.
            if (debug.halted()) debug.resume();
            if (at_end) break;
            continue;
        }
        board_->run_until_ns(std::min(end_ns, board_->now_ns() + kSliceNs));
        debugger.poll();
    }
    StopInfo s = board_->stop_info();
    // Ended by the debugger while halted: the firmware was running.
    if (s.reason == StopInfo::Reason::DebugHalt) s.reason = StopInfo::Reason::TimeLimit;
    return s;
}

Session::~Session() = default;

RunSummary Session::run(std::ostream& out) {
    wiring_->stream_ = &out;
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t end_ns = static_cast<uint64_t>(std::llround(options_.seconds * 1e9));
    RunSummary sum;
    if (jtag_) {
        sum.stop = run_with_jtag(end_ns, out);
    } else {
        sum.stop = gdb_ ? run_with_debugger(*gdb_, end_ns) : board_->run_until_ns(end_ns);
    }
    sum.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sum.virtual_ns = board_->now_ns();
    sum.batches = static_cast<uint32_t>(batches_.size());
    sum.samples_produced = sensor_->counters().samples_produced;
    for (const BatchSummary& b : batches_) sum.samples_delivered += b.samples;

    RecordImage record;
    if (auto r = read_record(*board_)) record = std::move(*r);
    OutputReport files;
    if (!record.bytes.empty() || !options_.write_outputs) {
        files = wiring_->finish(sum.virtual_ns, record);
    } else {
        sum.warnings.push_back("the image has no " + std::string(kRecordSymbol) + ": no record written");
        RecordImage empty;
        empty.bytes.assign(record_size(), 0);
        files = wiring_->finish(sum.virtual_ns, empty);
    }
    for (const std::string& w : files.warnings) sum.warnings.push_back(w);

    const double virt_s = static_cast<double>(sum.virtual_ns) / 1e9;
    const double ratio = sum.wall_s > 0 ? virt_s / sum.wall_s : 0.0;
    if (options_.quiet) {
        out << fmt("virtual %.6f s", virt_s) << fmt(", wall %.3f s", sum.wall_s)
            << fmt(", %.1fx real time\n", ratio);
        return sum;
    }
    const StopInfo& s = sum.stop;
    out << "---\n";
    out << fmt("virtual time   %.6f s\n", virt_s);
    out << fmt("wall time      %.3f s", sum.wall_s) << fmt("  (%.1fx real time)\n", ratio);
    const BoardStats& st = board_->stats();
    out << "core           " << st.instructions << " instructions, " << st.blocks << " blocks ("
        << st.slow_blocks << " with events), " << st.mmio_accesses << " peripheral accesses, "
        << st.exceptions_taken << " exceptions, " << st.poll_warps << " poll waits and "
        << st.wfi_sleeps << " sleeps skipped " << st.cycles_warped << " cycles\n";
    out << "batches        " << sum.batches << "\n";
    out << "samples        " << sum.samples_produced << " produced by the sensor, "
        << sum.samples_delivered << " delivered by the firmware (" << 292 << " whole packets per batch)\n";
    out << "sensor         " << sensor_summary(*sensor_) << "\n";
    char pc[16];
    (void)std::snprintf(pc, sizeof pc, "0x%08x", s.pc);
    if (s.reason == StopInfo::Reason::TimeLimit) {
        out << "firmware       running "
            << (wiring_->status_polls() ? "in the main loop (polling the sensor)" : "in its set-up")
            << ", pc " << pc << " in " << (s.symbol.empty() ? "?" : s.symbol);
        if (s.exception) out << " (" << exception_name(s.exception) << " handler)";
        out << "\n";
    } else {
        out << "firmware       stopped in " << (s.symbol.empty() ? "?" : s.symbol) << " at pc " << pc
            << " (" << reason_name(s.reason) << ": " << s.message << ")\n";
    }
    const auto& reports = board_->diagnostics().reports();
    for (const Report& r : reports) {
        if (r.category == Category::Stop) continue;
        out << Diagnostics::format(r) << "\n";
    }
    for (const std::string& w : sum.warnings) {
        out << (w.rfind("warning", 0) == 0 ? "" : "warning: ") << w << "\n";
    }
    if (options_.write_outputs) out << "outputs in     " << options_.out.string() << "/\n";
    return sum;
}

}  // namespace kx::board
