// The module record as data: one entry per field, in declared order, built
// from the same field list that declares the record. Host code (the virtual
// board's record dump, tests) walks the record with it, in host memory or in
// the image's memory at the record's address.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "Korvex_ICM20649.h"

namespace kx::icm20649 {

// Stored form of one element: plain numbers, or enumerations (E8, E16) that
// are stored as unsigned integers of that width.
enum class FieldKind : uint8_t { U8, U16, I16, F32, E8, E16 };

constexpr size_t element_size(FieldKind kind) {
    switch (kind) {
        case FieldKind::U8:
        case FieldKind::E8:
            return 1;
        case FieldKind::U16:
        case FieldKind::I16:
        case FieldKind::E16:
            return 2;
        case FieldKind::F32:
            return 4;
    }
    return 0;
}

struct FieldInfo {
    const char* name;
    size_t offset;  // bytes from the start of Korvex_ICM20649
    FieldKind kind;
    size_t count;   // 1 for a scalar, else the array length
    bool is_array;
};

#define KX_ICM20649_FIELD_INFO(type, name, kind) \
    FieldInfo{#name, offsetof(Korvex_ICM20649, name), FieldKind::kind, 1, false},
#define KX_ICM20649_ARRAY_INFO(type, name, kind, count) \
    FieldInfo{#name, offsetof(Korvex_ICM20649, name), FieldKind::kind, count, true},

inline constexpr FieldInfo kRecordFields[] = {
    KX_ICM20649_RECORD_FIELDS(KX_ICM20649_FIELD_INFO, KX_ICM20649_ARRAY_INFO)};

#undef KX_ICM20649_FIELD_INFO
#undef KX_ICM20649_ARRAY_INFO

// Every kind names the stored width of its field.
#define KX_ICM20649_CHECK_FIELD(type, name, kind)                                          \
    static_assert(sizeof(Korvex_ICM20649::name) == element_size(FieldKind::kind), #name);
#define KX_ICM20649_CHECK_ARRAY(type, name, kind, count)                                   \
    static_assert(sizeof(Korvex_ICM20649::name) == element_size(FieldKind::kind) * (count), \
                  #name);
KX_ICM20649_RECORD_FIELDS(KX_ICM20649_CHECK_FIELD, KX_ICM20649_CHECK_ARRAY)
#undef KX_ICM20649_CHECK_FIELD
#undef KX_ICM20649_CHECK_ARRAY

inline constexpr size_t kRecordFieldCount = sizeof(kRecordFields) / sizeof(kRecordFields[0]);

}  // namespace kx::icm20649
