/*
 * Checks the JSON of a record against the struct itself. The record's field-list macro expands
 * into one comparison per member, and the member's type picks the expect_field overload, so a
 * patterned record covers the whole list without naming a field. Other tests pin known values, the
 * byte order and the size check. Records copied to or from bytes use the host's layout, so those
 * comparisons suit a little-endian host; the byte-order test sets its bytes by hand.
 */
#include "record_json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "Korvex_ICM20649.h"

namespace kx::board {
namespace {

using Json = nlohmann::ordered_json;  // keeps the file's key order

std::vector<uint8_t> bytes_of(const Korvex_ICM20649& rec) {
    std::vector<uint8_t> bytes(sizeof rec);
    std::memcpy(bytes.data(), &rec, sizeof rec);
    return bytes;
}

std::string dump(std::span<const uint8_t> bytes) {
    std::ostringstream out;
    write_record_json(out, bytes);
    return out.str();
}

// What a reader of the file gets back: the number as a double, narrowed.
void expect_same_float(const Json& value, float want, const std::string& where) {
    if (std::isnan(want)) {
        // One string is expected for every NaN, so its sign and payload are not compared.
        EXPECT_EQ(value, "nan") << where;
    } else if (std::isinf(want)) {
        EXPECT_EQ(value, want > 0 ? "inf" : "-inf") << where;
    } else {
        // A float with a whole value must still parse as a float: the library prints 1.0, not 1.
        ASSERT_TRUE(value.is_number_float()) << where << ": " << value;
        // Compares bits, because == would accept 0.0 for -0.0.
        EXPECT_EQ(std::bit_cast<uint32_t>(static_cast<float>(value.get<double>())), std::bit_cast<uint32_t>(want))
            << where << ": " << value;
    }
}

// Scalar members. The two array overloads below are more specialised, so they win for float and
// byte arrays. Integers and enumerations are widened to int64_t, which holds negative int16 values
// and the unsigned ones alike.
template <typename T>
void expect_field(const Json& doc, const char* name, const T& value) {
    ASSERT_TRUE(doc.contains(name)) << name;
    const Json& got = doc.at(name);
    if constexpr (std::is_same_v<T, float>) {
        expect_same_float(got, value, name);
    } else {
        ASSERT_TRUE(got.is_number_integer()) << name << ": " << got;
        EXPECT_EQ(got.get<int64_t>(), static_cast<int64_t>(value)) << name;
    }
}

template <size_t N>
void expect_field(const Json& doc, const char* name, const float (&values)[N]) {
    ASSERT_TRUE(doc.contains(name)) << name;
    const Json& got = doc.at(name);
    ASSERT_TRUE(got.is_array()) << name;
    // The length must match before the loop indexes the list.
    ASSERT_EQ(got.size(), N) << name;
    for (size_t i = 0; i < N; ++i) expect_same_float(got[i], values[i], std::string(name) + "[" + std::to_string(i) + "]");
}

template <size_t N>
void expect_field(const Json& doc, const char* name, const uint8_t (&values)[N]) {
    std::string hex;
    for (uint8_t b : values) {
        // Two digits and the terminating zero.
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    EXPECT_EQ(doc.at(name), hex) << name;
}

// Every field of the record, by the compiler's own member access, against the
// JSON of the record's bytes.
void expect_record(const Json& doc, const Korvex_ICM20649& rec) {
    std::vector<std::string> names;
// The member name gives both the JSON key, through #name, and the value, through rec.name, whose
// declared type then selects the overload.
#define KX_EXPECT_FIELD(type, name, kind) \
    expect_field(doc, #name, rec.name);   \
    names.push_back(#name);
// The count can be dropped, since the array overloads deduce it from the member's type.
#define KX_EXPECT_ARRAY(type, name, kind, count) KX_EXPECT_FIELD(type, name, kind)
    // Runs the checks in list order, which also leaves names in declared order.
    KX_ICM20649_RECORD_FIELDS(KX_EXPECT_FIELD, KX_EXPECT_ARRAY)
#undef KX_EXPECT_FIELD
#undef KX_EXPECT_ARRAY
    std::vector<std::string> keys;
    for (const auto& [key, value] : doc.items()) keys.push_back(key);
    // Comparing whole key lists catches a missing, extra or misplaced field, which the lookups by
    // name above would not all notice.
    EXPECT_EQ(keys, names) << "fields in declared order, nothing else";
}

TEST(RecordJson, EveryFieldUnderItsNameFromPatternedBytes) {
    // A byte pattern that puts different values in every field, with negative
    // raw int16 values and some NaNs along the float arrays.
    std::vector<uint8_t> bytes(sizeof(Korvex_ICM20649));
    // 173 is odd, so no value repeats within 256 bytes, and the i >> 8 term moves each further
    // block by 7: byte 0 is 3 and byte 256 is 10.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 173 + (i >> 8) * 7 + 3);
    Korvex_ICM20649 rec;
    std::memcpy(&rec, bytes.data(), sizeof rec);

    expect_record(Json::parse(dump(bytes)), rec);
}

TEST(RecordJson, KnownValuesOfAConfiguredRecord) {
    Korvex_ICM20649 rec{};
    rec.WHO_AM_I = 0xE1;
    rec.ACCEL_SCALE_FACTOR = SCALE_FACTOR_8192_LSB_g;
    rec.GYRO_SCALE_FACTOR = SCALE_FACTOR_32p8_LSB_DPS;
    rec.PRECISE_GYRO_SF = 32.8f;
    rec.FIFO_MODE = STOP_ON_FULL_FIFO_SNAPSHOT;
    rec.REGISTER_RAW_GYRO_X = -200;
    rec.FIFO_PACKET_QTY = 292;
    rec.VALID_FIFO_ACCEL_X[0] = 4660.0f / 8192.0f;
    rec.VALID_FIFO_GYRO_X[292] = -200.0f / 32.8f;
    rec.VALID_FIFO_TEMP[0] = 21.497005f;
    rec.VALID_TEMP_DATA = std::numeric_limits<float>::infinity();
    // Minus zero and the smallest subnormal are easily lost in a conversion, the first by its
    // sign, the second by rounding to zero.
    rec.VALID_GYRO_DATA_X = -0.0f;
    rec.VALID_GYRO_DATA_Y = std::numeric_limits<float>::denorm_min();
    rec.FIFO_DATA[0] = 0x12;
    rec.FIFO_DATA[1] = 0x34;
    rec.FIFO_DATA[4095] = 0x38;

    const std::string text = dump(bytes_of(rec));
    const Json doc = Json::parse(text);
    expect_record(doc, rec);
    EXPECT_EQ(doc["WHO_AM_I"], 225);
    EXPECT_EQ(doc["ACCEL_SCALE_FACTOR"], 8192);
    // The enumerator for 32.8 has the whole value 33; the exact factor is in PRECISE_GYRO_SF.
    EXPECT_EQ(doc["GYRO_SCALE_FACTOR"], 33);
    EXPECT_EQ(doc["FIFO_MODE"], 31);
    EXPECT_EQ(doc["REGISTER_RAW_GYRO_X"], -200);
    EXPECT_EQ(doc["VALID_TEMP_DATA"], "inf");
    // The two bytes set above, then one left at zero.
    EXPECT_EQ(doc["FIFO_DATA"].get<std::string>().substr(0, 6), "123400");
    EXPECT_EQ(doc["FIFO_DATA"].get<std::string>().size(), 2u * 4096);
    // The float's own shortest decimal, not that of the double it widens to.
    EXPECT_NE(text.find("\"PRECISE_GYRO_SF\": 32.8,"), std::string::npos);
}

TEST(RecordJson, ReadsMultiByteFieldsLittleEndian) {
    std::vector<uint8_t> bytes(sizeof(Korvex_ICM20649), 0);
    // Low byte 0x00 and high byte 0x10 make 0x1000, or 4096; the opposite order would give 16.
    bytes[offsetof(Korvex_ICM20649, ACCEL_SCALE_FACTOR)] = 0x00;
    bytes[offsetof(Korvex_ICM20649, ACCEL_SCALE_FACTOR) + 1] = 0x10;
    // 0xFFFE as a signed 16-bit value is -2, so this covers the sign as well as the order.
    bytes[offsetof(Korvex_ICM20649, REGISTER_RAW_TEMP)] = 0xFE;
    bytes[offsetof(Korvex_ICM20649, REGISTER_RAW_TEMP) + 1] = 0xFF;
    const uint8_t sf_32p8[] = {0x33, 0x33, 0x03, 0x42};  // 32.8f, IEEE 754 single, LSB first
    std::memcpy(&bytes[offsetof(Korvex_ICM20649, PRECISE_GYRO_SF)], sf_32p8, 4);

    const Json doc = Json::parse(dump(bytes));
    EXPECT_EQ(doc["ACCEL_SCALE_FACTOR"], 4096);
    EXPECT_EQ(doc["REGISTER_RAW_TEMP"], -2);
    expect_same_float(doc["PRECISE_GYRO_SF"], 32.8f, "PRECISE_GYRO_SF");
}

TEST(RecordJson, RejectsAnImageOfTheWrongSize) {
    // One byte short of a record.
    std::vector<uint8_t> bytes(sizeof(Korvex_ICM20649) - 1);
    EXPECT_THROW(dump(bytes), std::invalid_argument);
}

}  // namespace
}  // namespace kx::board
