// Motion scenarios: what the simulated sensor is experiencing at a given time.
//
// A scenario gives the true motion at t seconds (specific force in g as the
// accelerometer sees it: a board lying flat reads +1 g on Z; angular rate in
// degrees per second; die temperature in degrees Celsius). Optional noise is
// added on top, deterministically: the noise at a time depends only on the
// seed and that time in nanoseconds, never on how often or in which order the
// scenario is asked.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kx::sim {

struct Vec3 {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    friend bool operator==(const Vec3&, const Vec3&) = default;
};

struct Motion {
    Vec3 accel_g;
    Vec3 gyro_dps;
    double temp_c = 21.0;
    friend bool operator==(const Motion&, const Motion&) = default;
};

// Standard deviations of the Gaussian noise added per sample and channel.
struct NoiseSpec {
    double accel_g = 0.005;
    double gyro_dps = 0.1;
    double temp_c = 0.02;
};

// Parameters of the built-in scenarios; each scenario uses the ones it names.
struct ScenarioOptions {
    double rate_dps = 90.0;      // rotate-x, rotate-y, rotate-z
    double tilt_deg = 30.0;      // tilt: roll about X
    double vibration_hz = 50.0;  // vibration: sinusoid along Z on top of gravity
    double vibration_g = 0.5;    //   its amplitude
    double temp_c = 21.0;        // all but replay
    NoiseSpec noise;
};

// Raised for an unknown scenario name and for a replay file that cannot be
// used; the message names the file and line where there is one.
class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Scenario {
public:
    virtual ~Scenario() = default;

    // The noise-free motion at t_s seconds.
    virtual Motion truth(double t_s) const = 0;
    virtual std::string name() const = 0;

    // The motion the sensor measures at t_ns: truth plus the seeded noise.
    // Noise is Gaussian with the NoiseSpec deviations, independent per
    // channel: a std::mt19937_64 seeded with splitmix64(seed ^ splitmix64(t_ns))
    // feeds a Box-Muller transform written out here (no library
    // distribution), so the same seed and time give the same value on every
    // platform. Without a seed there is no noise.
    Motion sample(uint64_t t_ns) const;
    // The same, for a truth already computed for t_ns.
    Motion with_noise(Motion m, uint64_t t_ns) const;

    void set_noise(std::optional<uint64_t> seed, const NoiseSpec& noise = {});
    std::optional<uint64_t> noise_seed() const { return seed_; }
    const NoiseSpec& noise_spec() const { return noise_; }

private:
    std::optional<uint64_t> seed_;
    NoiseSpec noise_;
};

// One row of a motion recording.
struct MotionRow {
    double t_s = 0.0;
    Motion motion;
};

inline constexpr const char* kMotionCsvHeader = "t_s,ax_g,ay_g,az_g,gx_dps,gy_dps,gz_dps,temp_c";

// Parses a motion recording: the header line above, then one row of eight
// numbers per line with strictly increasing times. Blank lines are skipped;
// a UTF-8 byte-order mark and CRLF line ends (as spreadsheets save CSV) are
// taken as they are. Values beyond the sensor's full scale are accepted: the
// sensor saturates them, as the chip does, and counts them.
// `source` names the input in error messages ("motion.csv:7: ...").
std::vector<MotionRow> parse_motion_csv(std::istream& in, const std::string& source);

// A recording played back with linear interpolation between rows; before the
// first row it holds the first, after the last it holds the last.
std::unique_ptr<Scenario> make_replay_scenario(std::vector<MotionRow> rows, std::string name);

// Built-in names: "still", "rotate-x", "rotate-y", "rotate-z", "tilt",
// "vibration". Anything else is taken as the path of a motion recording when
// it ends in ".csv" or names an existing file; otherwise ScenarioError.
std::unique_ptr<Scenario> make_scenario(const std::string& name_or_csv_path,
                                        std::optional<uint64_t> noise_seed = std::nullopt,
                                        const ScenarioOptions& options = {});

std::vector<std::string> scenario_names();

}  // namespace kx::sim
