// A text file's bytes gathered in one large buffer and handed to the stream a
// buffer at a time. The trace and the frames file of a run come to tens of
// megabytes of short lines; formatting each number by hand here instead of
// through the stream (sentry, locale, a virtual call per character) is most of
// what writing them costs.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
        size_t at = 0;
        while (at < bytes.size()) {
            // In runs that fit the buffer: one room check per run, not per byte.
            const size_t n = std::min(bytes.size() - at, kSize / 2);
            char* p = room(2 * n);
            for (size_t i = 0; i < n; ++i) {
                const uint8_t b = bytes[at + i];
                p[2 * i] = kHexDigits[b >> 4];
                p[2 * i + 1] = kHexDigits[b & 0x0F];
            }
            wrote(2 * n);
            at += n;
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

// Decimal spelling for a stream of numbers that nearly always share all but
// their last six digits with the one before, such as the timestamps of a
// trace (a millisecond in nanoseconds): those leading digits are spelled once
// and kept, and copied whole at a fixed length into room the buffer always
// has (a copy of variable length is a library call, and there are millions of
// timestamps); the last six come from a table, two at a time. Six and not
// four: the frames of a poll are some 9 us apart, so with four nearly every
// row spelled its leading digits anew, and the copy that reads them whole
// right after they were stored byte by byte waits for the stores (store
// forwarding fails on a wide load of narrow stores). Spells each number
// exactly as put_decimal does.
class NearbyDecimals {
public:
    // At most kMaxChars characters.
    static constexpr size_t kMaxChars = 20;

    void put(TextBuffer& text, uint64_t value) {
        char* p = text.room(kMaxChars);
        text.wrote(static_cast<size_t>(write(p, value) - p));
    }
    // Into room of kMaxChars that the caller holds; returns the end.
    char* write(char* p, uint64_t value) {
        const uint64_t high = value / kLowSpan;
        if (high == 0) return std::to_chars(p, p + kMaxChars, value).ptr;
        if (high != high_ || high_len_ == 0) {
            high_ = high;
            high_len_ = static_cast<uint8_t>(std::to_chars(high_text_, high_text_ + sizeof high_text_, high).ptr - high_text_);
        }
        static constexpr char kPairs[] =
            "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
            "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
            "8081828384858687888990919293949596979899";
        const size_t low = static_cast<size_t>(value - high * kLowSpan);
        const size_t top = low / 10'000, rest = low - top * 10'000;
        std::memcpy(p, high_text_, sizeof high_text_);
        p += high_len_;
        std::memcpy(p, kPairs + 2 * top, 2);
        std::memcpy(p + 2, kPairs + 2 * (rest / 100), 2);
        std::memcpy(p + 4, kPairs + 2 * (rest % 100), 2);
        return p + kLowDigits;
    }

private:
    static constexpr size_t kLowDigits = 6;
    static constexpr uint64_t kLowSpan = 1'000'000;

    uint64_t high_ = 0;
    char high_text_[16] = {};  // digits of the largest uint64_t / 10^6: 14
    uint8_t high_len_ = 0;
    // The fixed-length copy and the longest spelling both fit the room.
    static_assert(sizeof high_text_ <= kMaxChars && 14 + kLowDigits <= kMaxChars);
};

}  // namespace kx::board
