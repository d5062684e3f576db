#include "batch_plot.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>  // environ, for posix_spawnp

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "text_format.h"

namespace kx::board {

namespace {

// A gnuplot single-quoted string: no escapes but a doubled quote.
std::string quoted(const std::filesystem::path& path) {
    std::string text = "'";
    for (char c : path.string()) {
        text.push_back(c);
        if (c == '\'') text.push_back('\'');
    }
    return text + "'";
}

void write_data(std::span<const BatchSample> samples, const std::filesystem::path& path) {
    std::ofstream out(path);
    out.exceptions(std::ios::failbit | std::ios::badbit);
    const uint64_t t0 = samples.front().t_ns;
    const auto cell = [](bool written, float value) { return written ? float_text(value) : std::string("?"); };
    out << "# t_ms accel_x_g accel_y_g accel_z_g gyro_x_dps gyro_y_dps gyro_z_dps\n";
    for (const BatchSample& s : samples) {
        out << float_text(static_cast<float>(static_cast<double>(s.t_ns - t0) / 1e6)) << ' ' << float_text(s.ax)
            << ' ' << float_text(s.ay) << ' ' << float_text(s.az) << ' ' << float_text(s.gx) << ' '
            << cell(s.gy_valid, s.gy) << ' ' << cell(s.gz_valid, s.gz) << '\n';
    }
}

void write_script(std::span<const BatchSample> samples, const std::filesystem::path& data,
                  const std::filesystem::path& png, const std::filesystem::path& path) {
    std::ofstream out(path);
    out.exceptions(std::ios::failbit | std::ios::badbit);
    const std::string d = quoted(data);
    out << "if (strstrt(GPVAL_TERMINALS, 'pngcairo') > 0) {\n"
           "    set terminal pngcairo size 1200,900\n"
           "} else {\n"
           "    set terminal png size 1200,900\n"
           "}\n"
        << "set output " << quoted(png) << "\n"
        << "set datafile missing '?'\n"
           "set grid\n"
           "set offsets 0, 0, graph 0.05, graph 0.05\n"  // lines on a range edge stay visible
           "set key outside right\n"
        << "set multiplot layout 2,1 title 'FIFO batch " << samples.front().batch << ", first sample at "
        << float_text(static_cast<float>(static_cast<double>(samples.front().t_ns) / 1e9)) << " s'\n"
        << "set ylabel 'acceleration (g)'\n"
           "set xlabel 'time since first sample (ms)'\n"
        << "plot " << d << " using 1:2 with lines title 'x', '' using 1:3 with lines title 'y', "
        << "'' using 1:4 with lines title 'z'\n"
        << "set ylabel 'angular rate (dps)'\n"
        << "plot " << d << " using 1:5 with lines title 'x', '' using 1:6 with lines title 'y', "
        << "'' using 1:7 with lines title 'z'\n"
        << "unset multiplot\n";
}

}  // namespace

PlotOutcome plot_batch(std::span<const BatchSample> samples, const std::filesystem::path& png,
                       const PlotOptions& options) {
    if (samples.empty()) return {PlotStatus::NoSamples, "warning: no FIFO batch to plot: no plot written"};

    const std::filesystem::path target = std::filesystem::absolute(png);
    std::filesystem::path data = target, script = target;
    data.replace_extension(".dat");
    script.replace_extension(".gp");
    write_data(samples, data);
    write_script(samples, data, target, script);
    std::filesystem::remove(target);  // so a stale picture never passes for a new one

    // gnuplot's own chatter (e.g. "empty y range" for a still board) goes to a
    // log beside the script instead of the run's terminal; a failure points there.
    std::filesystem::path log = target;
    log.replace_extension(".log");
    std::string program = options.gnuplot, script_arg = script.string();
    std::vector<char*> argv{program.data(), script_arg.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    const int err = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        const std::string why = err == ENOENT ? "not found" : std::strerror(err);
        return {PlotStatus::GnuplotMissing, "warning: " + program + " " + why + ": no plot written (install gnuplot-nox); data in " +
                                                data.string()};
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::error_code ec;
    const bool drawn = std::filesystem::file_size(target, ec) > 0 && !ec;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !drawn)
        return {PlotStatus::GnuplotFailed, "warning: " + program + " failed to draw " + target.string() +
                                               " from " + script.string() + " (see " + log.string() + ")"};
    return {PlotStatus::Written, {}};
}

}  // namespace kx::board
