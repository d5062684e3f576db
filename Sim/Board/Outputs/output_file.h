// One output file that appears complete or not at all: it is written under
// NAME.partial beside its final name and renamed over it by commit(), so a
// reader never sees a half-written file, and a run that dies half-way leaves
// the previous run's file, or nothing, under the final name.
//
// A write that fails (disk full, file-size limit, I/O error) is remembered
// with the system's reason; later writes are dropped, and commit() refuses
// and removes the partial file. The writers above it take a std::ostream, so
// this is a stream over the file descriptor with the errno of the first
// failure kept (a std::ofstream reports only that something failed).
#pragma once

#include <filesystem>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

namespace kx::board {

class OutputFile {
public:
    // Opens PATH.partial for writing; failed() says whether that worked.
    explicit OutputFile(std::filesystem::path path);
    // Without a commit the partial file is removed.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    std::ostream& stream() { return stream_; }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path partial_path() const;

    // A write has failed so far (checked at the board's safe points, so a
    // full disk stops a long run rather than going unnoticed to its end).
    bool failed() const;
    // "cannot write out/spi.vcd: No space left on device"; empty when fine.
    std::string error() const;

    // Flushes, closes and renames the file to its final name. Returns false
    // (and removes the partial file) when any write, the close or the rename
    // failed; error() then says why.
    bool commit();
    // Removes the partial file and keeps nothing.
    void discard();

private:
    class Buffer;

    void fail(const char* what, int err);

    std::filesystem::path path_;
    std::unique_ptr<Buffer> buffer_;
    std::ostream stream_;
    std::string error_;
    bool done_ = false;
};

}  // namespace kx::board
