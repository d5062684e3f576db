// Motion recordings: parsing the CSV and playing it back.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <istream>
#include <string_view>

#include "scenario.h"

namespace kx::sim {
namespace {

// Turns the text of a motion recording into rows and serves those rows as a scenario that answers
// for times between them. parse_motion_csv works line by line on trimmed views of the text and
// throws ScenarioError at the first line it cannot use. make_replay_scenario checks the rows
// again, since a caller may have built them without the parser, and moves them into Replay. Both
// insist on at least one row and strictly rising times, which Replay::truth relies on without
// checking.
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kColumns[8] = {"t_s", "ax_g", "ay_g", "az_g", "gx_dps", "gy_dps", "gz_dps", "temp_c"};

// Stripping \r here is what lets CRLF files through, as getline removes only the \n. The result is
// a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// A line with n commas gives n + 1 fields, empty ones included: "1,,2," yields "1", "", "2" and
// "". A trailing comma therefore fails the eight-field check.
std::vector<std::string_view> split(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    while (true) {
        const size_t comma = line.find(',', start);
        fields.push_back(trim(line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return fields;
}

class Replay final : public Scenario {
public:
    Replay(std::vector<MotionRow> rows, std::string name) : rows_(std::move(rows)), name_(std::move(name)) {}

    Motion truth(double t_s) const override {
        // For a numeric time these two returns also cover a one-row recording and keep the search
        // below off begin() and end(), so both neighbours exist.
        if (t_s <= rows_.front().t_s) return rows_.front().motion;
        if (t_s >= rows_.back().t_s) return rows_.back().motion;
        // Finds the first row strictly later than t_s, so a time equal to a row's makes that row
        // `a`, with f = 0.
        const auto next = std::upper_bound(rows_.begin(), rows_.end(), t_s,
                                           [](double t, const MotionRow& r) { return t < r.t_s; });
        const MotionRow& b = *next;
        const MotionRow& a = *(next - 1);
        // In halves and weighted, so that rows far apart (1e308 and -1e308)
        // give the finite values between them rather than an overflow.
        const double f = std::clamp((t_s / 2 - a.t_s / 2) / (b.t_s / 2 - a.t_s / 2), 0.0, 1.0);
        // With rows at 1 s and 3 s, t_s = 1.5 gives f = (0.75 - 0.5) / (1.5 - 0.5) = 0.25, so
        // values 0 and 8 give 2.
        auto lerp = [f](double x, double y) { return x * (1 - f) + y * f; };
        auto lerp3 = [&](const Vec3& x, const Vec3& y) { return Vec3{lerp(x.x, y.x), lerp(x.y, y.y), lerp(x.z, y.z)}; };
        return {lerp3(a.motion.accel_g, b.motion.accel_g), lerp3(a.motion.gyro_dps, b.motion.gyro_dps),
                lerp(a.motion.temp_c, b.motion.temp_c)};
    }
    std::string name() const override { return name_; }

private:
    std::vector<MotionRow> rows_;
    std::string name_;
};

}  // namespace

std::vector<MotionRow> parse_motion_csv(std::istream& in, const std::string& source) {
    auto fail = [&](size_t line_no, const std::string& what) -> ScenarioError {
        return ScenarioError(source + (line_no ? ":" + std::to_string(line_no) : std::string()) + ": " + what);
    };

    std::string line;
    size_t line_no = 0;
    bool have_header = false;
    std::vector<MotionRow> rows;
    while (std::getline(in, line)) {
        ++line_no;
        // This view and the fields cut from it point into `line`, which the next getline
        // overwrites; only the parsed doubles are kept.
        std::string_view text = trim(line);
        if (line_no == 1) {
            // Spreadsheets save "CSV UTF-8" with a byte-order mark; a UTF-16
            // file would fail further down with a confusing message.
            if (text.starts_with(kUtf8Bom)) text = trim(text.substr(kUtf8Bom.size()));
            if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF"))
                throw fail(line_no, "the file is UTF-16 text: save it as CSV (UTF-8 or plain ASCII)");
        }
        if (!have_header) {
            if (text.empty()) continue;  // leading blank lines
            const auto fields = split(text);
            bool ok = fields.size() == 8;
            for (size_t i = 0; ok && i < 8; ++i) ok = fields[i] == kColumns[i];
            if (!ok) throw fail(line_no, std::string("missing header: expected '") + kMotionCsvHeader + "'");
            have_header = true;
            continue;
        }
        if (text.empty()) continue;
        const auto fields = split(text);
        if (fields.size() != 8) {
            throw fail(line_no, "expected 8 comma-separated numbers, got " + std::to_string(fields.size()));
        }
        double v[8];
        for (size_t i = 0; i < 8; ++i) {
            const std::string_view f = fields[i];
            const auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), v[i]);
            // from_chars stops at the first character it cannot use, so the end check is what
            // refuses "1.5g". A value too large for a double, such as 1e999, fails through ec.
            if (f.empty() || ec != std::errc() || end != f.data() + f.size()) {
                throw fail(line_no, "field " + std::to_string(i + 1) + " (" + std::string(kColumns[i]) +
                                        ") is not a number: '" + std::string(f) + "'");
            }
            // from_chars accepts "inf" and "nan", which would otherwise spread through the
            // interpolation.
            if (!std::isfinite(v[i])) {
                throw fail(line_no, "field " + std::to_string(i + 1) + " (" + std::string(kColumns[i]) +
                                        ") is not a finite number: '" + std::string(f) + "'");
            }
        }
        // Equal times are refused too: they would leave no interval to divide by in Replay::truth.
        if (!rows.empty() && !(v[0] > rows.back().t_s)) {
            throw fail(line_no, "time " + std::string(fields[0]) + " s is not after the previous row's time");
        }
        rows.push_back({v[0], {{v[1], v[2], v[3]}, {v[4], v[5], v[6]}, v[7]}});
    }
    if (!have_header) throw fail(0, "empty file");
    if (rows.empty()) throw fail(0, "no motion rows after the header");
    return rows;
}

std::unique_ptr<Scenario> make_replay_scenario(std::vector<MotionRow> rows, std::string name) {
    if (rows.empty()) throw ScenarioError(name + ": no motion rows");
    for (size_t i = 1; i < rows.size(); ++i) {
        // The negated comparison also refuses a NaN time, which `<=` would let pass.
        if (!(rows[i].t_s > rows[i - 1].t_s)) throw ScenarioError(name + ": row times must increase");
    }
    return std::make_unique<Replay>(std::move(rows), std::move(name));
}

}  // namespace kx::sim
