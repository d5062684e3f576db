// A text file's bytes gathered in one large buffer and handed to the stream a
// buffer at a time. The trace and the frames file of a run come to tens of
// megabytes of short lines; formatting each number by hand here instead of
// through the stream (sentry, locale, a virtual call per character) is most of
// what writing them costs.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string_view>

#include "text_format.h"

namespace kx::board {

class TextBuffer {
public:
    explicit TextBuffer(std::ostream& out) : out_(out), data_(std::make_unique<char[]>(kSize)) {}
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;
    // What is still buffered goes to the stream; the stream must outlive this.
    ~TextBuffer() { flush(); }

    void put(char c) {
        reserve(1);
        data_[used_++] = c;
    }
    void put(std::string_view text) {
        if (text.size() > kSize) {
            flush();
            out_.write(text.data(), static_cast<std::streamsize>(text.size()));
            return;
        }
        reserve(text.size());
        text.copy(data_.get() + used_, text.size());
        used_ += text.size();
    }
    // Decimal, as the stream would write it.
    void put_decimal(uint64_t value) {
        reserve(kMaxDecimal);
        used_ = static_cast<size_t>(std::to_chars(data_.get() + used_, data_.get() + kSize, value).ptr - data_.get());
    }
    // As hex_bytes spells them.
    void put_hex(std::span<const uint8_t> bytes) {
        for (const uint8_t b : bytes) {
            reserve(2);
            data_[used_++] = kHexDigits[b >> 4];
            data_[used_++] = kHexDigits[b & 0x0F];
        }
    }

    // Room for n characters to be written in place (no staging copy, whose
    // byte stores a wide load could not take straight from the store
    // buffer); `wrote` then says how many were.
    char* room(size_t n) {
        reserve(n);
        return data_.get() + used_;
    }
    void wrote(size_t n) { used_ += n; }

    void flush() {
        if (used_ == 0) return;
        out_.write(data_.get(), static_cast<std::streamsize>(used_));
        used_ = 0;
    }

private:
    static constexpr size_t kSize = size_t{1} << 18;
    static constexpr size_t kMaxDecimal = 20;  // digits of the largest uint64_t

    void reserve(size_t n) {
        if (kSize - used_ < n) flush();
    }

    std::ostream& out_;
    std::unique_ptr<char[]> data_;
    size_t used_ = 0;
};

}  // namespace kx::board
