#include "output_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "test_files.h"

namespace kx::board {
namespace {

// Pieces of every size, small ones through the stream's own buffer and large
// ones handed to the file's writer, land in the file in the order given, also
// while the writer is held up: here the file is a pipe read by a thread, so
// large pieces wait in the writer's queue while small ones come after them.
TEST(OutputFile, KeepsTheOrderOfSmallAndLargePieces) {
    const std::filesystem::path dir = test::fresh_dir("kx_output_file_order");
    ASSERT_EQ(::mkfifo((dir / "out.bin.partial").c_str(), 0600), 0);
    std::string got;
    std::thread reader([&] {
        const int fd = ::open((dir / "out.bin.partial").c_str(), O_RDONLY);
        if (fd < 0) return;
        char chunk[4096];
        for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) got.append(chunk, static_cast<size_t>(n));
        ::close(fd);
    });
    std::mt19937 rng(5);
    std::string text(size_t{3} << 20, '\0');
    for (char& c : text) c = static_cast<char>('a' + rng() % 26);
    std::string want;
    {
        OutputFile file(dir / "out.bin");
        ASSERT_FALSE(file.failed());
        constexpr size_t kMiB = size_t{1} << 20;
        const size_t sizes[] = {1, 700, 1 << 16, kMiB, kMiB, kMiB, kMiB, kMiB + 1, 5, 1 << 18, 65535, 9, kMiB, 2};
        size_t at = 0;
        for (int round = 0; round < 4; ++round) {
            for (const size_t n : sizes) {
                if (at + n > text.size()) at = 0;
                file.stream().write(text.data() + at, static_cast<std::streamsize>(n));
                want.append(text, at, n);
                at += n + 1;
            }
        }
        EXPECT_TRUE(file.commit()) << file.error();
    }
    reader.join();
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the bytes came in another order";
}

// A failure the writer meets with a large piece is the file's failure: the
// commit refuses with the system's reason and leaves nothing behind.
TEST(OutputFile, AFailedLargeWriteFailsTheCommit) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const std::filesystem::path dir = test::fresh_dir("kx_output_file_full");
    std::filesystem::create_symlink("/dev/full", dir / "big.csv.partial");
    OutputFile file(dir / "big.csv");
    const std::string piece(size_t{1} << 20, 'x');
    for (int i = 0; i < 8; ++i) file.stream().write(piece.data(), static_cast<std::streamsize>(piece.size()));
    EXPECT_FALSE(file.commit());
    EXPECT_EQ(file.error(), "cannot write " + (dir / "big.csv").string() + ": No space left on device");
    EXPECT_FALSE(std::filesystem::exists(dir / "big.csv"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "big.csv.partial")));
}

// The writer takes none of the run's stop signals: they go to the thread
// that runs the board, whose handler asks the run to end (a signal sent twice
// back to back then meets one thread and merges, rather than ending the
// program before it writes its outputs).
TEST(OutputFile, TheWriterLeavesTheStopSignalsToTheRun) {
    const std::filesystem::path dir = test::fresh_dir("kx_output_file_signals");
    OutputFile file(dir / "big.bin");
    const std::string piece(size_t{1} << 20, 'x');
    file.stream().write(piece.data(), static_cast<std::streamsize>(piece.size()));  // the writer starts
    int others = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (task.path().filename() == std::to_string(::getpid())) continue;
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("SigBlk:", 0) != 0) continue;
            const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
            EXPECT_TRUE(blocked & (1ull << (SIGINT - 1))) << "SIGINT open in thread " << task.path().filename();
            EXPECT_TRUE(blocked & (1ull << (SIGTERM - 1))) << "SIGTERM open in thread " << task.path().filename();
            ++others;
        }
    }
    EXPECT_EQ(others, 1) << "the writer thread was not found";
    EXPECT_TRUE(file.commit()) << file.error();
}

}  // namespace
}  // namespace kx::board
