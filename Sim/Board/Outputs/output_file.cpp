/*
 * Writes a file through its own stream buffer and lets it take its final name only after every
 * byte, the close and the rename have succeeded. The buffer collects text, passes it to the
 * descriptor and keeps the first errno; OutputFile adds failures of open and rename and words them
 * as messages. Each object ends in commit() or discard(), and the destructor discards if neither
 * was called.
 */
#include "output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kx::board {

// A stream buffer over a file descriptor: writes go out in whole buffers, a
// write(2) cut short or interrupted by a signal is continued, and the first
// failure is kept with its errno.
class OutputFile::Buffer : public std::streambuf {
public:
    explicit Buffer(int fd) : fd_(fd), data_(kSize) { setp(data_.data(), data_.data() + data_.size()); }
    ~Buffer() override { close(); }

    int error() const { return error_; }
    bool open() const { return fd_ >= 0; }

    // Flushes and closes; false (error() says why) when anything failed.
    bool close() {
        // A repeated close touches no descriptor and only repeats the earlier result.
        if (fd_ < 0) return error_ == 0;
        drain();
        if (::close(fd_) != 0 && error_ == 0) error_ = errno;
        fd_ = -1;
        return error_ == 0;
    }

protected:
    int_type overflow(int_type c) override {
        // drain() resets the put area, so there is room for the character that did not fit.
        if (!drain()) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        // Large pieces (the text buffers above hand over 256 KiB at a time)
        // go straight to the file rather than through a second copy.
        if (n >= static_cast<std::streamsize>(data_.size())) {
            // Buffered bytes go out first, or the large piece would overtake earlier text.
            if (!drain() || !write_all(s, static_cast<size_t>(n))) return 0;
            return n;
        }
        return std::streambuf::xsputn(s, n);
    }
    int sync() override { return drain() ? 0 : -1; }

private:
    static constexpr size_t kSize = size_t{1} << 16;

    bool drain() {
        const size_t n = static_cast<size_t>(pptr() - pbase());
        // The buffer is emptied even if the write then fails: those bytes are dropped, and the
        // kept error makes later writes fail at once.
        setp(data_.data(), data_.data() + data_.size());
        return n == 0 || write_all(data_.data(), n);
    }
    bool write_all(const char* p, size_t n) {
        if (error_ != 0 || fd_ < 0) return false;
        while (n > 0) {
            const ssize_t w = ::write(fd_, p, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                error_ = errno;
                return false;
            }
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }

    int fd_;
    int error_ = 0;
    std::vector<char> data_;
};

OutputFile::OutputFile(std::filesystem::path path) : path_(std::move(path)), stream_(nullptr) {
    const int fd = ::open(partial_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot write", errno);
    // Made even for a failed open, because failed() and error() read the buffer without a null
    // check.
    buffer_ = std::make_unique<Buffer>(fd);
    stream_.rdbuf(buffer_.get());
    // Must follow rdbuf(), which clears the stream's state.
    if (fd < 0) stream_.setstate(std::ios::badbit);
}

OutputFile::~OutputFile() {
    if (!done_) discard();
}

std::filesystem::path OutputFile::partial_path() const {
    std::filesystem::path p = path_;
    p += ".partial";
    return p;
}

bool OutputFile::failed() const { return !error_.empty() || buffer_->error() != 0; }

std::string OutputFile::error() const {
    if (!error_.empty() || buffer_->error() == 0) return error_;
    return "cannot write " + path_.string() + ": " + std::strerror(buffer_->error());
}

void OutputFile::fail(const char* what, int err) {
    if (error_.empty()) error_ = std::string(what) + " " + path_.string() + ": " + std::strerror(err);
}

bool OutputFile::commit() {
    if (done_) return !failed();
    // Set first, so the destructor leaves the committed file alone and a second call only reports
    // the result.
    done_ = true;
    stream_.flush();
    if (!buffer_->close()) fail("cannot write", buffer_->error());
    // Renaming waits for a clean close, since close can still report a write error.
    if (!failed() && std::rename(partial_path().c_str(), path_.c_str()) != 0) fail("cannot rename to", errno);
    if (failed()) {
        std::error_code ignored;
        std::filesystem::remove(partial_path(), ignored);
        return false;
    }
    return true;
}

void OutputFile::discard() {
    done_ = true;
    buffer_->close();
    std::error_code ignored;
    std::filesystem::remove(partial_path(), ignored);
}

}  // namespace kx::board
