// The board's Cortex-M4 beside an implementation written by others: each
// core program (core_programs/) runs on the board and on QEMU's Cortex-M4F
// machine (mps2-an386), and the 64 result words must agree. QEMU is a
// peer, not the judge: where it departs from the ARMv7-M architecture the
// board follows the architecture, and the word is listed below with the
// reason (the board README says the same).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "board_test_support.h"

namespace kx::board::test {
namespace {

constexpr unsigned kWords = 64;

// QEMU's output (stdout and stderr) for one program: no shell, a fixed
// argument list, bounded by coreutils' timeout.
std::string run_qemu(const std::string& elf) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        const char* argv[] = {"timeout", "60", KX_QEMU, "-M", "mps2-an386", "-display", "none", "-monitor", "none",
                              "-serial", "none", "-semihosting-config", "enable=on,target=native", "-kernel",
                              elf.c_str(), nullptr};
        execvp(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    close(fds[1]);
    std::string text;
    std::array<char, 4096> buf{};
    ssize_t n = 0;
    while ((n = read(fds[0], buf.data(), buf.size())) > 0) text.append(buf.data(), static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return text;
}

// "result N XXXXXXXX" lines: every word, or none when QEMU did not finish.
std::vector<uint32_t> qemu_results(const std::string& text) {
    std::vector<uint32_t> words(kWords, 0);
    std::vector<bool> seen(kWords, false);
    std::istringstream in(text);
    std::string tag;
    unsigned index = 0;
    std::string hex;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        if (!(l >> tag >> index >> hex) || tag != "result" || index >= kWords) continue;
        words[index] = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
        seen[index] = true;
    }
    for (bool s : seen) {
        if (!s) return {};
    }
    return words;
}

struct Program {
    const char* name;
    // Words where QEMU departs from the architecture: index, the board's
    // (the architecture's) value, QEMU's, and why.
    struct Departure {
        unsigned index;
        uint32_t board, qemu;
        const char* why;
    };
    std::vector<Departure> departures;
};

void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

class CoreBesideQemu : public ::testing::TestWithParam<Program> {};

TEST_P(CoreBesideQemu, GivesTheSameResults) {
    const Program& p = GetParam();
    ImageRun r(std::string("core_") + p.name, 0);
    const StopInfo& s = r.run(10'000'000'000);
    ASSERT_TRUE(r.done()) << "board: " << s.message;
    const std::string text = run_qemu(test_image(std::string("core_") + p.name + "_qemu"));
    const std::vector<uint32_t> qemu = qemu_results(text);
    ASSERT_EQ(qemu.size(), kWords) << "QEMU did not finish:\n" << text;
    for (unsigned i = 0; i < kWords; ++i) {
        const uint32_t board = r.result(i);
        const Program::Departure* d = nullptr;
        for (const auto& x : p.departures) {
            if (x.index == i) d = &x;
        }
        if (d) {
            EXPECT_EQ(board, d->board) << "word " << i << ": " << d->why;
            EXPECT_EQ(qemu[i], d->qemu) << "word " << i << " (QEMU): " << d->why;
            continue;
        }
        EXPECT_EQ(board, qemu[i]) << "word " << i << std::hex << ": board 0x" << board << ", QEMU 0x" << qemu[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Board, CoreBesideQemu,
                         ::testing::Values(Program{"exceptions", {}}, Program{"faults", {}}, Program{"fp", {}},
                                           Program{"systick_bitband", {}}),
                         [](const ::testing::TestParamInfo<Program>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kx::board::test
