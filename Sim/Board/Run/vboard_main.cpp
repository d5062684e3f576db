// vboard: runs a firmware image on the virtual STM32F303xC board with the
// ICM-20649 model on SPI1.
//
//   vboard run IMAGE.elf [--seconds S] [--scenario NAME|FILE.csv] [--noise-seed N]
//                        [--out DIR] [--fault NAME]... [--cpi X] [--min-batches N]
//                        [--vcd-window FROM:TO | --no-vcd] [--frames-window FROM:TO | --no-frames]
//                        [--quiet] [--no-fast-forward] [--ram-fill SEED|zero] [--sensor-startup MS]
//                        [--sensor-reset MS] [--hse-startup MS] [--pll-lock MS] [--real-time]
//                        [--gdb PORT [--gdb-wait] [--gdb-address ADDR] [--history-mb MB]]
//                        [--resume FILE]
//                        [--jtag PORT [--jtag-wait] [--jtag-address ADDR] [--erased]]
//
// The exit status says how the run went (Run/exit_status.h). Numbers are
// taken as text and read here, so that every mistake gets a message stating
// the rule instead of the command-line library's conversion wording.
#include <CLI/CLI.hpp>

#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "Engine/elf_image.h"
#include "Gdb/gdb_server.h"
#include "Run/exit_status.h"
#include "Run/session.h"
#include "scenario.h"

namespace {

using kx::board::ExitStatus;
using kx::board::OptionError;

// The run's stop signal, set by the handler and read by the session between
// run slices.
volatile std::sig_atomic_t g_stop_signal = 0;

// A handler may do little more than store to a volatile sig_atomic_t, so it records the number and
// returns. Zero means that no signal has come, which works because SIGINT and SIGTERM both have
// non-zero numbers.
extern "C" void on_stop_signal(int signal_number) { g_stop_signal = signal_number; }

// The first SIGINT or SIGTERM asks the run to stop and write its outputs; the
// handler then reverts to the default, so a second one ends the program at
// once. A signal the caller set to be ignored (nohup, a shell's background
// job) stays ignored.
void catch_stop_signals() {
    // Each signal is judged on its own: one of the two may be ignored by the caller while the
    // other is still caught.
    for (int signal_number : {SIGINT, SIGTERM}) {
        struct sigaction old {};
        // With a null new action, sigaction only reports the current disposition, so an inherited
        // SIG_IGN is seen before anything is overwritten.
        if (sigaction(signal_number, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = on_stop_signal;
        sigemptyset(&action.sa_mask);
        // SA_RESETHAND is what puts the default action back once the handler has been entered.
        // SA_RESTART resumes restartable system calls that the signal interrupts, rather than
        // having them fail with EINTR.
        action.sa_flags = SA_RESTART | SA_RESETHAND;
        (void)sigaction(signal_number, &action, nullptr);
    }
}

std::string in_quotes(const std::string& text) { return "'" + text + "'"; }

// A decimal number, the whole text of it.
bool read_double(const std::string& text, double& value) {
    // from_chars ignores the locale and takes neither leading spaces nor a plus sign. It stops at
    // the first character that does not fit, so "3s" parses as 3 with ptr short of end and is
    // refused. It also accepts "inf" and "nan", hence the isfinite test. The value may have been
    // written even when the result is false, so callers must test the result first.
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return !text.empty() && ec == std::errc() && ptr == end && std::isfinite(value);
}

// Reads an unsigned decimal number whose permitted range is that of T: "65536" is out of range for
// a uint16_t and fails through ec. Signs are refused outright, and "0x10" fails because parsing
// stops at the x. As in read_double, the whole text must be used up.
template <typename T>
bool read_whole(const std::string& text, T& value) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
    return !text.empty() && text[0] != '-' && text[0] != '+' && ec == std::errc() && ptr == end;
}

// Refuses only text that is not a finite decimal number. The range named in the message is not
// tested here, so "-1" comes back as -1.
double seconds_option(const std::string& text) {
    double v = 0;
    if (!read_double(text, v))
        throw OptionError(std::string("--seconds wants a number ") + kx::board::kRunSecondsRule + ", got " + in_quotes(text));
    return v;
}

// Checks the form of the number only, as seconds_option does; the limits in the message are not
// applied at this point.
double cpi_option(const std::string& text) {
    double v = 0;
    if (!read_double(text, v))
        throw OptionError("--cpi wants a number of core cycles per instruction (above 0, at most 1000), got " + in_quotes(text));
    return v;
}

// Every uint64_t value is a valid seed, zero included, so the type's own range is the whole check.
// Empty text is refused, which the caller relies on for an option given with an empty value.
uint64_t seed_option(const std::string& text) {
    uint64_t v = 0;
    if (!read_whole(text, v))
        throw OptionError("--noise-seed wants a whole number from 0 to " +
                          std::to_string(std::numeric_limits<uint64_t>::max()) + ", got " + in_quotes(text));
    return v;
}

// The same check as for the seed, but in 32 bits: 4294967295 is accepted and 4294967296 is
// refused.
uint32_t batches_option(const std::string& text) {
    uint32_t v = 0;
    if (!read_whole(text, v))
        throw OptionError("--min-batches wants a whole number of batches from 0 to " +
                          std::to_string(std::numeric_limits<uint32_t>::max()) + ", got " + in_quotes(text));
    return v;
}

// "FROM:TO" in virtual seconds, e.g. "0:0.6". That it lies inside the run is
// the session's rule, which knows the run's length.
kx::board::TimeWindow window_option(const char* option, const std::string& text) {
    // Built before any check because both throws below start with it.
    const std::string rule = std::string(option) + " wants FROM:TO in virtual seconds with 0 <= FROM < TO, got " + in_quotes(text);
    // For "0:0.6" the colon is at index 1, FROM reads as 0 and TO as 0.6. The npos test has to
    // come first, since the substr calls depend on a real position. A second colon needs no test
    // of its own: "0:1:2" leaves "1:2" as TO, which read_double refuses.
    const size_t colon = text.find(':');
    double from = 0, to = 0;
    if (colon == std::string::npos || !read_double(text.substr(0, colon), from) ||
        !read_double(text.substr(colon + 1), to) || from < 0 || !(to > from))
        throw OptionError(rule);
    // Besides giving a clearer message, this bounds TO, and with it FROM, before the conversion to
    // whole nanoseconds below. At the 1e8 seconds the help text allows, the product is 1e17, which
    // fits in 64 bits.
    if (to > kx::board::kMaxRunSeconds) throw OptionError(rule + " (runs go " + kx::board::kRunSecondsRule + ")");
    // Rounds rather than truncates, because a decimal fraction times 1e9 can land just below the
    // intended whole number. "0:0.6" gives 0 and 600000000 ns.
    return {static_cast<uint64_t>(std::llround(from * 1e9)), static_cast<uint64_t>(std::llround(to * 1e9))};
}

// The command-line library's message where it says what went wrong clearly
// enough, ours where it does not.
std::string usage_message(const CLI::ParseError& e, int argc, char** argv) {
    // The tests below match the library's own English wording; rfind with position 0 is a "starts
    // with" test. A message whose wording matches none of them is passed on unchanged, so a change
    // of wording in the library costs clarity but loses no error.
    std::string what = e.what();
    if (what.rfind("A subcommand", 0) == 0) {
        // A first argument without a dash is taken as a mistyped command: "vboard rum a.elf"
        // answers unknown command 'rum'. Without such an argument the user is told to give a
        // command.
        if (argc > 1 && argv[1][0] != '-') return "unknown command " + in_quotes(argv[1]) + ": the command is run";
        return "give a command: vboard run IMAGE.elf [options]";
    }
    if (what.rfind("image is required", 0) == 0) return "vboard run needs the firmware image: vboard run IMAGE.elf [options]";
    // "--seconds: 1 required TEXT missing"
    const size_t colon = what.find(':');
    // Keeps only the option's name: the example above becomes "--seconds needs a value".
    if (what.find("required") != std::string::npos && what.find("missing") != std::string::npos &&
        colon != std::string::npos)
        return what.substr(0, colon) + " needs a value";
    return what;
}

// Being noreturn, it ends the path at the call, so the checks in vboard need no return after it.
// The throw is caught in vboard, which prints the message and returns the usage status.
[[noreturn]] void usage_error(const std::string& message) { throw OptionError(message); }

// Works in two stages, each with its own try block. The first turns the command line into a
// complete RunOptions and starts nothing; the second builds the Session from it and runs it. An
// OptionError in either stage gives the usage status, while other standard exceptions in the
// second stage give the board-failed status. Other exceptions from the first stage or from the
// option setup pass on to main.
int vboard(int argc, char** argv) {
    CLI::App app{"Virtual STM32F303xC board running a firmware image against an ICM-20649 model"};
    app.require_subcommand(1);
    // Unknown arguments are collected instead of raising the library's error; the loops over
    // remaining() after parsing then name them in this program's words. The subcommand needs the
    // same setting for its own arguments.
    app.allow_extras();
    app.footer(kx::board::exit_status_text());
    CLI::App* run = app.add_subcommand("run", "run IMAGE.elf on the board");
    run->allow_extras();
    run->footer(kx::board::exit_status_text());

    // Values that need checking are bound to strings first and converted after parsing. The
    // defaults "3" and "1" are text too, so they pass through the same converters as a user's
    // input. Plain flags and the listening addresses are bound straight to fields of o.
    kx::board::RunOptions o;
    std::string image, seconds = "3", scenario = "still", seed, out = "out", cpi = "1", vcd_window, frames_window,
                min_batches;
    std::vector<std::string> faults;
    std::string scenario_help = "motion scenario (";
    for (const std::string& n : kx::sim::scenario_names()) scenario_help += n + ", ";
    scenario_help += "or a replay CSV path)";
    std::string fault_help = "fault to inject, repeatable, each once (";
    // The last name closes the bracket and the others get a comma, so names a and b give "a, b)".
    // The comparison is by text, so it relies on the names being distinct.
    for (const std::string& n : kx::board::fault_names()) fault_help += n + (n == kx::board::fault_names().back() ? ")" : ", ");

    bool no_fast_forward = false, no_vcd = false, no_frames = false, no_outputs = false;
    // The app owns these options, so the pointers are valid for as long as it lives. A new option
    // that takes one value must be added here to get the repeat check; --fault stays out because
    // it may be repeated.
    std::vector<CLI::Option*> single;  // options that take one value, once
    // Not marked as required in the library: an absent image is caught by the empty() check after
    // parsing.
    run->add_option("image", image, "firmware ELF");
    single.push_back(run->add_option("--seconds", seconds, "virtual seconds to run, from 1e-9 to 1e8")->capture_default_str());
    single.push_back(run->add_option("--scenario", scenario, scenario_help)->capture_default_str());
    single.push_back(run->add_option("--noise-seed", seed, "seed of the sensor noise, 0 to 2^64-1 (none: no noise)"));
    single.push_back(run->add_option("--out", out, "output directory; the run replaces its files there")->capture_default_str());
    run->add_option("--fault", faults, fault_help)->take_all();
    single.push_back(run->add_option("--cpi", cpi, "core cycles per instruction")->capture_default_str());
    single.push_back(run->add_option("--min-batches", min_batches,
                                     "exit with status 4 when the run delivers fewer FIFO batches (for CI)"));
    single.push_back(run->add_option("--vcd-window", vcd_window,
                                     "logic trace window FROM:TO in virtual seconds, inside the run (default: reset "
                                     "to the end of the first batch, at most 2 s)"));
    run->add_flag("--no-vcd", no_vcd, "write no logic trace (spi.vcd)");
    single.push_back(run->add_option("--frames-window", frames_window,
                                     "write only the SPI frames that start in FROM:TO virtual seconds (default: all)"));
    run->add_flag("--no-frames", no_frames, "write no frames file (spi_frames.csv)");
    run->add_flag("--no-outputs", no_outputs,
                  "write no output files, only the summary (the board's own speed, as the bench measures it)");
    run->add_flag("--quiet", o.quiet, "print only the closing time line");
    std::string gdb_port;
    single.push_back(run->add_option("--gdb", gdb_port,
                                     "serve the GDB remote protocol on this TCP port, 0 to 65535 (0: any free port; "
                                     "the one bound is printed)"));
    run->add_flag("--gdb-wait", o.gdb_wait,
                  "hold the core at its reset state until the debugger lets it run (needs --gdb)");
    single.push_back(run->add_option("--gdb-address", o.gdb_address,
                                     "address the gdb server listens on (default 127.0.0.1; anything else lets "
                                     "anyone who reaches the port control the board: trusted networks only)")
                         ->capture_default_str());
    std::string history_mb;
    single.push_back(run->add_option("--history-mb", history_mb,
                                     "memory for the run's history, which lets gdb run the firmware backwards, "
                                     "0 to 65536 MiB (default 512; 0: no going back; needs --gdb)"));
    std::string resume;
    single.push_back(run->add_option("--resume", resume,
                                     "continue from the board state in FILE (gdb's monitor snapshot), with the "
                                     "same options, to the same --seconds"));
    std::string jtag_port;
    single.push_back(run->add_option("--jtag", jtag_port,
                                     "serve the chip's JTAG debug port to OpenOCD (remote_bitbang) on this TCP "
                                     "port, 0 to 65535 (0: any free port; the one bound is printed)"));
    run->add_flag("--jtag-wait", o.jtag_wait,
                  "hold the core at reset until a debugger connects and lets it run (needs --jtag)");
    single.push_back(run->add_option("--jtag-address", o.jtag_address,
                                     "address the JTAG server listens on (default 127.0.0.1; anything else lets "
                                     "anyone who reaches the port reprogram the board: trusted networks only)")
                         ->capture_default_str());
    run->add_flag("--erased", o.erased,
                  "start with erased flash, as a new board; IMAGE lends its symbols only (needs --jtag)");
    std::string ram_fill;
    single.push_back(run->add_option("--ram-fill", ram_fill,
                                     "what SRAM and CCM SRAM hold at power-on: the pattern of SEED (decimal or 0x "
                                     "hex) or 'zero' (default: a fixed seed)"));
    std::string sensor_startup_ms;
    single.push_back(run->add_option("--sensor-startup", sensor_startup_ms,
                                     "the sensor's register start-up time after power-on, 0 to 10000 ms (default: "
                                     "the model's 11 ms; 0: powered long before the microcontroller's reset)"));
    std::string sensor_reset_ms;
    single.push_back(run->add_option("--sensor-reset", sensor_reset_ms,
                                     "how long the sensor's soft reset keeps it silent, 0 to 10000 ms (default: the "
                                     "model's 10 ms)"));
    std::string hse_startup_ms;
    single.push_back(run->add_option("--hse-startup", hse_startup_ms,
                                     "the crystal's start-up time after HSEON, 0 to 10000 ms (default 2 ms)"));
    std::string pll_lock_ms;
    single.push_back(run->add_option("--pll-lock", pll_lock_ms,
                                     "the PLL's lock time after PLLON, 0 to 10000 ms (default 0.2 ms)"));
    run->add_flag("--real-time", o.real_time,
                  "virtual time follows the wall clock, as on a real board (a debugger or monitor reading "
                  "memory while the core runs sees it change at the chip's pace)");
    run->add_flag("--no-fast-forward", no_fast_forward,
                  "execute every idle poll and delay loop instead of replaying identical ones (same outputs, slower)");

    // Every value is kept, so that an option given twice is told, not decided.
    for (CLI::Option* opt : single) opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

    // The inner try translates the library's errors. usage_error throws from inside its handler,
    // so the new OptionError leaves the inner try and is caught by the outer one, which prints it.
    try {
        try {
            // The two help requests are themselves kinds of ParseError, so their handlers must
            // come before the general one, or --help would be reported as a usage error. For them,
            // app.exit prints the help and returns 0.
            app.parse(argc, argv);
        } catch (const CLI::CallForHelp& e) {
            return app.exit(e);
        } catch (const CLI::CallForAllHelp& e) {
            return app.exit(e);
        } catch (const CLI::ParseError& e) {
            usage_error(usage_message(e, argc, argv));
        }
        // Only the top-level app's leftovers are listed here; those of the run subcommand are kept
        // separately and handled next.
        for (const std::string& extra : app.remaining())
            usage_error("unknown command " + in_quotes(extra) + ": the command is run");
        for (const std::string& extra : run->remaining()) {
            // A lone "-" is not treated as an option, hence the length test; it falls through to
            // the unexpected-argument message.
            if (extra.size() > 1 && extra[0] == '-') usage_error("unknown option " + in_quotes(extra));
            usage_error("unexpected argument " + in_quotes(extra) + ": vboard run takes one image");
        }
        // count() gives the number of values received, not the number kept by the policy, so
        // "--cpi 1 --cpi 2" is seen as 2 and refused.
        for (const CLI::Option* opt : single)
            if (opt->count() > 1) usage_error(opt->get_name() + " is given " + std::to_string(opt->count()) + " times: give it once");
        if (image.empty()) usage_error("vboard run needs the firmware image: vboard run IMAGE.elf [options]");
        if (no_vcd && !vcd_window.empty()) usage_error("--no-vcd and --vcd-window exclude each other");
        if (no_frames && !frames_window.empty()) usage_error("--no-frames and --frames-window exclude each other");
        if (no_outputs && (!vcd_window.empty() || !frames_window.empty()))
            usage_error("--no-outputs writes no trace and no frames: give no --vcd-window or --frames-window with it");

        o.image = image;
        o.seconds = seconds_option(seconds);
        o.scenario = scenario;
        // Testing count() as well as the text makes --noise-seed with an empty value an error,
        // instead of silently running without noise. With the option absent, noise_seed is left as
        // RunOptions set it.
        if (!seed.empty() || run->get_option("--noise-seed")->count() != 0) o.noise_seed = seed_option(seed);
        o.out = out;
        o.faults = faults;
        o.cpi = cpi_option(cpi);
        if (run->get_option("--min-batches")->count() != 0) o.min_batches = batches_option(min_batches);
        if (!vcd_window.empty()) o.vcd_window = window_option("--vcd-window", vcd_window);
        if (!frames_window.empty()) o.frames_window = window_option("--frames-window", frames_window);
        o.write_vcd = !no_vcd;
        o.write_frames = !no_frames;
        o.write_outputs = !no_outputs;
        o.fast_forward = !no_fast_forward;
        if (run->get_option("--ram-fill")->count() != 0) o.ram_fill_seed = kx::board::parse_ram_fill(ram_fill);
        // Leaves ns untouched when the option is absent, so an explicit 0 stays distinct from "use
        // the default". Otherwise it converts milliseconds to whole nanoseconds: "0.2" becomes
        // 200000. The name is used both for the lookup and in the message, so it must match the
        // registered option exactly.
        const auto duration_ms = [&](const char* name, const std::string& text, std::optional<uint64_t>& ns) {
            if (run->get_option(name)->count() == 0) return;
            double ms = 0;
            if (!read_double(text, ms) || ms < 0 || ms > 10'000)
                usage_error(std::string(name) + " wants a time from 0 to 10000 ms, got " + in_quotes(text));
            ns = static_cast<uint64_t>(std::llround(ms * 1e6));
        };
        duration_ms("--sensor-startup", sensor_startup_ms, o.sensor_startup_ns);
        duration_ms("--sensor-reset", sensor_reset_ms, o.sensor_soft_reset_ns);
        duration_ms("--hse-startup", hse_startup_ms, o.hse_startup_ns);
        duration_ms("--pll-lock", pll_lock_ms, o.pll_lock_ns);
        // Presence is judged by count() and not by the number, because 0 is a valid port here and
        // asks for any free one.
        if (run->get_option("--gdb")->count() != 0) {
            uint16_t port = 0;
            if (!read_whole(gdb_port, port)) usage_error("--gdb wants a TCP port from 0 to 65535, got " + in_quotes(gdb_port));
            o.gdb_port = port;
        }
        if (run->get_option("--history-mb")->count() != 0) {
            uint32_t mb = 0;
            // The uint32_t type alone would let larger sizes through, so the upper limit is tested
            // explicitly.
            if (!read_whole(history_mb, mb) || mb > 65536) {
                usage_error("--history-mb wants a size from 0 to 65536 MiB, got " + in_quotes(history_mb));
            }
            // Depends on o.gdb_port, so this block has to stay after the one that reads --gdb.
            if (!o.gdb_port) usage_error("--history-mb needs --gdb PORT (history is for gdb's reverse execution)");
            // MiB to bytes. Widening to size_t before the shift matters: the maximum of 65536 MiB
            // is 2^36 bytes, which a 32-bit shift would lose. 512 gives 536870912.
            o.history_bytes = size_t{mb} << 20;
        }
        if (!resume.empty()) o.resume = resume;
        if (run->get_option("--jtag")->count() != 0) {
            uint16_t port = 0;
            if (!read_whole(jtag_port, port)) usage_error("--jtag wants a TCP port from 0 to 65535, got " + in_quotes(jtag_port));
            o.jtag_port = port;
        }
        // These cross-checks come after both ports have been read, since they test the stored
        // ports and not the option texts.
        if (o.jtag_wait && !o.jtag_port) usage_error("--jtag-wait needs --jtag PORT");
        if (o.erased && !o.jtag_port) usage_error("--erased needs --jtag PORT (an erased board runs nothing until it is programmed)");
        if (o.jtag_port && o.gdb_port) usage_error("--jtag and --gdb exclude each other (OpenOCD serves gdb on the JTAG port)");
        // The session gets a pointer to the global and not its value, so it can see a signal that
        // arrives while it is running. The global outlives every session.
        o.stop_signal = &g_stop_signal;
    } catch (const OptionError& e) {
        std::cerr << "vboard: " << e.what() << " (see vboard run --help)\n";
        // The unqualified code() is found through its argument's namespace, kx::board.
        return code(ExitStatus::Usage);
    }

    try {
        // Installed only once the options are valid, and before the session is built, so a signal
        // during its set-up is recorded too. Help and usage errors finish with the signals'
        // inherited handling.
        catch_stop_signals();
        // Construction is inside the try because some option rules need the whole set of options,
        // such as a window having to lie inside the run.
        kx::board::Session session(o);
        if (const auto warning = session.size_warning()) std::cerr << "vboard: " << *warning << "\n";
        const kx::board::RunSummary s = session.run(std::cout);
        // Pushes the summary out before the errors go to the other stream, so that the order holds
        // when both lead to the same terminal or file.
        std::cout.flush();
        // On the error stream too, for a caller that only keeps that (--quiet).
        for (const std::string& e : s.errors) std::cerr << "vboard: " << e << "\n";
        return code(s.status);
    } catch (const OptionError& e) {
        // Handlers are tried in order, so the specific ones must stay ahead of the std::exception
        // one. This one keeps a bad option that is only noticed by the session reported as a usage
        // error, with the same hint as in the first stage.
        std::cerr << "vboard: " << e.what() << " (see vboard run --help)\n";
        return code(ExitStatus::Usage);
    } catch (const kx::board::gdb::ServerError& e) {
        // The address or port given cannot be listened on.
        std::cerr << "vboard: " << e.what() << "\n";
        return code(ExitStatus::BoardFailed);
    } catch (const std::exception& e) {
        // An image that cannot be loaded, an output directory that cannot be made.
        std::cerr << "vboard: " << e.what() << "\n";
        return code(ExitStatus::BoardFailed);
    }
}

}  // namespace

// Setting up the command line can throw too (it allocates): no exception leaves
// the program unreported.
int main(int argc, char** argv) {
    try {
        return vboard(argc, argv);
    } catch (const std::exception& e) {
        // Also reached by exceptions other than OptionError thrown while the options are being
        // converted, since the first stage catches only that type.
        std::cerr << "vboard: " << e.what() << "\n";
        return code(ExitStatus::BoardFailed);
    }
}
