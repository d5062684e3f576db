// libFuzzer target: a motion recording as `vboard run --scenario FILE.csv`
// reads it, played back through the sensor model. The parser either takes
// the file or refuses it with a ScenarioError that names the file and the
// line; what it takes plays back as finite motion at every time, which the
// sensor turns into register values (saturated, as the chip does).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "scenario.h"

namespace {

[[noreturn]] void broken(const std::string& what) {
    std::fprintf(stderr, "scenario_fuzzer: %s\n", what.c_str());
    std::abort();
}

bool finite(const kx::sim::Motion& m) {
    return std::isfinite(m.accel_g.x) && std::isfinite(m.accel_g.y) && std::isfinite(m.accel_g.z) &&
           std::isfinite(m.gyro_dps.x) && std::isfinite(m.gyro_dps.y) && std::isfinite(m.gyro_dps.z) &&
           std::isfinite(m.temp_c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream in(text);
    std::vector<kx::sim::MotionRow> rows;
    try {
        rows = kx::sim::parse_motion_csv(in, "motion.csv");
    } catch (const kx::sim::ScenarioError& e) {
        const std::string what = e.what();
        if (what.rfind("motion.csv: ", 0) != 0 && what.rfind("motion.csv:", 0) != 0) broken("an error that does not name the file: " + what);
        return 0;
    }
    if (rows.empty()) broken("a recording without rows was taken");
    for (size_t i = 0; i < rows.size(); ++i) {
        if (!std::isfinite(rows[i].t_s) || !finite(rows[i].motion)) broken("a row that is not finite was taken");
        if (i > 0 && !(rows[i].t_s > rows[i - 1].t_s)) broken("times that do not increase were taken");
    }
    const std::vector<kx::sim::MotionRow> kept = rows;
    const auto scenario = kx::sim::make_replay_scenario(std::move(rows), "motion.csv");
    // At every row, halfway to the next, and outside the recording.
    std::vector<double> times{kept.front().t_s - 1.0, kept.back().t_s + 1.0};
    for (size_t i = 0; i < kept.size() && i < 64; ++i) {
        times.push_back(kept[i].t_s);
        if (i + 1 < kept.size()) times.push_back(kept[i].t_s / 2 + kept[i + 1].t_s / 2);
    }
    for (const double t : times) {
        if (!std::isfinite(t)) continue;
        if (!finite(scenario->truth(t))) broken("the recording plays back motion that is not finite at t = " + std::to_string(t));
    }
    return 0;
}
