#include "batch_plot.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>  // environ, for posix_spawnp

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>

#include "output_file.h"
#include "text_format.h"

namespace kx::board {

namespace {

namespace fs = std::filesystem;

// A gnuplot single-quoted string: no escapes but a doubled quote.
std::string quoted(const std::string& text) {
    // The text it's becomes 'it''s', so a quote in a path or title cannot end the string early.
    std::string q = "'";
    for (char c : text) {
        q.push_back(c);
        if (c == '\'') q.push_back('\'');
    }
    return q + "'";
}

std::string number(double v) {
    // Nine significant digits need at most 16 characters here, sign and exponent included, so the
    // buffer has room to spare.
    char b[32];
    (void)std::snprintf(b, sizeof b, "%.9g", v);
    return b;
}

// A value axis fitted to the data with a little room above and below, and at
// least `min_span` tall: a still board's flat lines sit in the middle of a
// readable range rather than on an axis edge (or in gnuplot's "empty range").
struct Range {
    double lo = 0, hi = 0;
    bool any = false;
    void take(double v) {
        // NaN and infinities are skipped, because one of them would spoil the limits for the whole
        // panel.
        if (!std::isfinite(v)) return;
        // The first value sets both ends, so the initial zeros never pull the range towards 0.
        lo = any ? std::min(lo, v) : v;
        hi = any ? std::max(hi, v) : v;
        any = true;
    }
    std::string text(double min_span) const {
        // Without any data the range starts as 0 to 0 and is widened below to min_span around 0,
        // which still gives gnuplot a valid axis.
        double a = any ? lo : 0, b = any ? hi : 0;
        // Five percent of the spread goes on each side: data from 0 to 1 gives [-0.05:1.05].
        const double margin = 0.05 * (b - a);
        a -= margin;
        b += margin;
        if (b - a < min_span) {
            // Widened around the middle: a flat 25 with a min_span of 0.5 gives [24.75:25.25].
            const double mid = (a + b) / 2;
            a = mid - min_span / 2;
            b = mid + min_span / 2;
        }
        char range[64];
        (void)std::snprintf(range, sizeof range, "[%.9g:%.9g]", a, b);
        return range;
    }
};

// The narrowest value axes: a quiet sensor's line looks flat in them, rather
// than its last-digit wobble filling the panel.
constexpr double kAccelSpan = 0.02;  // g
constexpr double kGyroSpan = 1.0;    // dps
constexpr double kTempSpan = 0.5;    // degC

// The common head of both scripts. The x axis is drawn widest and first, so
// that where the three axes read the same (a still board's x and y) it still
// shows around the others; the colours are told apart also by readers with a
// red-green deficiency.
void script_head(std::ostream& out, const fs::path& png) {
    // The cairo terminal is used where this gnuplot has it, the plain png one otherwise. The
    // script sets png only if it is not defined yet, so the value render passes with -e wins,
    // while a script run by hand draws straight to the final name. The '?' declared as missing is
    // what plot_batch writes for a reading that is not valid.
    out << "if (strstrt(GPVAL_TERMINALS, 'pngcairo') > 0) {\n"
           "    set terminal pngcairo size 1200,1200\n"
           "} else {\n"
           "    set terminal png truecolor size 1200,1200\n"
           "}\n"
           "# the run draws into a temporary name and renames it when done\n"
        << "if (!exists('png')) png = " << quoted(png.string()) << "\n"
        << "set output png\n"
           "set termoption noenhanced\n"  // names such as my_motion.csv are not markup
           "set datafile missing '?'\n"
           "set grid\n"
           "set key outside right\n"
           "set lmargin 12\n"  // the three panels share one time axis: keep their left edges in line
           "set style line 1 lc rgb '#d55e00' lw 4\n"    // x
           "set style line 2 lc rgb '#009e73' lw 2.5\n"  // y
           "set style line 3 lc rgb '#0072b2' lw 1.2\n"  // z
           "set style line 4 lc rgb '#cc79a7' lw 2\n";   // temperature
}

std::string title_with(const std::string& what, const PlotOptions& options) {
    // With a context the title reads "what  (context)"; an empty context adds no brackets.
    return options.context.empty() ? what : what + "  (" + options.context + ")";
}

// Writes one file through OutputFile; false with the reason in `error`.
bool write_file(const fs::path& path, const std::function<void(std::ostream&)>& body, std::string& error) {
    OutputFile file(path);
    // The body is skipped when the file has already failed; the result of commit then decides
    // between success and the error text.
    if (!file.failed()) body(file.stream());
    if (file.commit()) return true;
    error = file.error();
    return false;
}

fs::path log_of(const fs::path& png) {
    fs::path log = png;
    return log.replace_extension(".log");
}

fs::path partial(fs::path p) { return p += ".partial"; }

// Runs gnuplot on the script: the picture goes to a temporary name, renamed
// once gnuplot succeeded; its chatter goes to NAME.log.
PlotOutcome render(const fs::path& png, const fs::path& data, const fs::path& script, const PlotOptions& options,
                   Gnuplot* started) {
    PlotOutcome outcome;
    outcome.files = {data, script};
    const fs::path log = log_of(png), partial_png = partial(png), partial_log = partial(log);
    std::optional<Gnuplot> now;
    Gnuplot& gnuplot = started ? *started : now.emplace(png, options, false);
    const int status = gnuplot.draw(partial_png, script);
    std::error_code ignored;
    if (status < 0) {
        fs::remove(partial_log, ignored);
        const int err = gnuplot.start_error();
        const std::string why = err == ENOENT ? "not found" : std::strerror(err);
        outcome.status = PlotStatus::GnuplotMissing;
        outcome.message = "warning: " + options.gnuplot + " " + why + ": no " + png.filename().string() +
                          " drawn (install gnuplot-nox); data in " + data.string();
        return outcome;
    }
    if (std::rename(partial_log.c_str(), log.c_str()) == 0) outcome.files.push_back(log);
    std::error_code ec;
    const bool drawn = fs::file_size(partial_png, ec) > 0 && !ec;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !drawn ||
        std::rename(partial_png.c_str(), png.c_str()) != 0) {
        fs::remove(partial_png, ignored);
        outcome.status = PlotStatus::GnuplotFailed;
        outcome.message = "warning: " + options.gnuplot + " failed to draw " + png.string() + " from " +
                          script.string() + " (see " + log.string() + ")";
        return outcome;
    }
    outcome.files.push_back(png);
    outcome.status = PlotStatus::Written;
    return outcome;
}

PlotOutcome plot(const fs::path& png_in, const std::function<void(std::ostream&)>& data_body,
                 const std::function<void(std::ostream&, const fs::path& data, const fs::path& png)>& script_body,
                 const PlotOptions& options, Gnuplot* gnuplot) {
    const fs::path png = fs::absolute(png_in);
    fs::path data = png, script = png;
    data.replace_extension(".dat");
    script.replace_extension(".gp");
    PlotOutcome outcome;
    std::string error;
    if (!write_file(data, data_body, error)) {
        outcome.status = PlotStatus::WriteFailed;
        outcome.message = error;
        return outcome;
    }
    outcome.files.push_back(data);
    if (!write_file(script, [&](std::ostream& out) { script_body(out, data, png); }, error)) {
        outcome.status = PlotStatus::WriteFailed;
        outcome.message = error;
        return outcome;
    }
    return render(png, data, script, options, gnuplot);
}

}  // namespace

Gnuplot::Gnuplot(const fs::path& png, const PlotOptions& options, bool ahead)
    : log_partial_(partial(log_of(fs::absolute(png)))) {
    // A socket rather than a pipe: a gnuplot that died takes our write as an
    // error (MSG_NOSIGNAL), not as a SIGPIPE that ends the board.
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        start_error_ = errno;
        return;
    }
    std::string program = options.gnuplot;
    std::vector<char*> argv{program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_partial_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // A group of its own: a Ctrl-C at the terminal, which asks the run to
    // finish its outputs, does not kill the plot half-drawn.
    // And every signal open to it, whatever the thread that starts it
    // blocks (the plots' threads block the run's stop signals).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    pid_t pid = 0;
    const int err = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(ends[1]);
    if (err != 0) {
        ::close(ends[0]);
        start_error_ = err;
        std::error_code ignored;
        fs::remove(log_partial_, ignored);
        return;
    }
    pid_ = pid;
    commands_ = ends[0];
    if (ahead) {
        // A small picture with text, into nothing: what its terminal sets up
        // once for the process is then done; then back to gnuplot's defaults
        // for the script.
        static constexpr char kWarmUp[] =
            "if (strstrt(GPVAL_TERMINALS, 'pngcairo') > 0) { set terminal pngcairo size 200,100 }\n"
            "set output '/dev/null'\n"
            "set yrange [0:1]\n"
            "plot 0 title 'x'\n"
            "unset output\n"
            "reset session\n";
        (void)::send(commands_, kWarmUp, sizeof kWarmUp - 1, MSG_NOSIGNAL);
    }
}

Gnuplot::~Gnuplot() {
    // One never asked to draw: stopped, and its log goes.
    if (pid_ >= 0) {
        (void)::kill(pid_, SIGTERM);
        (void)finish();
        std::error_code ignored;
        fs::remove(log_partial_, ignored);
    }
}

int Gnuplot::finish() {
    ::close(commands_);  // the end of its input: gnuplot exits when done
    commands_ = -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
}

int Gnuplot::draw(const fs::path& partial_png, const fs::path& script) {
    if (pid_ < 0) return -1;
    const std::string commands = "png = " + quoted(partial_png.string()) + "\nload " + quoted(script.string()) + "\n";
    (void)::send(commands_, commands.data(), commands.size(), MSG_NOSIGNAL);
    return finish();
}

PlotOutcome plot_batch(std::span<const BatchSample> samples, const fs::path& png, const PlotOptions& options,
                       Gnuplot* gnuplot) {
    if (samples.empty()) return {PlotStatus::NoSamples, "warning: no FIFO batch to plot: no plot written", {}};

    const uint64_t t0 = samples.front().t_ns;
    const auto ms = [t0](const BatchSample& s) { return static_cast<double>(s.t_ns - t0) / 1e6; };
    Range accel, gyro, temp;
    for (const BatchSample& s : samples) {
        for (float v : {s.ax, s.ay, s.az}) accel.take(v);
        gyro.take(s.gx);
        if (s.gy_valid) gyro.take(s.gy);
        if (s.gz_valid) gyro.take(s.gz);
        if (s.temp_valid) temp.take(s.temp);
    }
    const double last_ms = ms(samples.back());

    const auto data = [&](std::ostream& out) {
        const auto cell = [](bool written, float value) { return written ? float_text(value) : std::string("?"); };
        out << "# t_ms accel_x_g accel_y_g accel_z_g gyro_x_dps gyro_y_dps gyro_z_dps temp_c\n";
        for (const BatchSample& s : samples) {
            out << float_text(static_cast<float>(ms(s))) << ' ' << float_text(s.ax) << ' ' << float_text(s.ay) << ' '
                << float_text(s.az) << ' ' << float_text(s.gx) << ' ' << cell(s.gy_valid, s.gy) << ' '
                << cell(s.gz_valid, s.gz) << ' ' << cell(s.temp_valid, s.temp) << '\n';
        }
    };
    const auto script = [&](std::ostream& out, const fs::path& dat, const fs::path& pic) {
        const std::string d = quoted(dat.string());
        script_head(out, pic);
        out << "set multiplot layout 3,1 title "
            << quoted(title_with("FIFO batch " + std::to_string(samples.front().batch) + ", first sample at " +
                                     float_text(static_cast<float>(static_cast<double>(t0) / 1e9)) + " s",
                                 options))
            << "\n"
            << "set xrange [0:" << number(last_ms > 0 ? last_ms : 1) << "]\n"
            << "set xlabel 'time since first sample (ms)'\n"
            << "set ylabel 'acceleration (g)'\n"
            << "set yrange " << accel.text(kAccelSpan) << "\n"
            << "plot " << d << " using 1:2 with lines ls 1 title 'x', '' using 1:3 with lines ls 2 title 'y', "
            << "'' using 1:4 with lines ls 3 title 'z'\n"
            << "set ylabel 'angular rate (dps)'\n"
            << "set yrange " << gyro.text(kGyroSpan) << "\n"
            << "plot " << d << " using 1:5 with lines ls 1 title 'x', '' using 1:6 with lines ls 2 title 'y', "
            << "'' using 1:7 with lines ls 3 title 'z'\n"
            << "set ylabel 'temperature (°C)'\n"
            << "set yrange " << temp.text(kTempSpan) << "\n"
            << "plot " << d << " using 1:8 with lines ls 4 title 'die'\n"
            << "unset multiplot\n";
    };
    return plot(png, data, script, options, gnuplot);
}

PlotOutcome plot_run(std::span<const BatchStats> batches, const fs::path& png, const PlotOptions& options,
                     Gnuplot* gnuplot) {
    if (batches.empty()) return {PlotStatus::NoSamples, "warning: no FIFO batch to plot: no plot written", {}};

    // A batch stands at the middle of the time its packets were sampled.
    const auto at_s = [](const BatchStats& b) { return static_cast<double>(b.first_ns + b.last_ns) / 2e9; };
    Range accel, gyro, temp;
    for (const BatchStats& b : batches) {
        for (size_t c = 0; c < BatchStats::kChannels; ++c) {
            Range& r = c < 3 ? accel : c < 6 ? gyro : temp;
            r.take(b.low[c]);
            r.take(b.high[c]);
        }
    }
    double from = at_s(batches.front()), to = at_s(batches.back());
    if (!(to > from)) {
        from -= 0.5;
        to += 0.5;
    }

    const auto data = [&](std::ostream& out) {
        out << "# t_s batch, then mean low high of accel_x_g accel_y_g accel_z_g gyro_x_dps gyro_y_dps "
               "gyro_z_dps temp_c\n";
        for (const BatchStats& b : batches) {
            out << number(at_s(b)) << ' ' << b.batch;
            for (size_t c = 0; c < BatchStats::kChannels; ++c)
                out << ' ' << number(b.mean[c]) << ' ' << number(b.low[c]) << ' ' << number(b.high[c]);
            out << '\n';
        }
    };
    // Channel c's mean is column 3 + 3c, its range the two after it.
    const auto series = [](const std::string& d, size_t c, int style, const char* name) {
        const std::string mean = std::to_string(3 + 3 * c), low = std::to_string(4 + 3 * c),
                          high = std::to_string(5 + 3 * c);
        return d + " using 1:" + low + ":" + high + " with filledcurves ls " + std::to_string(style) +
               " fs transparent solid 0.2 noborder notitle, " + d + " using 1:" + mean + " with lines ls " +
               std::to_string(style) + " title '" + name + "'";
    };
    const auto script = [&](std::ostream& out, const fs::path& dat, const fs::path& pic) {
        const std::string d = quoted(dat.string());
        script_head(out, pic);
        out << "set multiplot layout 3,1 title "
            << quoted(title_with("all " + std::to_string(batches.size()) +
                                     " FIFO batches: mean (line) and range (band) of each",
                                 options))
            << "\n"
            << "set xrange [" << number(from) << ":" << number(to) << "]\n"
            << "set xlabel 'time (s)'\n"
            << "set ylabel 'acceleration (g)'\n"
            << "set yrange " << accel.text(kAccelSpan) << "\n"
            << "plot " << series(d, 0, 1, "x") << ", " << series(d, 1, 2, "y") << ", " << series(d, 2, 3, "z") << "\n"
            << "set ylabel 'angular rate (dps)'\n"
            << "set yrange " << gyro.text(kGyroSpan) << "\n"
            << "plot " << series(d, 3, 1, "x") << ", " << series(d, 4, 2, "y") << ", " << series(d, 5, 3, "z") << "\n"
            << "set ylabel 'temperature (°C)'\n"
            << "set yrange " << temp.text(kTempSpan) << "\n"
            << "plot " << series(d, 6, 4, "die") << "\n"
            << "unset multiplot\n";
    };
    return plot(png, data, script, options, gnuplot);
}

}  // namespace kx::board
