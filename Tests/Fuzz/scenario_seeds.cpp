// Writes the shipped motion scenarios as recordings, the scenario fuzz
// target's seeds: each built-in scenario sampled every 20 ms for 1 s, in the
// format `--scenario FILE.csv` reads. Usage: kx_scenario_seeds DIR
#include <cstdio>
#include <fstream>
#include <string>

#include "scenario.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kx_scenario_seeds DIR\n");
        return 2;
    }
    for (const std::string& name : kx::sim::scenario_names()) {
        const auto scenario = kx::sim::make_scenario(name);
        std::ofstream out(std::string(argv[1]) + "/" + name + ".csv");
        out << kx::sim::kMotionCsvHeader << "\n";
        for (int i = 0; i <= 50; ++i) {
            const double t = i * 0.02;
            const kx::sim::Motion m = scenario->truth(t);
            char line[256];
            (void)std::snprintf(line, sizeof line, "%.3f,%.6g,%.6g,%.6g,%.6g,%.6g,%.6g,%.4g\n", t, m.accel_g.x, m.accel_g.y,
                                m.accel_g.z, m.gyro_dps.x, m.gyro_dps.y, m.gyro_dps.z, m.temp_c);
            out << line;
        }
    }
    return 0;
}
