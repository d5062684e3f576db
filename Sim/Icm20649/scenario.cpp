#include "scenario.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>

#include "splitmix64.h"

namespace kx::sim {
namespace {

// Uniform in [0, 1) from the top 53 bits.
double unit_interval(std::mt19937_64& gen) {
    return static_cast<double>(gen() >> 11) * 0x1.0p-53;
}

// Box-Muller: two standard normals per two uniforms.
void standard_normals(std::mt19937_64& gen, double* out, int n) {
    for (int i = 0; i < n; i += 2) {
        const double u1 = 1.0 - unit_interval(gen);  // (0, 1]: log stays finite
        const double u2 = unit_interval(gen);
        const double r = std::sqrt(-2.0 * std::log(u1));
        const double theta = 2.0 * std::numbers::pi * u2;
        out[i] = r * std::cos(theta);
        if (i + 1 < n) out[i + 1] = r * std::sin(theta);
    }
}

constexpr double kDegToRad = std::numbers::pi / 180.0;

class Still final : public Scenario {
public:
    explicit Still(double temp_c) : temp_c_(temp_c) {}
    Motion truth(double) const override { return {{0.0, 0.0, 1.0}, {}, temp_c_}; }
    std::string name() const override { return "still"; }

private:
    double temp_c_;
};

// The board turns at a constant rate about one of its own axes, starting flat.
// Gravity, as the accelerometer sees it, turns the opposite way in the board's
// frame: about X by angle a it reads (0, sin a, cos a), about Y (-sin a, 0, cos a).
class Rotate final : public Scenario {
public:
    Rotate(char axis, double rate_dps, double temp_c) : axis_(axis), rate_dps_(rate_dps), temp_c_(temp_c) {}
    Motion truth(double t_s) const override {
        const double a = rate_dps_ * t_s * kDegToRad;
        Motion m{{0.0, 0.0, 1.0}, {}, temp_c_};
        switch (axis_) {
            case 'x':
                m.accel_g = {0.0, std::sin(a), std::cos(a)};
                m.gyro_dps.x = rate_dps_;
                break;
            case 'y':
                m.accel_g = {-std::sin(a), 0.0, std::cos(a)};
                m.gyro_dps.y = rate_dps_;
                break;
            default:
                m.gyro_dps.z = rate_dps_;
                break;
        }
        return m;
    }
    std::string name() const override { return std::string("rotate-") + axis_; }

private:
    char axis_;
    double rate_dps_;
    double temp_c_;
};

// Resting, rolled by a fixed angle about X.
class Tilt final : public Scenario {
public:
    Tilt(double angle_deg, double temp_c) : angle_(angle_deg * kDegToRad), temp_c_(temp_c) {}
    Motion truth(double) const override { return {{0.0, std::sin(angle_), std::cos(angle_)}, {}, temp_c_}; }
    std::string name() const override { return "tilt"; }

private:
    double angle_;
    double temp_c_;
};

// Flat, shaken up and down: a sinusoid along Z on top of gravity.
class Vibration final : public Scenario {
public:
    Vibration(double hz, double amplitude_g, double temp_c) : hz_(hz), amplitude_g_(amplitude_g), temp_c_(temp_c) {}
    Motion truth(double t_s) const override {
        const double s = amplitude_g_ * std::sin(2.0 * std::numbers::pi * hz_ * t_s);
        return {{0.0, 0.0, 1.0 + s}, {}, temp_c_};
    }
    std::string name() const override { return "vibration"; }

private:
    double hz_;
    double amplitude_g_;
    double temp_c_;
};

}  // namespace

Motion Scenario::sample(uint64_t t_ns) const {
    return with_noise(truth(static_cast<double>(t_ns) * 1e-9), t_ns);
}

Motion Scenario::with_noise(Motion m, uint64_t t_ns) const {
    if (!seed_) return m;
    // The generator is keyed by (seed, time) alone, so the noise at a time is
    // the same however often, and in whatever order, times are asked for.
    std::mt19937_64 gen(splitmix64(*seed_ ^ splitmix64(t_ns)));
    double z[7];
    standard_normals(gen, z, 7);
    m.accel_g.x += noise_.accel_g * z[0];
    m.accel_g.y += noise_.accel_g * z[1];
    m.accel_g.z += noise_.accel_g * z[2];
    m.gyro_dps.x += noise_.gyro_dps * z[3];
    m.gyro_dps.y += noise_.gyro_dps * z[4];
    m.gyro_dps.z += noise_.gyro_dps * z[5];
    m.temp_c += noise_.temp_c * z[6];
    return m;
}

void Scenario::set_noise(std::optional<uint64_t> seed, const NoiseSpec& noise) {
    seed_ = seed;
    noise_ = noise;
}

std::vector<std::string> scenario_names() {
    return {"still", "rotate-x", "rotate-y", "rotate-z", "tilt", "vibration"};
}

std::unique_ptr<Scenario> make_scenario(const std::string& name, std::optional<uint64_t> noise_seed,
                                        const ScenarioOptions& options) {
    std::unique_ptr<Scenario> s;
    if (name == "still") {
        s = std::make_unique<Still>(options.temp_c);
    } else if (name == "rotate-x" || name == "rotate-y" || name == "rotate-z") {
        s = std::make_unique<Rotate>(name.back(), options.rate_dps, options.temp_c);
    } else if (name == "tilt") {
        s = std::make_unique<Tilt>(options.tilt_deg, options.temp_c);
    } else if (name == "vibration") {
        s = std::make_unique<Vibration>(options.vibration_hz, options.vibration_g, options.temp_c);
    } else if (name.ends_with(".csv") || std::filesystem::is_regular_file(name)) {
        std::ifstream in(name);
        if (!in) throw ScenarioError(name + ": cannot open motion recording");
        s = make_replay_scenario(parse_motion_csv(in, name), name);
    } else {
        std::string known;
        for (const std::string& n : scenario_names()) known += (known.empty() ? "" : ", ") + n;
        throw ScenarioError("unknown scenario '" + name + "': expected one of " + known +
                            ", or the path of a .csv motion recording");
    }
    s->set_noise(noise_seed, options.noise);
    return s;
}

}  // namespace kx::sim
