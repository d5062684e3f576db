// vboard: runs a firmware image on the virtual STM32F303xC board with the
// ICM-20649 model on SPI1.
//
//   vboard run IMAGE.elf [--seconds S] [--scenario NAME|FILE.csv] [--noise-seed N]
//                        [--out DIR] [--fault NAME]... [--cpi X]
//                        [--vcd-window FROM:TO] [--quiet] [--ram-fill SEED|zero]
//                        [--sensor-startup MS]
//                        [--gdb PORT [--gdb-wait] [--gdb-address ADDR]]
//                        [--jtag PORT [--jtag-address A] [--jtag-wait] [--erased]]
#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "Engine/elf_image.h"
#include "Gdb/gdb_server.h"
#include "scenario.h"
#include "Run/session.h"

namespace {

// "FROM:TO" in virtual seconds, e.g. "0:0.6".
kx::board::TimeWindow parse_window(const std::string& text) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) throw kx::board::OptionError("--vcd-window wants FROM:TO in seconds, got '" + text + "'");
    try {
        size_t used = 0;
        const double from = std::stod(text.substr(0, colon), &used);
        if (used != colon) throw std::invalid_argument("from");
        const std::string to_text = text.substr(colon + 1);
        const double to = std::stod(to_text, &used);
        if (used != to_text.size()) throw std::invalid_argument("to");
        if (from < 0 || to <= from) throw std::invalid_argument("order");
        return {static_cast<uint64_t>(from * 1e9), static_cast<uint64_t>(to * 1e9)};
    } catch (const std::invalid_argument&) {
        throw kx::board::OptionError("--vcd-window wants FROM:TO in seconds with 0 <= FROM < TO, got '" +
                                     text + "'");
    } catch (const std::out_of_range&) {
        throw kx::board::OptionError("--vcd-window out of range: '" + text + "'");
    }
}

int vboard(int argc, char** argv) {
    CLI::App app{"Virtual STM32F303xC board running a firmware image against an ICM-20649 model"};
    app.require_subcommand(1);
    CLI::App* run = app.add_subcommand("run", "run IMAGE.elf on the board");

    kx::board::RunOptions o;
    std::string window;
    std::string scenario_help = "motion scenario (";
    for (const std::string& n : kx::sim::scenario_names()) scenario_help += n + ", ";
    scenario_help += "or a replay CSV path)";
    std::string fault_help = "fault to inject, repeatable (";
    for (const std::string& n : kx::board::fault_names()) fault_help += n + (n == kx::board::fault_names().back() ? ")" : ", ");

    run->add_option("image", o.image, "firmware ELF")->required();
    run->add_option("--seconds", o.seconds, "virtual seconds to run")->default_val(3.0);
    run->add_option("--scenario", o.scenario, scenario_help)->default_val("still");
    run->add_option("--noise-seed", o.noise_seed, "seed of the sensor noise (none: no noise)");
    run->add_option("--out", o.out, "output directory")->default_val("out");
    run->add_option("--fault", o.faults, fault_help);
    run->add_option("--cpi", o.cpi, "core cycles per instruction")->default_val(1.0);
    run->add_option("--vcd-window", window,
                    "logic trace window FROM:TO in virtual seconds (default: reset to the end of the first batch)");
    run->add_flag("--quiet", o.quiet, "print only the closing time line");
    run->add_option("--gdb", o.gdb_port,
                    "serve the GDB remote protocol on this TCP port (0: any free port; the one bound is printed)");
    run->add_flag("--gdb-wait", o.gdb_wait,
                  "hold the core at its reset state until the debugger lets it run (needs --gdb)");
    run->add_option("--gdb-address", o.gdb_address,
                    "address the gdb server listens on (default 127.0.0.1; anything else lets anyone who "
                    "reaches the port control the board: trusted networks only)")
        ->default_val("127.0.0.1");
    std::string ram_fill;
    run->add_option("--ram-fill", ram_fill,
                    "what SRAM and CCM SRAM hold at power-on: the pattern of SEED (decimal or 0x hex) or 'zero'"
                    " (default: a fixed seed)");
    std::optional<double> sensor_startup_ms;
    run->add_option("--sensor-startup", sensor_startup_ms,
                    "the sensor's register start-up time after power-on, in ms (default: the model's 11 ms;"
                    " 0: powered long before the microcontroller's reset)")
        ->check(CLI::Range(0.0, 10'000.0));
    bool no_fast_forward = false;
    run->add_flag("--no-fast-forward", no_fast_forward,
                  "execute every idle poll and delay loop instead of replaying identical ones (same outputs, slower)");

    uint16_t jtag_port = 0;
    CLI::Option* jtag = run->add_option("--jtag", jtag_port,
                                        "serve the chip's JTAG debug port to OpenOCD (remote_bitbang) on "
                                        "TCP PORT (0: any free port, printed)");
    run->add_option("--jtag-address", o.jtag_address,
                    "address the JTAG server listens on (default 127.0.0.1; anything else lets the "
                    "network reprogram the board)")
        ->default_val("127.0.0.1");
    run->add_flag("--jtag-wait", o.jtag_wait, "hold the core at reset until a debugger connects and lets it run");
    run->add_flag("--erased", o.erased,
                  "start with erased flash, as a new board (IMAGE lends its symbols only; needs --jtag)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::string msg = e.what();
        std::cerr << "vboard: " << msg << " (see vboard run --help)\n";
        return e.get_exit_code() != 0 ? e.get_exit_code() : 2;
    }

    try {
        if (!window.empty()) o.vcd_window = parse_window(window);
        if (jtag->count() > 0) o.jtag_port = jtag_port;
        o.fast_forward = !no_fast_forward;
        if (!ram_fill.empty()) o.ram_fill_seed = kx::board::parse_ram_fill(ram_fill);
        if (sensor_startup_ms) o.sensor_startup_ns = static_cast<uint64_t>(std::llround(*sensor_startup_ms * 1e6));
        kx::board::Session session(o);
        const kx::board::RunSummary s = session.run(std::cout);
        switch (s.stop.reason) {
            case kx::board::StopInfo::Reason::EmulatorError:
            case kx::board::StopInfo::Reason::BoardLimit:
                return 3;
            default:
                return 0;
        }
    } catch (const kx::board::OptionError& e) {
        std::cerr << "vboard: " << e.what() << "\n";
        return 2;
    } catch (const kx::board::gdb::ServerError& e) {
        std::cerr << "vboard: " << e.what() << "\n";
        return 2;
    } catch (const kx::board::ImageError& e) {
        std::cerr << "vboard: " << e.what() << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "vboard: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace

// Setting up the command line can throw too (it allocates): no exception leaves
// the program unreported.
int main(int argc, char** argv) {
    try {
        return vboard(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "vboard: " << e.what() << "\n";
        return 1;
    }
}
