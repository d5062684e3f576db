// kx_bench: what the firmware costs, how much of the sensor's data it keeps,
// and how reliably it runs, measured on the image itself (its ELF and map file,
// and the virtual board). Prints one table and writes the same figures as JSON.
// Figures never fail the run: a missed goal is said next to the figure.
#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "footprint.h"
#include "report.h"

namespace fs = std::filesystem;
using kx::bench::Report;
using kx::bench::Verdict;

namespace {

struct Options {
    std::string elf = KX_DEFAULT_ELF;
    std::string map;
    std::string source_dir = KX_SOURCE_DIR;
    std::string json_out = "out/bench.json";
};

constexpr uint64_t kFlashGoal = 8 * 1024;
constexpr uint64_t kRamOutsideGoal = 128;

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
        const ModuleCost& c = f.modules.at(m);
        r.add(std::string("  ") + module_name(m), "flash " + bytes(c.flash) + ", RAM " + bytes(c.ram));
        modules[module_name(m)] = {{"flash_bytes", c.flash}, {"ram_bytes", c.ram}};
    }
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

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{"Benchmarks of the firmware image: footprint, batch cost, capture, board speed, reliability"};
    app.add_option("--elf", o.elf, "firmware image")->check(CLI::ExistingFile);
    app.add_option("--map", o.map, "its linker map file (default: next to the image)");
    app.add_option("--source-dir", o.source_dir, "source tree, to tell the modules apart");
    app.add_option("--json", o.json_out, "where to write the figures");
    CLI11_PARSE(app, argc, argv);
    if (o.map.empty()) o.map = fs::path(o.elf).replace_extension(".map").string();

    Report report;
    try {
        footprint_figures(o, report);
    } catch (const std::exception& e) {
        std::cerr << "kx_bench: " << e.what() << "\n";
        return 1;
    }
    report.print(std::cout);
    if (const fs::path dir = fs::path(o.json_out).parent_path(); !dir.empty()) fs::create_directories(dir);
    std::ofstream(o.json_out) << report.json().dump(2) << '\n';
    std::cout << "\nfigures written to " << o.json_out << "\n";
    return 0;
}
