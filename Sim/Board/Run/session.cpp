#include "Run/session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <regex>
#include <iostream>
#include <map>
#include <ostream>
#include <thread>

#include "board_outputs.h"
#include "Core/debug_unit.h"
#include "Gdb/gdb_server.h"
#include "Core/exceptions.h"
#include "Run/firmware_record.h"
#include "Run/jtag_link.h"
#include "Run/real_time.h"
#include "Stm32f303/flash_if.h"
#include "icm20649_model.h"
#include "record_batch.h"
#include "scenario.h"
#include "spi_frame_builder.h"

namespace kx::board {
namespace {

// The faults --fault can inject: each name once, with what it does.
struct Fault {
    const char* name;
    void (*apply)(BoardOptions& board, kx::sim::Icm20649Faults& sensor);
};
constexpr Fault kFaults[] = {
    // the crystal never starts
    {"no-hse", [](BoardOptions& b, kx::sim::Icm20649Faults&) { b.hse_never_ready = true; }},
    // the RCC ignores the SPI1 clock-enable bit
    {"spi1-clock-off", [](BoardOptions& b, kx::sim::Icm20649Faults&) { b.spi1_clock_ignored = true; }},
    // no sensor: MISO stuck high
    {"absent-miso-high", [](BoardOptions&, kx::sim::Icm20649Faults& s) { s.absent_miso = 0xFF; }},
    // no sensor: MISO stuck low
    {"absent-miso-low", [](BoardOptions&, kx::sim::Icm20649Faults& s) { s.absent_miso = 0x00; }},
    // the sensor's soft reset never completes
    {"reset-never-finishes", [](BoardOptions&, kx::sim::Icm20649Faults& s) { s.reset_never_finishes = true; }},
    // the sensor drops every register write
    {"ignore-writes", [](BoardOptions&, kx::sim::Icm20649Faults& s) { s.ignore_writes = true; }},
};

std::string fmt(const char* f, double a) {
    char b[64];
    (void)std::snprintf(b, sizeof b, f, a);
    return b;
}

// A run slice: between two the session looks at the stop signal and at the
// output files, so Ctrl-C or a full disk ends a run within this much virtual
// time (a few milliseconds of wall time at the board's usual speed). The
// board resumes exactly where a slice ended: the run is the same in slices.
constexpr uint64_t kSliceNs = 50'000'000;

// When batches are due. The default run's first batch closes at 0.61 s
// (start-up, then 293 samples at 562.5 Hz fill the FIFO), the next ones every
// 0.54 s; a run that waits a good deal longer is not getting its data.
constexpr uint64_t kFirstBatchDueNs = 1'000'000'000;
constexpr uint64_t kBatchGapDueNs = 1'000'000'000;

// Without a batch the default trace ends here: a stuck firmware polling the
// sensor for a long run would otherwise trace all of it.
constexpr uint64_t kDefaultTraceEndNs = 2'000'000'000;

constexpr uint32_t kWhoAmI = 0xE1;  // the ICM-20649's identity
constexpr uint32_t kResetFailed = 1;  // ICM20649_Reset_Status FAILED

bool firmware_stopped(const StopInfo& s) {
    switch (s.reason) {
        case StopInfo::Reason::EndlessLoop:
        case StopInfo::Reason::Lockup:
        case StopInfo::Reason::ChipRule:
        case StopInfo::Reason::ResetRequest:
            return true;
        case StopInfo::Reason::TimeLimit:
            // A run that ends in a fault handler has stopped, even when the handler does more than spin.
            return is_fault_exception(s.exception);
        default:
            return false;
    }
}

std::string window_text(const TimeWindow& w) {
    return fmt("%g", static_cast<double>(w.from_ns) / 1e9) + ":" + fmt("%g", static_cast<double>(w.to_ns) / 1e9);
}

std::string gb(double bytes) { return fmt("%.1f GB", bytes / 1e9); }

}  // namespace

std::vector<std::string> fault_names() {
    std::vector<std::string> v;
    for (const Fault& f : kFaults) v.emplace_back(f.name);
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
    std::string line = kx::sim::soft_resets_text(c) + "; " + std::to_string(c.writes_reserved_bits) +
                       " writes to reserved bits, " + std::to_string(c.writes_undefined) + " to undefined registers";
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
    for (const Fault& f : kFaults) {
        if (name == f.name) {
            f.apply(board, sensor);
            return;
        }
    }
    std::string list;
    for (const Fault& f : kFaults) list += std::string(list.empty() ? "" : ", ") + f.name;
    throw OptionError("unknown fault '" + name + "' (known: " + list + ")");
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
            // The frames file's frames are the watcher's too: built once.
            OutputOptions o = output_options(s.options_);
            o.run_end_ns = s.end_ns_;
            out_ = std::make_unique<BoardOutputs>(std::move(o), [this](const SpiFrame& f) { on_frame(f); });
        }
    }

    static OutputOptions output_options(const RunOptions& r) {
        OutputOptions o;
        o.dir = r.out;
        o.write_vcd = r.write_vcd;
        o.vcd_window = r.vcd_window ? *r.vcd_window : TimeWindow{0, kDefaultTraceEndNs};
        o.write_frames = r.write_frames;
        if (r.frames_window) o.frames_window = *r.frames_window;
        o.plot.context = r.scenario;
        if (r.noise_seed) o.plot.context += ", noise seed " + std::to_string(*r.noise_seed);
        std::string faults;
        for (const std::string& f : r.faults) faults += (faults.empty() ? "" : ", ") + f;
        o.plot.context += faults.empty() ? ", no faults" : ", faults " + faults;
        return o;
    }

    bool outputs_failed() const { return out_ && out_->failed(); }
    std::string output_error() const { return out_ ? out_->first_error() : std::string(); }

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
    // A replay's counted calls come as frames straight to the frames file
    // and the watcher once no trace takes their edges: the same frames the
    // builder would make, each chip-select-low period with its bytes.
    void on_repeated_traffic(const RepeatedTraffic& r) override {
        if (!configured_ || !(out_ ? out_->takes_whole_frames() : !builder_.open()) || !whole_frames_of(r.events)) {
            BoardListener::on_repeated_traffic(r);
            return;
        }
        // The watcher takes a call that only polls at once, its times
        // unneeded, and the frames file the rows alone; frames kept one by
        // one for a caller, or ones the watcher must see by themselves, go
        // out one by one as the builder would hand them on.
        frame_refs_.clear();
        for (const RepeatedFrame& fr : repeated_frames_) frame_refs_.push_back(&fr.frame);
        const bool tails = !out_ || std::ranges::all_of(repeated_frames_, &RepeatedFrame::has_tail);
        const bool at_once = !s_.keep_frames_ && tails && watcher_.repeated(frame_refs_, r.count);
        if (!at_once || (out_ && out_->writes_frames())) {
            for (uint64_t i = 0; i < r.count; ++i) {
                for (RepeatedFrame& fr : repeated_frames_) {
                    fr.frame.start_ns = r.ns(i, r.events[fr.select]);
                    fr.frame.end_ns = r.ns(i, r.events[fr.release]);
                    if (at_once) {
                        out_->frame_row(fr.frame, fr.tail);
                    } else if (out_) {
                        out_->whole_frame(fr.frame);
                    } else {
                        on_frame(fr.frame);
                    }
                }
            }
        }
        check_sensor_rules();
    }

    // Only the debug port's pins matter here, and only with the port open.
    bool hears_pins() const override { return s_.jtag_ != nullptr; }
    void on_pin(const PinEvent& e) override {
        if (s_.jtag_ && e.config_change && e.port == 'B' && (e.pin == 3 || e.pin == 4)) s_.note_jtag_pins(e);
        if (s_.jtag_ && e.config_change && e.port == 'A' && (e.pin == 13 || e.pin == 14)) s_.note_debug_pins(e);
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
            if (b.has_record) out_->batch(batch_samples(b.record.bytes, b.number, times));
            if (b.number == 1 && !s_.options_.vcd_window) out_->end_trace(b.t_ns);
        }
        s_.batches_.push_back(b);
        s_.batches_.back().burst_miso.clear();
        if (!s_.keep_frames_) s_.batches_.back().record.bytes.clear();
        if (s_.keep_frames_) s_.batches_.back().burst_miso = b.burst_miso;
        if (!s_.options_.quiet && stream_ && !b.has_record) {
            char line[128];
            (void)std::snprintf(line, sizeof line, "batch %3u  t %9.6f s  samples %u  (no %s in the image: no values)\n",
                                b.number, static_cast<double>(b.t_ns) / 1e9, b.samples, kRecordSymbol);
            *stream_ << line << std::flush;
        } else if (!s_.options_.quiet && stream_) {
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
    // Since the run's start, a resumed run's included.
    uint32_t batches() const { return watcher_.batches(); }
    uint64_t samples_delivered() const { return watcher_.samples_delivered(); }
    std::optional<BatchWatcher::Progress> progress() const {
        // A frame under way is in the frame builder's hands alone.
        if (s_.board_->sensor_selected()) return std::nullopt;
        return watcher_.progress();
    }
    void resume(const BatchWatcher::Progress& p, uint64_t t_ns) {
        watcher_.resume(p);
        seen_violations_ = sensor_counters_.bus_violations;
        // The default trace ends with the first batch: past it, nothing more.
        if (out_ && p.batches >= 1 && !s_.options_.vcd_window) out_->end_trace(t_ns);
    }

    OutputReport finish(uint64_t end_ns, const std::optional<RecordImage>& record) {
        if (!out_) {
            builder_.finish(end_ns);
            return {};
        }
        return out_->finish(end_ns, record);  // its last frame reaches the watcher first
    }


    std::ostream* stream_ = nullptr;

private:
    // One frame of a repeated call: its chip-select edges' places among the
    // call's events, and its bytes.
    struct RepeatedFrame {
        size_t select = 0, release = 0;
        SpiFrame frame;
        SpiFramesCsv::RowTail tail;  // its row's bytes in the frames file, when has_tail
        bool has_tail = false;
    };
    // The call's events as whole frames (each a falling edge, bytes, a
    // rising edge; pin events between them aside), or false for anything
    // else: a byte outside a frame, an edge that repeats.
    bool whole_frames_of(std::span<const CallEvent> events) {
        size_t n = 0;
        bool open = false;
        for (size_t at = 0; at < events.size(); ++at) {
            const CallEvent& e = events[at];
            if (e.kind == CallEvent::Kind::Pin) continue;
            if (e.kind == CallEvent::Kind::ChipSelect) {
                if (e.selected == open) return false;
                open = e.selected;
                if (open) {
                    if (repeated_frames_.size() == n) repeated_frames_.emplace_back();
                    RepeatedFrame& fr = repeated_frames_[n];
                    fr.select = at;
                    fr.frame.mosi.clear();
                    fr.frame.miso.clear();
                } else {
                    repeated_frames_[n++].release = at;
                }
                continue;
            }
            if (!open) return false;
            repeated_frames_[n].frame.mosi.push_back(e.mosi);
            repeated_frames_[n].frame.miso.push_back(e.miso);
        }
        if (open) return false;
        repeated_frames_.resize(n);
        if (out_) {
            for (RepeatedFrame& fr : repeated_frames_) fr.has_tail = SpiFramesCsv::tail_of(fr.frame, fr.tail);
        }
        return true;
    }

    Session& s_;
    const kx::sim::Icm20649Counters& sensor_counters_ = s_.sensor_->counters();  // read at every bus event
    BatchWatcher watcher_;
    SpiFrameBuilder builder_;
    std::unique_ptr<BoardOutputs> out_;
    std::vector<RepeatedFrame> repeated_frames_;  // a repeated call's, kept for their capacity
    std::vector<const SpiFrame*> frame_refs_;     // the same frames, for the watcher
    bool configured_ = false;
    uint64_t seen_violations_ = 0;
};

Session::Session(RunOptions options) : Session(std::move(options), std::cerr) {}

uint64_t Session::status_polls() const { return wiring_->status_polls(); }

Session::Session(RunOptions options, std::ostream& log) : options_(std::move(options)) {
    if (options_.gdb_wait && !options_.gdb_port) throw OptionError("--gdb-wait needs --gdb PORT");
    if (!(options_.seconds >= 1e-9) || options_.seconds > kMaxRunSeconds) {
        throw OptionError(std::string("--seconds must be ") + kRunSecondsRule + ", got " + fmt("%g", options_.seconds));
    }
    end_ns_ = static_cast<uint64_t>(std::llround(options_.seconds * 1e9));
    if (!(options_.cpi > 0.0) || options_.cpi > 1000.0) {
        throw OptionError("--cpi must be above 0 and at most 1000 cycles per instruction, got " + fmt("%g", options_.cpi));
    }
    const auto check_window = [&](const char* option, const std::optional<TimeWindow>& w) {
        if (w && !(w->from_ns < w->to_ns && w->to_ns <= end_ns_))
            throw OptionError(std::string(option) + " " + window_text(*w) + " is not inside the run: give FROM:TO with 0 <= FROM < TO <= " +
                              fmt("%g", options_.seconds) + " (--seconds)");
    };
    check_window("--vcd-window", options_.vcd_window);
    check_window("--frames-window", options_.frames_window);
    if (options_.jtag_wait && !options_.jtag_port) throw OptionError("--jtag-wait needs --jtag PORT");
    if (options_.erased && !options_.jtag_port) {
        throw OptionError("--erased needs --jtag PORT (an erased board runs nothing until it is programmed)");
    }
    if (options_.jtag_port && options_.gdb_port) {
        throw OptionError("--jtag and --gdb exclude each other (OpenOCD serves gdb on the JTAG port)");
    }
    BoardOptions& bo = board_options_;
    bo.cpi = options_.cpi;
    bo.fast_forward = options_.fast_forward;
    bo.ram_fill_seed = options_.ram_fill_seed;
    bo.erased_flash = options_.erased;
    if (options_.hse_startup_ns) bo.hse_startup_ns = *options_.hse_startup_ns;
    if (options_.pll_lock_ns) bo.pll_lock_ns = *options_.pll_lock_ns;
    sensor_faults_ = std::make_unique<kx::sim::Icm20649Faults>();
    kx::sim::Icm20649Faults& sf = *sensor_faults_;
    for (size_t i = 0; i < options_.faults.size(); ++i) {
        const std::string& f = options_.faults[i];
        for (size_t j = 0; j < i; ++j)
            if (options_.faults[j] == f) throw OptionError("--fault " + f + " is given twice: give each fault once");
        apply_fault(f, bo, sf);
    }
    if (std::find(options_.faults.begin(), options_.faults.end(), "absent-miso-high") != options_.faults.end() &&
        std::find(options_.faults.begin(), options_.faults.end(), "absent-miso-low") != options_.faults.end())
        throw OptionError("--fault absent-miso-high and absent-miso-low exclude each other: MISO sits at one level");
    try {
        scenario_ = kx::sim::make_scenario(options_.scenario, options_.noise_seed);
    } catch (const kx::sim::ScenarioError& e) {
        throw OptionError(e.what());
    }
    image_ = std::make_unique<ElfImage>(ElfImage::load(options_.image));
    if (options_.jtag_port) {
        try {
            jtag_ = std::make_unique<JtagLink>(options_.jtag_address, *options_.jtag_port, end_ns_);
        } catch (const std::runtime_error& e) {
            throw OptionError(e.what());
        }
    }
    build(nullptr);
    if (!options_.resume.empty()) resume_from(options_.resume);
    if (options_.gdb_port) {
        gdb::ServerOptions so;
        so.address = options_.gdb_address;
        so.port = *options_.gdb_port;
        so.wait_for_debugger = options_.gdb_wait;
        so.end_ns = end_ns_;
        so.faults = options_.faults;
        so.stop_signal = options_.stop_signal;
        so.history_bytes = options_.history_bytes;
        so.snapshot = [this](const std::string& name) { return snapshot(name); };
        gdb_ = std::make_unique<gdb::GdbServer>(*board_, sensor_.get(), so, log);
    }
}

void Session::build(std::shared_ptr<const RetainedMemory> retained) {
    BoardOptions bo = board_options_;
    bo.retained = std::move(retained);
    kx::sim::Icm20649Params sp;
    if (options_.sensor_startup_ns) sp.register_startup_ns = *options_.sensor_startup_ns;
    if (options_.sensor_soft_reset_ns) sp.soft_reset_ns = *options_.sensor_soft_reset_ns;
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

void Session::start_over(uint32_t reset_flags) {
    const auto debug_state = debug_logic(*board_);
    std::shared_ptr<const RetainedMemory> memory = board_->retained_memory();
    if (reset_flags) {
        auto flagged = std::make_shared<RetainedMemory>(*memory);
        flagged->reset_flags |= reset_flags;
        memory = std::move(flagged);
    }
    std::ostream* stream = wiring_->stream_;
    wiring_.reset();
    board_.reset();
    sensor_.reset();
    batches_.clear();
    frames_.clear();
    build(std::move(memory));
    wiring_->stream_ = stream;
    // The reset gave the debug pins back.
    if (jtag_) jtag_->set_link_cut(false);
    for (const auto& [a, v] : debug_state) board_->debugger_write(a, 4, v);
    // Vector catch on reset halts the core before its first instruction.
    board_->debug().on_system_reset();
    ++resets_;
}

// PB3 and PB4 are JTDO and NJTRST after reset (AF0). The firmware gives
// them to SPI1: a JTAG probe on a real board loses the chip there, while the
// ST-LINK's SWD link on PA13/PA14 stays. The virtual chain stands in for that
// link and stays up; the board says so, once a run.
namespace {
// A pin in alternate function 0: the debug function it has after reset.
bool in_debug_function(const PinEvent& e) {
    constexpr uint8_t kAlternate = 2;
    return e.mode == kAlternate && e.af == 0;
}
}  // namespace

// A note on the debug port, in the board's reports and on the run's stream.
void Session::tell_debug_port(const char* what) {
    board_->report(Category::Fidelity, what);
    if (wiring_ && wiring_->stream_ && !options_.quiet) *wiring_->stream_ << "jtag: " << what << "\n" << std::flush;
}

void Session::note_jtag_pins(const PinEvent& e) {
    if (jtag_pins_noted_ || in_debug_function(e)) return;
    jtag_pins_noted_ = true;
    char what[200];
    (void)std::snprintf(what, sizeof what,
                        "PB%u (%s) leaves the JTAG port (mode %u, AF%u): a real JTAG probe loses the chip "
                        "here; this board's debug port stays up, as the SWD link on PA13/PA14 does",
                        e.pin, e.pin == 3 ? "JTDO" : "NJTRST", e.mode, e.af);
    tell_debug_port(what);
}

// PA13 (SWDIO/JTMS) and PA14 (SWCLK/JTCK) carry the probe's link after
// reset (AF0). Firmware that takes either (an output, an input, another
// function) cuts the link once the write lands: the port then answers as a
// dead link, until a reset gives the pins back. Said once per cut.
void Session::note_debug_pins(const PinEvent& e) {
    if (in_debug_function(e) || jtag_->link_cut()) return;
    jtag_->set_link_cut(true);
    char what[220];
    (void)std::snprintf(what, sizeof what,
                        "PA%u (%s) leaves its debug function (mode %u, AF%u): the debug link is cut, a probe "
                        "finds no chip until a reset gives the pins back",
                        e.pin, e.pin == 13 ? "SWDIO/JTMS" : "SWCLK/JTCK", e.mode, e.af);
    tell_debug_port(what);
}


std::chrono::nanoseconds Session::real_time_lead() {
    if (!options_.real_time) return std::chrono::nanoseconds(0);
    if (!pace_) pace_ = std::make_unique<RealTimePace>();
    return pace_->lead(board_->now_ns());
}

uint16_t Session::gdb_port() const { return gdb_ ? gdb_->port() : 0; }

bool Session::stop_early(int& signal) const {
    if (options_.stop_signal && *options_.stop_signal != 0) {
        signal = *options_.stop_signal;
        return true;
    }
    return wiring_->outputs_failed();
}

StopInfo Session::run_with_debugger(DebugConnection& debugger, int& signal) {
    return kx::board::run_with_debugger(
        *board_, debugger, end_ns_, [&] { return stop_early(signal); },
        [&] { std::this_thread::sleep_for(real_time_lead()); },
        [&](uint32_t reset_flags) -> Board& {
            start_over(reset_flags);
            return *board_;
        });
}

Session::~Session() = default;

std::optional<std::string> Session::size_warning() const {
    if (!options_.write_outputs) return std::nullopt;
    // "A few GB": more than a laptop's scratch space takes in passing.
    constexpr double kLargeBytes = 4e9;
    const OutputEstimate e = estimate_outputs(Wiring::output_options(options_), end_ns_);
    if (e.total() <= kLargeBytes) return std::nullopt;
    std::string parts;
    for (const OutputEstimate::File& f : e.files)
        if (f.bytes >= 0.05e9) parts += (parts.empty() ? "" : ", ") + std::string(f.name) + " " + gb(f.bytes);
    return "warning: this run will write about " + gb(e.total()) + " to " + options_.out.string() + "/ (" + parts +
           "); --no-frames, --frames-window FROM:TO, --no-vcd or a shorter --vcd-window write less";
}

// ---------------------------------------------------------------------------
// State files
// ---------------------------------------------------------------------------

std::string Session::run_identity() const {
    const RunOptions& o = options_;
    std::string id = "scenario " + o.scenario + "; noise seed " +
                     (o.noise_seed ? std::to_string(*o.noise_seed) : std::string("none")) + "; faults";
    for (const std::string& f : o.faults) id += " " + f;
    id += "; cpi " + fmt("%.17g", o.cpi) + "; ram fill " +
          (o.ram_fill_seed ? std::to_string(*o.ram_fill_seed) : std::string("zero"));
    const auto ns = [](const std::optional<uint64_t>& v) { return v ? std::to_string(*v) : std::string("default"); };
    id += "; sensor start-up " + ns(o.sensor_startup_ns) + "; sensor reset " + ns(o.sensor_soft_reset_ns) +
          "; crystal " + ns(o.hse_startup_ns) + "; pll " + ns(o.pll_lock_ns);
    return id;
}

namespace {
constexpr const char* kRunPartTag = "kx-run 1";
}

std::vector<uint8_t> Session::run_part() const {
    const BatchWatcher::Progress p = wiring_->progress().value_or(BatchWatcher::Progress{});
    std::string text = std::string(kRunPartTag) + "\n" + run_identity() + "\n";
    text += std::to_string(p.batches) + " " + std::to_string(p.samples) + " " + std::to_string(p.polls) + " " +
            std::to_string(unsigned{p.bank}) + "\n";
    return {text.begin(), text.end()};
}

void Session::resume_from(const std::filesystem::path& file) {
    const BoardState state = read_state_file(file, *image_);
    const std::string name = file.string();
    std::istringstream in(std::string(state.run.begin(), state.run.end()));
    std::string tag, identity;
    BatchWatcher::Progress p;
    unsigned bank = 0;
    if (!std::getline(in, tag) || tag != kRunPartTag || !std::getline(in, identity) ||
        !(in >> p.batches >> p.samples >> p.polls >> bank) || bank > 3) {
        throw StateError(name + " holds no run to continue (a board state without the run's part)");
    }
    p.bank = static_cast<uint8_t>(bank);
    if (identity != run_identity()) {
        throw StateError(name + " was saved from a run with other options: it has \"" + identity + "\", this run \"" +
                         run_identity() + "\"");
    }
    if (state.now_ns >= end_ns_) {
        throw OptionError(name + " was saved at " + fmt("%.9f", static_cast<double>(state.now_ns) / 1e9) +
                          " s: --seconds must go beyond that");
    }
    board_->restore_state(state);
    wiring_->resume(p, state.now_ns);
    resumed_at_s_ = static_cast<double>(state.now_ns) / 1e9;
}

std::pair<bool, std::string> Session::snapshot(const std::string& name) {
    // A plain file name, written in the run's output directory: the
    // debugger names a file, not a place on this machine.
    static const std::regex kPlainName("[A-Za-z0-9][A-Za-z0-9._-]{0,99}");
    if (!std::regex_match(name, kPlainName)) {
        return {false, "monitor snapshot wants a plain file name (letters, digits, . _ -), written in " +
                           options_.out.string() + "\n"};
    }
    if (!wiring_->progress()) {
        return {false,
                "a frame to the sensor or a batch's read-out is under way: step or continue to a moment between them\n"};
    }
    const std::filesystem::path path = options_.out / name;
    try {
        std::filesystem::create_directories(options_.out);
        BoardState state = board_->capture_state();
        state.run = run_part();
        write_state_file(path, state, *image_);
        return {true, "board state at " + fmt("%.9f", static_cast<double>(state.now_ns) / 1e9) + " s (instruction " +
                          std::to_string(state.position) + ") written to " + path.string() + "\nvboard run " +
                          options_.image + " --resume " + path.string() + " continues from it\n"};
    } catch (const std::exception& e) {
        return {false, std::string(e.what()) + "\n"};
    }
}

RunSummary Session::run(std::ostream& out) {
    wiring_->stream_ = &out;
    const auto t0 = std::chrono::steady_clock::now();
    RunSummary sum;
    (void)real_time_lead();  // --real-time counts from here
    // In slices, looking between them at what can end the run early.
    if (jtag_) {
        out << "jtag server listening on " << options_.jtag_address << ":" << jtag_->port() << "\n" << std::flush;
        if (options_.jtag_wait) {
            // Held at reset as a debugger holds it: halted before the first
            // instruction, until one lets it run.
            board_->debug().set_debug_enabled(true);
            board_->debug().halt();
        }
        jtag_->tell_to(&out);
        sum.stop = run_with_debugger(*jtag_, sum.signal);
        jtag_->tell_to(nullptr);
    } else if (gdb_) {
        sum.stop = run_with_debugger(*gdb_, sum.signal);
    } else {
        for (uint64_t slice_end = std::min(end_ns_, kSliceNs);; slice_end = std::min(end_ns_, slice_end + kSliceNs)) {
            // The run's end stays the horizon: the slices make the same run as one call.
            sum.stop = board_->run_until_ns(slice_end, end_ns_);
            std::this_thread::sleep_for(real_time_lead());
            if (sum.stop.reason != StopInfo::Reason::TimeLimit || slice_end >= end_ns_) break;
            if (stop_early(sum.signal)) break;
        }
    }
    sum.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sum.virtual_ns = board_->now_ns();
    sum.batches = wiring_->batches();
    const kx::sim::Icm20649Counters& sc = sensor_->counters();
    sum.samples_produced = sc.samples_produced;
    sum.values_saturated = sc.values_saturated;
    sum.samples_delivered = wiring_->samples_delivered();

    const std::optional<RecordImage> record = read_record(*board_);
    if (!record) {
        sum.warnings.push_back("the image has no " + std::string(kRecordSymbol) +
                               ": batches are counted from the bus, without values; no record.json, batches.csv or plots");
    }
    const OutputReport files = wiring_->finish(sum.virtual_ns, record);
    for (const std::string& w : files.warnings) sum.warnings.push_back(w);
    for (const std::string& e : files.errors) sum.errors.push_back(e);

    // What needs a look. The identity and the reset only once the firmware
    // has talked to the sensor: before that the record holds its start values.
    if (record && sc.frames != 0) {
        const uint32_t who = record_uint(record->bytes, "WHO_AM_I");
        if (who != kWhoAmI) {
            char line[160];
            (void)std::snprintf(line, sizeof line,
                                "WHO_AM_I reads 0x%02x, not the ICM-20649's 0x%02x: no sensor, another chip or a broken bus",
                                who, kWhoAmI);
            sum.attention.emplace_back(line);
        }
        if (record_uint(record->bytes, "RESET") == kResetFailed)
            sum.attention.emplace_back("RESET reads FAILED: the sensor's soft reset did not finish");
    }
    if (sum.batches == 0 && sum.virtual_ns > kFirstBatchDueNs) {
        sum.attention.push_back("no FIFO batch in " + fmt("%.3f", static_cast<double>(sum.virtual_ns) / 1e9) +
                                " s (the first comes at about 0.61 s)");
    } else if (!batches_.empty() && sum.virtual_ns - batches_.back().t_ns > kBatchGapDueNs) {
        sum.attention.push_back("no FIFO batch since " + fmt("%.3f", static_cast<double>(batches_.back().t_ns) / 1e9) +
                                " s (one comes every 0.54 s)");
    }
    if (sum.values_saturated != 0) {
        sum.attention.push_back(std::to_string(sum.values_saturated) +
                                " sensor values beyond the configured full scale, cut to the limit as the chip does");
    }
    {
        std::map<Category, uint64_t> by_category;
        for (const Report& r : board_->diagnostics().reports())
            if (r.category != Category::Stop) by_category[r.category] += r.count;
        std::string counts;
        for (const auto& [category, n] : by_category)
            counts += (counts.empty() ? "" : ", ") + std::string(category_name(category)) + " " + std::to_string(n);
        if (!counts.empty()) sum.attention.push_back("board reports: " + counts + " (listed above)");
    }
    if (sum.errors.empty() && wiring_->outputs_failed()) sum.errors.push_back(wiring_->output_error());
    if (sum.batches < options_.min_batches) {
        sum.attention.push_back(std::to_string(sum.batches) + " FIFO batches, fewer than the " +
                                std::to_string(options_.min_batches) + " of --min-batches");
    }

    if (!sum.errors.empty() || sum.stop.reason == StopInfo::Reason::EmulatorError ||
        sum.stop.reason == StopInfo::Reason::BoardLimit)
        sum.status = ExitStatus::BoardFailed;
    else if (sum.signal != 0)
        sum.status = exit_status_for_signal(sum.signal);
    else if (firmware_stopped(sum.stop))
        sum.status = ExitStatus::FirmwareStopped;
    else if (gdb_ && gdb_->end_requested() && sum.virtual_ns < end_ns_)
        sum.status = ExitStatus::EndedByDebugger;
    else if (sum.batches < options_.min_batches)
        sum.status = ExitStatus::TooFewBatches;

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
    if (s.reason == StopInfo::Reason::TimeLimit && is_fault_exception(s.exception)) {
        out << "firmware       stopped in " << (s.symbol.empty() ? "?" : s.symbol) << ": the core still runs its "
            << exception_name(s.exception) << " handler, pc " << pc << "\n";
    } else if (s.reason == StopInfo::Reason::TimeLimit) {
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
    for (const std::string& a : sum.attention) out << "attention      " << a << "\n";
    for (const std::string& e : sum.errors) out << "error          " << e << "\n";
    if (sum.signal != 0) {
        out << "interrupted    by " << (sum.signal == SIGTERM ? "SIGTERM" : sum.signal == SIGINT ? "SIGINT" : "a signal")
            << fmt(" at virtual %.6f s of ", virt_s) << fmt("%g", options_.seconds) << "\n";
    }
    if (options_.write_outputs) out << "outputs in     " << options_.out.string() << "/\n";
    for (const ExitStatusRow& row : exit_status_table())
        if (row.status == sum.status) out << "exit status    " << code(row.status) << ": " << row.meaning << "\n";
    return sum;
}

}  // namespace kx::board
