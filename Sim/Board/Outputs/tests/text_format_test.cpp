/*
 * Checks the spelling of numbers and bytes as text. Hex and float spellings are compared with
 * fixed strings, and floats are also parsed back and compared bit by bit. TextBuffer and
 * NearbyDecimals are fed long runs of values while a plain string stream receives the same ones as
 * the reference. The random generators have fixed seeds, so a failure repeats.
 */
#include "text_format.h"

#include "text_buffer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace kx::board {
namespace {

TEST(HexBytes, LowercaseTwoDigitsNoSeparators) {
    const uint8_t bytes[] = {0x00, 0x0a, 0xff, 0x5c, 0xa0};
    EXPECT_EQ(hex_bytes(bytes), "000aff5ca0");
    EXPECT_EQ(hex_bytes({}), "");
}

// Megabytes of numbers, bytes and one text longer than the buffer, checked
// against the stream's own formatting: nothing is lost, doubled or reordered
// where the buffer fills.
TEST(TextBuffer, WritesWhatTheStreamWouldAcrossManyBuffers) {
    std::ostringstream got, want;
    const std::string long_text(700'000, 'x');
    std::mt19937_64 rng(7);
    {
        TextBuffer text(got);
        for (uint64_t i = 0; i < 200'000; ++i) {
            // Mixes short numbers, random ones and 20-digit ones near the maximum, so rows differ
            // in length and the buffer fills at varying points within them.
            const uint64_t n = i % 3 == 0 ? i : (i % 3 == 1 ? rng() : std::numeric_limits<uint64_t>::max() - i);
            const uint8_t bytes[] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 0x0f, 0xf0};
            // Runs from 0 to 4, so the empty span is covered and the four-byte array is never
            // overrun.
            const size_t count = i % 5;
            text.put_decimal(n);
            text.put(',');
            text.put_hex(std::span<const uint8_t>(bytes, count));
            text.put("\n");
            want << n << ',' << hex_bytes(std::span<const uint8_t>(bytes, count)) << "\n";
            if (i == 123'456) {
                // The rows already buffered must reach the stream before this text, and the later
                // rows after it.
                text.put(long_text);
                want << long_text;
            }
        }
        text.put_decimal(0);
        want << 0;
    }  // the rest goes out when the buffer ends
    EXPECT_EQ(got.str().size(), want.str().size());
    // A plain true-or-false check keeps a mismatch from printing megabytes; the sizes above give
    // the first hint.
    EXPECT_TRUE(got.str() == want.str());
}

// Timestamps step forward by small amounts, cross the boundaries where their
// leading digits change, jump, and come back: each is spelled as the stream
// spells it, whatever the number before it was.
TEST(NearbyDecimals, SpellEveryNumberAsTheStreamWould) {
    std::vector<uint64_t> values = {0, 9, 9'999, 10'000, 10'001, 19'999, 20'000, 999'999, 1'000'000, 1'000'001,
                                    1'099'999, 1'999'999, 2'000'000, 99'999'999, 100'000'000, 5,
                                    123'456'789'012, 10'000'000'000'000'000'000u, std::numeric_limits<uint64_t>::max(),
                                    10'000, 1'000'000};
    std::mt19937_64 rng(11);
    uint64_t t = 6'968'430;
    for (int i = 0; i < 100'000; ++i) {
        // Steps of 0 to 699 repeat a number now and then, and often leave the leading digits as
        // they were.
        t += rng() % 700;
        values.push_back(t);
        // The random number does not change t, so the next value jumps back to the slow sequence.
        if (i % 9'999 == 0) values.push_back(rng());
    }
    std::ostringstream got, want;
    {
        TextBuffer text(got);
        // One object spells all the values, so each meets whatever state the number before it left
        // behind.
        NearbyDecimals decimals;
        for (const uint64_t v : values) {
            decimals.put(text, v);
            text.put('\n');
            want << v << '\n';
        }
    }
    EXPECT_TRUE(got.str() == want.str());
}

float read_back(const std::string& text) {
    char* end = nullptr;
    const float value = std::strtof(text.c_str(), &end);
    // Parsing must stop at the terminator: characters left over after the number fail the check.
    EXPECT_EQ(*end, '\0') << text;
    return value;
}

TEST(FloatText, ReadsBackAsTheSameFloat) {
    const float cases[] = {0.1f,
                           -200.0f / 32.8f,
                           4660.0f / 8192.0f,
                           21.497005f,
                           1.0f / 3.0f,
                           -0.0f,
                           std::numeric_limits<float>::denorm_min(),
                           std::numeric_limits<float>::min(),
                           std::numeric_limits<float>::max(),
                           std::numeric_limits<float>::lowest(),
                           16777217.0f};
    // Bits are compared, not values, because -0.0f == 0.0f would hide a lost sign.
    for (float f : cases)
        EXPECT_EQ(std::bit_cast<uint32_t>(read_back(float_text(f))), std::bit_cast<uint32_t>(f)) << float_text(f);

    std::mt19937 rng(20649);
    for (int i = 0; i < 200000; ++i) {
        // Any 32-bit pattern can come up, subnormals included; infinities and NaNs are skipped
        // here and have their own test below.
        const float f = std::bit_cast<float>(static_cast<uint32_t>(rng()));
        if (!std::isfinite(f)) continue;
        ASSERT_EQ(std::bit_cast<uint32_t>(read_back(float_text(f))), std::bit_cast<uint32_t>(f)) << float_text(f);
    }
}

TEST(FloatText, ShortestFormNotTheWidenedDouble) {
    // Widened to double, 0.1f would read 0.10000000149011612; "0.1" is enough to get the same
    // float back.
    EXPECT_EQ(float_text(0.1f), "0.1");
    EXPECT_EQ(float_text(21.5f), "21.5");
    EXPECT_EQ(float_text(-2.0f), "-2");
}

TEST(FloatText, NonFiniteValuesAreNamed) {
    EXPECT_EQ(float_text(std::numeric_limits<float>::quiet_NaN()), "nan");
    EXPECT_EQ(float_text(std::numeric_limits<float>::infinity()), "inf");
    EXPECT_EQ(float_text(-std::numeric_limits<float>::infinity()), "-inf");
}

}  // namespace
}  // namespace kx::board
