// A model's state as bytes: what a board writes when it saves its state and
// reads back when it restores it. Little-endian host layout (the state of
// one build is read by the same build: the file that carries it names the
// build). Every read is bounded by the bytes there: a short or corrupted
// buffer throws StateBytesError, never reads past its end, and a length read
// from it is checked against the bytes left before anything is allocated.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace kx::sim {

class StateBytesError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class StateWriter {
public:
    explicit StateWriter(std::vector<uint8_t>& out) : out_(out) {}

    void bytes(const void* p, size_t n) {
        if (n == 0) return;
        const auto* b = static_cast<const uint8_t*>(p);
        out_.insert(out_.end(), b, b + n);
    }
    // A trivially copyable value, its bytes as they are.
    template <class T>
    void put(const T& v) {
        static_assert(std::is_trivially_copyable_v<T>);
        bytes(&v, sizeof v);
    }
    void u64(uint64_t v) { put(v); }
    void str(const std::string& s) {
        u64(s.size());
        bytes(s.data(), s.size());
    }
    // A length, then the elements' bytes.
    template <class T>
    void vec(const std::vector<T>& v) {
        static_assert(std::is_trivially_copyable_v<T>);
        u64(v.size());
        bytes(v.data(), v.size() * sizeof(T));
    }
    size_t size() const { return out_.size(); }

private:
    std::vector<uint8_t>& out_;
};

class StateReader {
public:
    explicit StateReader(std::span<const uint8_t> in) : in_(in) {}

    void bytes(void* p, size_t n) {
        need(n);
        if (n == 0) return;
        std::memcpy(p, in_.data() + at_, n);
        at_ += n;
    }
    std::span<const uint8_t> take(size_t n) {
        need(n);
        const auto s = in_.subspan(at_, n);
        at_ += n;
        return s;
    }
    template <class T>
    void get(T& v) {
        static_assert(std::is_trivially_copyable_v<T>);
        if constexpr (std::is_same_v<T, bool>) {
            uint8_t b = 0;
            bytes(&b, 1);
            if (b > 1) throw StateBytesError("state corrupted (a flag that is neither 0 nor 1)");
            v = b != 0;
        } else {
            bytes(&v, sizeof v);
        }
    }
    template <class T>
    T get() {
        T v{};
        get(v);
        return v;
    }
    uint64_t u64() { return get<uint64_t>(); }
    // A count of elements of `size` bytes each that must still be there.
    size_t count(size_t size) {
        const uint64_t n = u64();
        if (size != 0 && n > (in_.size() - at_) / size) throw StateBytesError("state truncated (a length runs past its end)");
        return static_cast<size_t>(n);
    }
    std::string str() {
        const size_t n = count(1);
        std::string s(n, '\0');
        bytes(s.data(), n);
        return s;
    }
    template <class T>
    void vec(std::vector<T>& v) {
        static_assert(std::is_trivially_copyable_v<T>);
        v.resize(count(sizeof(T)));
        bytes(v.data(), v.size() * sizeof(T));
    }
    size_t left() const { return in_.size() - at_; }
    // The whole buffer was read: a state of another layout would leave bytes over.
    void finish(const char* what) const {
        if (left() != 0) throw StateBytesError(std::string(what) + ": " + std::to_string(left()) + " bytes left over");
    }

private:
    void need(size_t n) const {
        if (n > in_.size() - at_) throw StateBytesError("state truncated");
    }
    std::span<const uint8_t> in_;
    size_t at_ = 0;
};

}  // namespace kx::sim
