#include "output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "stop_signals.h"

namespace kx::board {

// A stream buffer over a file descriptor: writes go out in whole buffers, a
// write(2) cut short or interrupted by a signal is continued, and the first
// failure is kept with its errno.
//
// A file that gets large pieces (the text buffers above hand over 256 KiB at
// a time) is written by a thread of its own from then on: the run hands it a
// copy of each piece and goes on while the kernel copies the last one into
// the page cache. Every later write takes that way too, so the file's bytes
// keep their order; at most kQueued pieces wait, and a full queue waits for
// the writer. A failure the writer meets is seen at the next error() and
// drops every write after it.
class OutputFile::Buffer : public std::streambuf {
public:
    explicit Buffer(int fd) : fd_(fd), data_(kSize) { setp(data_.data(), data_.data() + data_.size()); }
    ~Buffer() override { close(); }

    int error() const { return error_.load(std::memory_order_acquire); }
    bool open() const { return fd_ >= 0; }

    // Flushes and closes; false (error() says why) when anything failed.
    bool close() {
        if (fd_ < 0) return error() == 0;
        drain();
        stop_writer();
        if (::close(fd_) != 0 && error() == 0) error_.store(errno, std::memory_order_release);
        fd_ = -1;
        return error() == 0;
    }

protected:
    int_type overflow(int_type c) override {
        if (!drain()) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        // Large pieces go straight on rather than through a second copy here.
        if (n >= static_cast<std::streamsize>(data_.size())) {
            if (!drain()) return 0;
            if (!writer_.joinable()) start_writer();
            if (!hand_over(s, static_cast<size_t>(n))) return 0;
            return n;
        }
        return std::streambuf::xsputn(s, n);
    }
    int sync() override { return drain() ? 0 : -1; }

private:
    static constexpr size_t kSize = size_t{1} << 16;
    static constexpr size_t kQueued = 4;

    bool drain() {
        const size_t n = static_cast<size_t>(pptr() - pbase());
        setp(data_.data(), data_.data() + data_.size());
        if (n == 0) return true;
        return writer_.joinable() ? hand_over(data_.data(), n) : write_all(data_.data(), n);
    }
    bool write_all(const char* p, size_t n) {
        if (error() != 0 || fd_ < 0) return false;
        while (n > 0) {
            const ssize_t w = ::write(fd_, p, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                error_.store(errno, std::memory_order_release);
                return false;
            }
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }

    // A copy of the piece, queued for the writer.
    bool hand_over(const char* p, size_t n) {
        if (error() != 0 || fd_ < 0) return false;
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return queued_.size() < kQueued; });
        std::vector<char> piece;
        if (!spare_.empty()) {
            piece = std::move(spare_.back());
            spare_.pop_back();
        }
        piece.assign(p, p + n);
        queued_.push_back(std::move(piece));
        work_.notify_one();
        return true;
    }
    void start_writer() {
        const StopSignalsBlocked for_the_writer;
        writer_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            for (;;) {
                work_.wait(lock, [&] { return !queued_.empty() || stopping_; });
                if (queued_.empty()) return;
                std::vector<char> piece = std::move(queued_.front());
                lock.unlock();
                (void)write_all(piece.data(), piece.size());  // a failure is kept; the rest is dropped
                lock.lock();
                queued_.pop_front();
                spare_.push_back(std::move(piece));
                room_.notify_one();
            }
        });
    }
    // Every piece written, the writer gone.
    void stop_writer() {
        if (!writer_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_.notify_one();
        writer_.join();
    }

    int fd_;
    std::atomic<int> error_{0};
    std::vector<char> data_;
    std::thread writer_;
    std::mutex mutex_;
    std::condition_variable work_, room_;
    std::deque<std::vector<char>> queued_;  // the front one is being written
    std::vector<std::vector<char>> spare_;  // pieces written, kept for their capacity
    bool stopping_ = false;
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
