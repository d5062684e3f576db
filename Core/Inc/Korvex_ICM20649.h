// ICM-20649 driver: the module record, its enumerations and every driver
// operation. The driver talks to the sensor over SPI1 (hspi1) with its own
// chip select on PC13, selects the register bank before every access, and
// mirrors every setting it writes in the one module record the application
// owns.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "stm32f3xx_hal.h"

// ---------------------------------------------------------------------------
// Enumerations. Each has a fixed underlying type so that a record field takes
// exactly one byte (two for the accelerometer scale factor) and any byte value
// is a valid value of the type: values outside the named enumerators reach the
// sensor through the field width only.
// ---------------------------------------------------------------------------
typedef enum bank_sel : uint8_t {
    // Plain bank numbers that fit in two bits. Register operations take one beside the address,
    // because the same address names a different register in another bank.
    BANK_0 = 0,
    BANK_1 = 1,
    BANK_2 = 2,
    BANK_3 = 3,
} ICM20649_Bank_Sel;

typedef enum interface : uint8_t {
    NOT_SPI = 0,
    IS_SPI = 1,
} ICM20649_Interface;

typedef enum accel_fs_sel : uint8_t {
    // The selected range has to agree with ACCEL_SCALE_FACTOR in the record: a raw value of 8192
    // is 1 g under FULL_SCALE_4g but 2 g under FULL_SCALE_8g.
    FULL_SCALE_4g = 0,
    FULL_SCALE_8g = 1,
    FULL_SCALE_16g = 2,
    FULL_SCALE_30g = 3,
} ICM20649_Accel_Fs_Sel;

// Accelerometer sensitivity in counts per g.
typedef enum : uint16_t {
    // 8192 does not fit in a byte, so this enumeration takes two and the record lists it as kind
    // E16. The factors halve as the ranges double: 32768 / 8192 = 4 g. The last gives 32768 / 1024
    // = 32 g, so the 30 g range ends at 30720 counts, short of the int16_t limit.
    SCALE_FACTOR_8192_LSB_g = 8192,
    SCALE_FACTOR_4096_LSB_g = 4096,
    SCALE_FACTOR_2048_LSB_g = 2048,
    SCALE_FACTOR_1024_LSB_g = 1024,
} ICM20649_Accel_Scale_Factor;

typedef enum gyro_fs_sel : uint8_t {
    // Doubling the range halves the counts per degree per second: 32768 / 500 is about 65.5 and
    // 32768 / 4000 about 8.2. PRECISE_GYRO_SF must follow a change of range, or new samples are
    // converted with the old sensitivity.
    FS_500_DPS = 0,
    FS_1000_DPS = 1,
    FS_2000_DPS = 2,
    FS_4000_DPS = 3,
} ICM20649_Gyro_Fs_Sel;

// Whole-number gyroscope sensitivity in counts per degree per second, for
// information only: conversions use the exact PRECISE_GYRO_SF.
typedef enum : uint8_t {
    // The fractions are lost here: 65.5 is held as 65 and 32.8 as 33. For 655 counts, dividing by
    // 65 gives 10.08 degrees per second where 65.5 gives 10.
    SCALE_FACTOR_65p5_LSB_DPS = 65,
    SCALE_FACTOR_32p8_LSB_DPS = 33,
    SCALE_FACTOR_16p4_LSB_DPS = 16,
    SCALE_FACTOR_8p2_LSB_DPS = 8,
} ICM20649_Gyro_Scale_Factor;

typedef enum FIFO_Mode : uint8_t {
    // 31 is 0b11111, so the value needs a field five bits wide; a narrower write would drop some
    // of the ones.
    STREAM_TO_FIFO = 0,
    STOP_ON_FULL_FIFO_SNAPSHOT = 31,
} ICM20649_FIFO_Mode;

typedef enum : uint8_t {
    // Only the letter case separates these from DISABLE and ENABLE in the ST device header.
    // Unscoped enumerators share the global scope, so spelling them in capitals would collide.
    Disable = 0,
    Enable = 1,
} ICM20649_Ability;

typedef enum : uint8_t {
    ICM20649_LOW_NOISE = 0,
    ICM20649_LOW_POWER = 1,
    ICM20649_SLEEP_OFF = 2,
} ICM20649_Power_Mode;

typedef enum : uint8_t {
    // The value is the base-two logarithm of the sample count: 5 stands for 1 << 5 = 32 samples.
    GYRO_AVERAGE_1_SAMPLES_FILTER = 0,
    GYRO_AVERAGE_2_SAMPLES_FILTER = 1,
    GYRO_AVERAGE_4_SAMPLES_FILTER = 2,
    GYRO_AVERAGE_8_SAMPLES_FILTER = 3,
    GYRO_AVERAGE_16_SAMPLES_FILTER = 4,
    GYRO_AVERAGE_32_SAMPLES_FILTER = 5,
    GYRO_AVERAGE_64_SAMPLES_FILTER = 6,
    GYRO_AVERAGE_128_SAMPLES_FILTER = 7,
} ICM20649_GYRO_Averaging_Filter;

typedef enum : uint8_t {
    // Unlike the gyroscope codes, these do not start at one sample. From 1 upwards the count is 4
    // << value, so 3 gives 32, while 0 covers both 1 and 4.
    ACCEL_AVERAGE_1_4_SAMPLES_FILTER = 0,
    ACCEL_AVERAGE_8_SAMPLES_FILTER = 1,
    ACCEL_AVERAGE_16_SAMPLES_FILTER = 2,
    ACCEL_AVERAGE_32_SAMPLES_FILTER = 3,
} ICM20649_ACCEL_Averaging_Filter;

typedef enum : uint8_t {
    IS_NOT_Ready = 0,
    IS_Ready = 1,
} ICM20649_Preparation;

// FAILED: the reset bit still read 1 when the last reset pass ended.
typedef enum : uint8_t {
    // DONE is 0, so a zero-filled record already reads as reset; RESET means something only after
    // the soft reset has run. FAILED takes at least 20 passes of 50 ms, about 1 s, which fits in
    // the bench's 1.5 s bound for reaching the polling loop.
    DONE = 0,
    FAILED = 1,
} ICM20649_Reset_Status;

typedef enum FIFO_Ability : uint8_t {
    // Same numbers as ICM20649_Ability but a separate type, so C++ refuses Enable where
    // FIFO_ENABLE is expected.
    FIFO_DISABLE = 0,
    FIFO_ENABLE = 1,
} ICM20649_FIFO_Ability;

typedef enum Get_DATA : uint8_t {
    FROM_REGISTER = 0,
    FROM_FIFO = 1,
} ICM20649_Get_DATA;

typedef enum Interrupt_Pin : uint8_t {
    // The value is one less than the pin number: pin 1 is 0 and pin 2 is 1. Do not pass a pin
    // number through a cast.
    INTERRUPT_ON_PIN_1 = 0,
    INTERRUPT_ON_PIN_2 = 1,
} ICM20649_Interrupt_Pin;

typedef enum DMP_LP : uint8_t {
    NOT_DMP_LOW_POWER = 0,
    DMP_LOW_POWER = 1,
} ICM20649_DMP_LP;

typedef enum sleep : uint8_t {
    ICM20649_AWAKE = 0,
    ICM20649_SLEEP = 1,
} ICM20649_Sleep;

typedef enum Clock_Source : uint8_t {
    INTERNAL_20MHZ_OSCILLATOR = 0,
    AUTO_SELECT = 1,
    CLOCK_STOP = 7,
} ICM20649_CLK;

typedef enum Sensor : uint8_t {
    // The sense is the reverse of ICM20649_Ability: 0 turns the sensor on. Disabling takes all
    // three bits of 7 (0b111), so the field written must be three bits wide.
    SENSOR_ENABLE = 0,
    SENSOR_DISABLE = 7,
} ICM20649_Sensor;

typedef enum int_level : uint8_t {
    ACTIVE_HIGH = 0,
    ACTIVE_LOW = 1,
} ICM20649_INT_Level;

typedef enum int_type : uint8_t {
    PUSH_PULL = 0,
    OPEN_DRAIN = 1,
} ICM20649_INT_Type;

typedef enum latch_type : uint8_t {
    // An identifier cannot begin with a digit, hence the leading underscore.
    _50_US = 0,
    HELD_STATUS_CLEAR = 1,
} ICM20649_Latch_Type;

typedef enum FIFO_Reset : uint8_t {
    // Like the snapshot mode, asserting sets five bits at once (0b11111); de-asserting clears the
    // same five.
    FIFO_DE_ASSERT = 0,
    FIFO_ASSERT = 31,
} ICM20649_FIFO_Reset;

typedef enum FIFO_Overflow : uint8_t {
    NOT_FIFO_OVERFLOW = 0,
    FIFO_OVERFLOW = 1,
} ICM20649_FIFO_Overflow;

typedef enum Data_Copy_FIFO : uint8_t {
    // COPY_TO_FIFO is 0b11, both bits of a two-bit value. A reading of 1 or 2 is legal for the
    // type but has no name, so compare with the enumerators instead of testing for nonzero.
    NOT_COPY_FIFO = 0,
    COPY_TO_FIFO = 3,
} ICM20649_Data_Copy_FIFO;

typedef enum FCHOICEB : uint8_t {
    // 1 puts the low-pass filter in the path and 0 takes it out. The filter functions call this
    // parameter `bypass`, so go by the enumerator names when choosing a value.
    BYPASS_DLPF_FCHOICEB_0 = 0,
    ENABLE_DLPF_FCHOICEB_1 = 1,
} ICM20649_FCHOICEB;

typedef enum Gyro_DLPF_CFG : uint8_t {
    // The figures in the names fall from 196 at 0 to 6 at 6, then jump to 361 at 7. Do not compare
    // enumerators to find the narrower filter.
    ICM20649_GYRO_DLPF_196 = 0,
    ICM20649_GYRO_DLPF_152 = 1,
    ICM20649_GYRO_DLPF_119 = 2,
    ICM20649_GYRO_DLPF_51 = 3,
    ICM20649_GYRO_DLPF_24 = 4,
    ICM20649_GYRO_DLPF_12 = 5,
    ICM20649_GYRO_DLPF_6 = 6,
    ICM20649_GYRO_DLPF_361 = 7,
} ICM20649_GYRO_DLPF;

typedef enum Accel_DLPF_CFG : uint8_t {
    // Numbering starts at 1. A zero byte in the record is still a legal value but matches no name,
    // so code that maps values to names needs a default. As with the gyroscope, 7 breaks the
    // falling order.
    ICM20649_ACCEL_DLPF_246 = 1,
    ICM20649_ACCEL_DLPF_111 = 2,
    ICM20649_ACCEL_DLPF_50 = 3,
    ICM20649_ACCEL_DLPF_24 = 4,
    ICM20649_ACCEL_DLPF_11 = 5,
    ICM20649_ACCEL_DLPF_6 = 6,
    ICM20649_ACCEL_DLPF_473 = 7,
} ICM20649_ACCEL_DLPF;

typedef enum Temp_DLPF_CFG : uint8_t {
    // A third numbering: here the widest setting is 0, not 7. The three filter types are not
    // interchangeable, even where their numbers match.
    ICM20649_TEMP_DLPF_7932 = 0,
    ICM20649_TEMP_DLPF_218 = 1,
    ICM20649_TEMP_DLPF_123 = 2,
    ICM20649_TEMP_DLPF_66 = 3,
    ICM20649_TEMP_DLPF_34 = 4,
    ICM20649_TEMP_DLPF_17 = 5,
    ICM20649_TEMP_DLPF_9 = 6,
} ICM20649_TEMP_DLPF;

// ---------------------------------------------------------------------------
// FIFO batch geometry: one full FIFO is read per batch; it holds 292 whole
// 14-byte packets and the first 8 bytes of a 293rd.
// ---------------------------------------------------------------------------
#define KX_ICM20649_FIFO_BYTES 4096u
// Seven 16-bit values: three accelerometer axes, three gyroscope axes and the temperature. The
// size holds only while all three sources are written to the FIFO.
#define KX_ICM20649_FIFO_PACKET_BYTES 14u
// 4096 / 14 rounded down: 292 * 14 = 4088 bytes, leaving 8. The count assumes that byte 0 of the
// batch is the first byte of a packet.
#define KX_ICM20649_FIFO_PACKETS 292u
// One more than the whole packets, to give the cut-off packet a slot. Its 8 bytes carry four of
// the seven values, so at index 292 three arrays have no sensor bytes behind them. Loops that need
// complete samples should stop at KX_ICM20649_FIFO_PACKETS.
#define KX_ICM20649_FIFO_SAMPLES 293u

// ---------------------------------------------------------------------------
// The module record, declared from one list of its fields so that code which
// walks the record (the JSON dump of the virtual board, tests) never keeps a
// second list. FIELD(type, name, kind) declares a scalar, ARRAY(type, name,
// kind, count) an array; kind is the stored form of one element:
// U8, U16, I16, F32 for plain numbers, E8 and E16 for enumerations.
//
// WHO_AM_I holds the identity byte the start-up read last: 0xE1 once the
// sensor answered, within KX_ICM20649_REGISTER_STARTUP_MS of power-on; when it
// never read 0xE1 by then, the byte read at that bound (0xFF or 0x00 with no
// sensor on the bus, another chip's identity); a read that failed leaves it
// as it was (0 in the zeroed record). RESET is DONE once the reset bit read
// back 0, and FAILED when it still read 1, or could not be read, after the
// last pass.
// ---------------------------------------------------------------------------
#define KX_ICM20649_RECORD_FIELDS(FIELD, ARRAY)                                   \
    FIELD(uint8_t, Register_Cache1, U8)                                           \
    FIELD(uint8_t, Register_Cache2, U8)                                           \
    FIELD(ICM20649_Get_DATA, GET_DATA, E8)                                        \
    FIELD(ICM20649_Bank_Sel, Bank_Sel, E8)                                        \
    FIELD(ICM20649_Reset_Status, RESET, E8)                                       \
    FIELD(uint8_t, WHO_AM_I, U8)                                                  \
    FIELD(ICM20649_Interface, INTERFACE, E8)                                      \
    FIELD(ICM20649_Sleep, IS_ICM20649_SLEEP, E8)                                  \
    FIELD(ICM20649_CLK, CLOCK_SOURCE, E8)                                         \
    FIELD(ICM20649_Ability, DMP, E8)                                              \
    FIELD(ICM20649_Ability, TEMPERATURE, E8)                                      \
    FIELD(ICM20649_TEMP_DLPF, TEMP_DLPF, E8)                                      \
    FIELD(ICM20649_Sensor, GYRO, E8)                                              \
    FIELD(ICM20649_Gyro_Fs_Sel, GYRO_FULL_SCALE, E8)                              \
    FIELD(ICM20649_Gyro_Scale_Factor, GYRO_SCALE_FACTOR, E8)                      \
    FIELD(float, PRECISE_GYRO_SF, F32)                                            \
    FIELD(ICM20649_Power_Mode, GYRO_POWER_MODE, E8)                               \
    FIELD(ICM20649_FCHOICEB, GYRO_FCHOICEB, E8)                                   \
    FIELD(ICM20649_GYRO_DLPF, GYRO_DLPF, E8)                                      \
    FIELD(ICM20649_GYRO_Averaging_Filter, GYRO_AVERAGING_FILTER, E8)              \
    FIELD(uint16_t, GYRO_SAMPLE_RATE, U16)                                        \
    FIELD(uint8_t, GYRO_SAMPLE_DEVIDE, U8)                                        \
    FIELD(ICM20649_Sensor, ACCEL, E8)                                             \
    FIELD(ICM20649_Accel_Fs_Sel, ACCEL_FULL_SCALE, E8)                            \
    FIELD(ICM20649_Accel_Scale_Factor, ACCEL_SCALE_FACTOR, E16)                   \
    FIELD(ICM20649_Power_Mode, ACCEL_POWER_MODE, E8)                              \
    FIELD(ICM20649_FCHOICEB, ACCEL_FCHOICEB, E8)                                  \
    FIELD(ICM20649_ACCEL_DLPF, ACCEL_DLPF, E8)                                    \
    FIELD(ICM20649_ACCEL_Averaging_Filter, ACCEL_AVERAGING_FILTER, E8)            \
    FIELD(uint16_t, ACCEL_SAMPLE_RATE, U16)                                       \
    FIELD(uint16_t, ACCEL_SAMPLE_DEVIDE, U16)                                     \
    FIELD(ICM20649_Ability, INTERRUPT, E8)                                        \
    FIELD(ICM20649_INT_Level, INT1_PIN_LEVEL, E8)                                 \
    FIELD(ICM20649_INT_Type, INT1_PIN_TYPE, E8)                                   \
    FIELD(ICM20649_Latch_Type, INT1_PIN_LATCH, E8)                                \
    FIELD(ICM20649_INT_Level, INT2_PIN_LEVEL, E8)                                 \
    FIELD(ICM20649_INT_Type, INT2_PIN_TYPE, E8)                                   \
    FIELD(ICM20649_Latch_Type, INT2_PIN_LATCH, E8)                                \
    FIELD(ICM20649_Preparation, DATA_STATUS, E8)                                  \
    FIELD(ICM20649_FIFO_Ability, FIFO, E8)                                        \
    FIELD(ICM20649_FIFO_Reset, FIFO_RESET, E8)                                    \
    FIELD(ICM20649_Ability, INTERFACE_ACCESS_FIFO, E8)                            \
    FIELD(ICM20649_Ability, TEMP_TO_FIFO, E8)                                     \
    FIELD(ICM20649_Ability, GYRO_TO_FIFO, E8)                                     \
    FIELD(ICM20649_Ability, ACCEL_TO_FIFO, E8)                                    \
    FIELD(ICM20649_FIFO_Mode, FIFO_MODE, E8)                                      \
    FIELD(uint16_t, FIFO_PACKET_QTY, U16)                                         \
    FIELD(ICM20649_Data_Copy_FIFO, DATA_COPY_FIFO, E8)                            \
    FIELD(ICM20649_FIFO_Overflow, FIFO_OVERFLOW, E8)                              \
    FIELD(uint16_t, FIFO_COUNT, U16)                                              \
    FIELD(int16_t, REGISTER_RAW_TEMP, I16)                                        \
    FIELD(int16_t, REGISTER_RAW_GYRO_X, I16)                                      \
    FIELD(int16_t, REGISTER_RAW_GYRO_Y, I16)                                      \
    FIELD(int16_t, REGISTER_RAW_GYRO_Z, I16)                                      \
    FIELD(int16_t, REGISTER_RAW_ACCEL_X, I16)                                     \
    FIELD(int16_t, REGISTER_RAW_ACCEL_Y, I16)                                     \
    FIELD(int16_t, REGISTER_RAW_ACCEL_Z, I16)                                     \
    FIELD(float, VALID_TEMP_DATA, F32)                                            \
    FIELD(float, VALID_ACCEL_DATA_X, F32)                                         \
    FIELD(float, VALID_ACCEL_DATA_Y, F32)                                         \
    FIELD(float, VALID_ACCEL_DATA_Z, F32)                                         \
    FIELD(float, VALID_GYRO_DATA_X, F32)                                          \
    FIELD(float, VALID_GYRO_DATA_Y, F32)                                          \
    FIELD(float, VALID_GYRO_DATA_Z, F32)                                          \
    ARRAY(uint8_t, FIFO_DATA, U8, KX_ICM20649_FIFO_BYTES)                         \
    ARRAY(float, VALID_FIFO_ACCEL_X, F32, KX_ICM20649_FIFO_SAMPLES)               \
    ARRAY(float, VALID_FIFO_ACCEL_Y, F32, KX_ICM20649_FIFO_SAMPLES)               \
    ARRAY(float, VALID_FIFO_ACCEL_Z, F32, KX_ICM20649_FIFO_SAMPLES)               \
    ARRAY(float, VALID_FIFO_GYRO_X, F32, KX_ICM20649_FIFO_SAMPLES)                \
    ARRAY(float, VALID_FIFO_GYRO_Y, F32, KX_ICM20649_FIFO_SAMPLES)                \
    ARRAY(float, VALID_FIFO_GYRO_Z, F32, KX_ICM20649_FIFO_SAMPLES)                \
    ARRAY(float, VALID_FIFO_TEMP, F32, KX_ICM20649_FIFO_SAMPLES)

// Turns one list entry into one member and ignores the kind: FIELD(uint8_t, WHO_AM_I, U8) becomes
// `uint8_t WHO_AM_I;`. The semicolon belongs here because the list has no separators. Nothing at
// this point checks kind against type, so a wrong kind compiles and misleads only the code that
// walks the list.
#define KX_ICM20649_DECLARE_FIELD(type, name, kind) type name;
// The count goes into the brackets, so FIFO_DATA becomes an array of 4096u bytes.
#define KX_ICM20649_DECLARE_ARRAY(type, name, kind, count) type name[count];

// Members follow the order of the list, so inserting, moving or resizing an entry shifts
// everything after it and the offset assertions below must be worked out again. Natural alignment
// leaves single padding bytes at offsets 15, 29 and 55; a one-byte field placed there would not
// move later members.
typedef struct ICM20649 {
    KX_ICM20649_RECORD_FIELDS(KX_ICM20649_DECLARE_FIELD, KX_ICM20649_DECLARE_ARRAY)
} Korvex_ICM20649;

#undef KX_ICM20649_DECLARE_FIELD
#undef KX_ICM20649_DECLARE_ARRAY

// The virtual board and the debugger read the record by offset from the
// image's memory, so the layout is a contract between target and host builds.
static_assert(sizeof(ICM20649_Bank_Sel) == 1 && sizeof(ICM20649_Interface) == 1 &&
              sizeof(ICM20649_Accel_Fs_Sel) == 1 && sizeof(ICM20649_Accel_Scale_Factor) == 2 &&
              sizeof(ICM20649_Gyro_Fs_Sel) == 1 && sizeof(ICM20649_Gyro_Scale_Factor) == 1 &&
              sizeof(ICM20649_FIFO_Mode) == 1 && sizeof(ICM20649_Ability) == 1 &&
              sizeof(ICM20649_Power_Mode) == 1 && sizeof(ICM20649_GYRO_Averaging_Filter) == 1 &&
              sizeof(ICM20649_ACCEL_Averaging_Filter) == 1 && sizeof(ICM20649_Preparation) == 1 &&
              sizeof(ICM20649_Reset_Status) == 1 && sizeof(ICM20649_FIFO_Ability) == 1 &&
              sizeof(ICM20649_Get_DATA) == 1 && sizeof(ICM20649_Interrupt_Pin) == 1 &&
              sizeof(ICM20649_DMP_LP) == 1 && sizeof(ICM20649_Sleep) == 1 &&
              sizeof(ICM20649_CLK) == 1 && sizeof(ICM20649_Sensor) == 1 &&
              sizeof(ICM20649_INT_Level) == 1 && sizeof(ICM20649_INT_Type) == 1 &&
              sizeof(ICM20649_Latch_Type) == 1 && sizeof(ICM20649_FIFO_Reset) == 1 &&
              sizeof(ICM20649_FIFO_Overflow) == 1 && sizeof(ICM20649_Data_Copy_FIFO) == 1 &&
              sizeof(ICM20649_FCHOICEB) == 1 && sizeof(ICM20649_GYRO_DLPF) == 1 &&
              sizeof(ICM20649_ACCEL_DLPF) == 1 && sizeof(ICM20649_TEMP_DLPF) == 1,
              "enumerations are stored in one byte, the accelerometer scale factor in two");
// The float members set the alignment. A host compiler that aligned them differently would read
// the target's memory at wrong offsets.
static_assert(alignof(Korvex_ICM20649) == 4);
// Fifteen one-byte fields fill offsets 0 to 14; one padding byte brings the float to a multiple of
// 4.
static_assert(offsetof(Korvex_ICM20649, PRECISE_GYRO_SF) == 16);
// The float ends at 20 and four one-byte fields follow, so no padding is needed.
static_assert(offsetof(Korvex_ICM20649, GYRO_SAMPLE_RATE) == 24);
// 24 + 2 for the rate + 3 single bytes = 29, rounded up to 30 for a two-byte value. This would
// move if the scale factor shrank to one byte.
static_assert(offsetof(Korvex_ICM20649, ACCEL_SCALE_FACTOR) == 30);
// 30 + 2 + 4 single bytes = 36 for the rate, and 2 more for the divider.
static_assert(offsetof(Korvex_ICM20649, ACCEL_SAMPLE_DEVIDE) == 38);
// The divider ends at 40; fifteen one-byte fields reach 55, and one padding byte follows.
static_assert(offsetof(Korvex_ICM20649, FIFO_PACKET_QTY) == 56);
// 56 + 2 + two single bytes + 2 for FIFO_COUNT = 62.
static_assert(offsetof(Korvex_ICM20649, REGISTER_RAW_TEMP) == 62);
// Seven raw 16-bit values take 14 bytes: 62 + 14 = 76, already a multiple of 4.
static_assert(offsetof(Korvex_ICM20649, VALID_TEMP_DATA) == 76);
// Seven floats: 76 + 28 = 104.
static_assert(offsetof(Korvex_ICM20649, FIFO_DATA) == 104);
// 104 + 4096 = 4200. The floats start right behind the last FIFO byte, with no gap between them.
static_assert(offsetof(Korvex_ICM20649, VALID_FIFO_ACCEL_X) == 4200);
// Six arrays of 293 floats come first, at 1172 bytes each: 4200 + 6 * 1172 = 11232.
static_assert(offsetof(Korvex_ICM20649, VALID_FIFO_TEMP) == 11232);
// 11232 + 1172 = 12404, a multiple of 4, so there is no tail padding. At about 12 KB the record is
// better kept in static storage than on a small stack.
static_assert(sizeof(Korvex_ICM20649) == 12404);

// Board support: the SPI handle every transfer runs on.
extern SPI_HandleTypeDef hspi1;

extern "C" {

// ---------------------------------------------------------------------------
// Register transfers. Each register operation selects its bank first. The
// result is the HAL status of the last SPI transfer; the bit-field operations
// report rejected arguments and a failed read as 1. A bit field is named by
// its most significant bit `start_bit` and its width `len`; values are
// right-aligned.
// ---------------------------------------------------------------------------
void KX_ICM20649_Bank_Selection(ICM20649_Bank_Sel bsel);
// Selecting the bank and reaching the register are separate steps on the bus. Another driver call
// made between them, for instance from an interrupt handler, could leave the wrong bank selected.
uint8_t KX_ICM20649_Read_Reg_Data(uint8_t regAddr, ICM20649_Bank_Sel regBank, uint8_t* data);
// With start_bit 4 and len 3 the field is bits 4 to 2, so a register holding 0x14 yields 5. A
// field cannot reach below bit 0, so len may be at most start_bit + 1. A result of 1 is ambiguous:
// it is also the value of HAL_ERROR.
uint8_t KX_ICM20649_Read_Reg_Bits(uint8_t regAddr, ICM20649_Bank_Sel regBank, uint8_t start_bit,
                                  uint8_t len, uint8_t* data);
// `data` must have room for byteQuantity bytes. The 16-bit count is wide enough for a full
// 4096-byte FIFO.
uint8_t KX_ICM20649_Burst_Read(uint8_t regAddr, ICM20649_Bank_Sel regBank, uint8_t* data,
                               uint16_t byteQuantity);
// Replaces the whole register. To change some bits and keep the others, use the bit-field write.
uint8_t KX_ICM20649_Write_Reg_Data(uint8_t regAddr, ICM20649_Bank_Sel regBank, uint8_t data);
// `data` is given right-aligned: to put 5 into bits 4 to 2, pass 5, not 0x14. The neighbouring
// bits have to be read before they can be written back, which is why a write can report a failed
// read.
uint8_t KX_ICM20649_Write_Reg_Bits(uint8_t regAddr, ICM20649_Bank_Sel regBank, uint8_t start_bit,
                                   uint8_t len, uint8_t data);
// The type of byteQuantity allows 65535, but one call takes at most KX_ICM20649_BURST_WRITE_MAX
// bytes; longer runs must be split by the caller.
uint8_t KX_ICM20649_Burst_Write(uint8_t regAddr, ICM20649_Bank_Sel regBank, const uint8_t* data,
                                uint16_t byteQuantity);

// Longest run of data bytes one burst write takes (its buffers live on the stack).
#define KX_ICM20649_BURST_WRITE_MAX 256u

// ---------------------------------------------------------------------------
// Identity, reset, interface and DMP controls.
// ---------------------------------------------------------------------------
void KX_ICM20649_Soft_Reset(Korvex_ICM20649* ICM20649);
void KX_ICM20649_Who_am_I(Korvex_ICM20649* ICM20649);
void KX_ICM20649_Select_SPI4_Interface(Korvex_ICM20649* ICM20649, ICM20649_Interface spisel);
void KX_ICM20649_DMP(Korvex_ICM20649* ICM20649, ICM20649_Ability dmp, ICM20649_DMP_LP dmp_lp);
void KX_ICM20649_DMP_Reset(Korvex_ICM20649* ICM20649, ICM20649_Ability rst);
void KX_ICM20649_DMP_Interrupt(ICM20649_Interrupt_Pin pin, ICM20649_Ability interrupt);

// Passes of the soft reset (each: reset write, 50 ms, read back) before it
// gives up and leaves RESET at FAILED.
#define KX_ICM20649_SOFT_RESET_PASSES 20u

// The identity byte of an ICM-20649 (bank 0, WHO_AM_I), and the longest the
// sensor takes after power-on before its registers answer: the start-up reads
// the identity until it reads this value or the tick has passed that bound.
#define KX_ICM20649_WHO_AM_I_VALUE 0xE1u
#define KX_ICM20649_REGISTER_STARTUP_MS 100u

// ---------------------------------------------------------------------------
// Power, clock and sensor enables.
// ---------------------------------------------------------------------------
void KX_ICM20649_Sleep_Awake(Korvex_ICM20649* ICM20649, ICM20649_Sleep working);
void KX_ICM20649_ACCEL_Power_Mode(Korvex_ICM20649* ICM20649, ICM20649_Power_Mode pmode);
void KX_ICM20649_GYRO_Power_Mode(Korvex_ICM20649* ICM20649, ICM20649_Power_Mode pmode);
void KX_ICM20649_Set_Clock_Source(Korvex_ICM20649* ICM20649, ICM20649_CLK clk);
void KX_ICM20649_Temperature(Korvex_ICM20649* ICM20649, ICM20649_Ability temp);
// Expects SENSOR_ENABLE, which is 0, while the temperature switch above takes Enable, which is 1.
// The separate types make the compiler reject a mix-up.
void KX_ICM20649_Accelerometer(Korvex_ICM20649* ICM20649, ICM20649_Sensor accel);
void KX_ICM20649_Gyroscope(Korvex_ICM20649* ICM20649, ICM20649_Sensor gyro);
// Takes a single mode, though the record keeps separate power modes for the gyroscope and the
// accelerometer.
void KX_ICM20649_Set_Power_Management(Korvex_ICM20649* ICM20649, ICM20649_Power_Mode pmode);

// ---------------------------------------------------------------------------
// Measurement configuration.
// ---------------------------------------------------------------------------
void KX_ICM20649_GYRO_Full_Scale(Korvex_ICM20649* ICM20649, ICM20649_Gyro_Fs_Sel fs);
void KX_ICM20649_GYRO_Low_Pass_Filter(Korvex_ICM20649* ICM20649, ICM20649_FCHOICEB bypass);
void KX_ICM20649_GYRO_Low_Pass_Filter_Value(Korvex_ICM20649* ICM20649, ICM20649_GYRO_DLPF dlpf);
void KX_ICM20649_GYRO_LP_Averaging_Filter(Korvex_ICM20649* ICM20649,
                                          ICM20649_GYRO_Averaging_Filter avg);
// Changing the range changes what a count is worth, so raw values taken before the call must not
// be converted with the factor that applies after it.
void KX_ICM20649_ACCEL_Full_Scale(Korvex_ICM20649* ICM20649, ICM20649_Accel_Fs_Sel fs);
void KX_ICM20649_ACCEL_Low_Pass_Filter(Korvex_ICM20649* ICM20649, ICM20649_FCHOICEB bypass);
void KX_ICM20649_ACCEL_Low_Pass_Filter_Value(Korvex_ICM20649* ICM20649, ICM20649_ACCEL_DLPF dlpf);
void KX_ICM20649_ACCEL_LP_Averaging_Filter(Korvex_ICM20649* ICM20649,
                                           ICM20649_ACCEL_Averaging_Filter avg);
void KX_ICM20649_TEMP_Low_Pass_Filter_Value(Korvex_ICM20649* ICM20649, ICM20649_TEMP_DLPF tdlpf);
// The record keeps a whole-number divider beside the rate, so not every rate_hz can be met
// exactly. The gyroscope divider is one byte, at most 255.
void KX_ICM20649_GYRO_Output_Sample_Rate(Korvex_ICM20649* ICM20649, uint16_t rate_hz);
// Here the divider field is 16 bits wide, so it can hold larger values than the gyroscope's.
void KX_ICM20649_ACCEL_Output_Sample_Rate(Korvex_ICM20649* ICM20649, uint16_t rate_hz);

// ---------------------------------------------------------------------------
// Interrupt pins and interrupt status.
// ---------------------------------------------------------------------------
void KX_ICM20649_Set_INT1_Pin(Korvex_ICM20649* ICM20649, ICM20649_INT_Level level,
                              ICM20649_INT_Type type, ICM20649_Latch_Type latch);
// INT2 has its own three fields in the record, so the two pins can be set up differently.
void KX_ICM20649_Set_INT2_Pin(Korvex_ICM20649* ICM20649, ICM20649_INT_Level level,
                              ICM20649_INT_Type type, ICM20649_Latch_Type latch);
// Has C linkage and no KX_ICM20649_ prefix, so its plain name must stay unique across the whole
// image.
void Interrupt_Status_Enable(Korvex_ICM20649* ICM20649, ICM20649_Ability interrupt);

// ---------------------------------------------------------------------------
// Start-up and configuration sequences.
// ---------------------------------------------------------------------------
void KX_ICM20649_initialize(Korvex_ICM20649* ICM20649);
// The argument sets up the FIFO path, while KX_ICM20649_Get_Data chooses its source separately.
// Nothing in the signatures ties the two, so the caller must keep them in step.
void KX_ICM20649_Configuration(Korvex_ICM20649* ICM20649, ICM20649_FIFO_Ability fifo);

// ---------------------------------------------------------------------------
// Register-path sampling.
// ---------------------------------------------------------------------------
void KX_ICM20649_Get_Temp_Register_Raw_Data(Korvex_ICM20649* ICM20649);
// Raw values are signed: 0xE000 is -8192, or -1 g at 8192 counts per g. Axes fetched by separate
// calls may come from different sensor updates.
void KX_ICM20649_Get_ACCEL_X_Register_Raw_DATA(Korvex_ICM20649* ICM20649);
void KX_ICM20649_Get_ACCEL_Y_Register_Raw_DATA(Korvex_ICM20649* ICM20649);
void KX_ICM20649_Get_ACCEL_Z_Register_Raw_DATA(Korvex_ICM20649* ICM20649);
void KX_ICM20649_Get_GYRO_X_Register_Raw_DATA(Korvex_ICM20649* ICM20649);
void KX_ICM20649_Get_GYRO_Y_Register_Raw_DATA(Korvex_ICM20649* ICM20649);
void KX_ICM20649_Get_GYRO_Z_Register_Raw_DATA(Korvex_ICM20649* ICM20649);
// The record has no scale factor for temperature, unlike the accelerometer and gyroscope.
void KX_ICM20649_Get_Temp_Valid_Data(Korvex_ICM20649* ICM20649);
// Raw counts divided by counts per g: 4096 at the 8 g setting, with a factor of 4096, is 1 g.
void KX_ICM20649_Get_ACCEL_DATA_X_Valid_Data(Korvex_ICM20649* ICM20649);
void KX_ICM20649_Get_ACCEL_DATA_Y_Valid_Data(Korvex_ICM20649* ICM20649);
void KX_ICM20649_Get_ACCEL_DATA_Z_Valid_Data(Korvex_ICM20649* ICM20649);
// Uses PRECISE_GYRO_SF, not the rounded GYRO_SCALE_FACTOR, which would be off by nearly 1 % at 65
// against 65.5.
void KX_ICM20649_Get_GYRO_DATA_X_Valid_Data(Korvex_ICM20649* ICM20649);
void KX_ICM20649_Get_GYRO_DATA_Y_Valid_Data(Korvex_ICM20649* ICM20649);
void KX_ICM20649_Get_GYRO_DATA_Z_Valid_Data(Korvex_ICM20649* ICM20649);
void KX_ICM20649_Get_Temperature(Korvex_ICM20649* ICM20649);
void KX_ICM20649_Get_XYZ_ACCELERATION(Korvex_ICM20649* ICM20649);
void KX_ICM20649_Get_XYZ_GYROSCOPE(Korvex_ICM20649* ICM20649);
// The same ready state has a place in the record as DATA_STATUS; IS_NOT_Ready is 0, so the result
// can be tested directly.
ICM20649_Preparation KX_ICM20649_Check_Data_Preparation(Korvex_ICM20649* ICM20649);
void KX_ICM20649_Get_ACCEL_GYRO_TEMP_From_Registers(Korvex_ICM20649* ICM20649);

// ---------------------------------------------------------------------------
// FIFO control.
// ---------------------------------------------------------------------------
void KX_ICM20649_Access_Serial_Interface_To_FIFO(Korvex_ICM20649* ICM20649,
                                                 ICM20649_Ability interface_access_fifo);
void KX_ICM20649_Write_ACCEL_FIFO(Korvex_ICM20649* ICM20649, ICM20649_Ability accel_fifo);
void KX_ICM20649_Write_GYRO_FIFO(Korvex_ICM20649* ICM20649, ICM20649_Ability gyro_fifo);
void KX_ICM20649_Write_TEMP_FIFO(Korvex_ICM20649* ICM20649, ICM20649_Ability temp_fifo);
void KX_ICM20649_FIFO_Mode(Korvex_ICM20649* ICM20649, ICM20649_FIFO_Mode fifo_mode);
void KX_ICM20649_FIFO_Reset(void);
void KX_ICM20649_GET_FIFO_Count(Korvex_ICM20649* ICM20649);
uint8_t KX_ICM20649_Read_FIFO(Korvex_ICM20649* ICM20649, uint16_t qty);
ICM20649_FIFO_Overflow KX_ICM20649_Check_FIFO_Overflow(Korvex_ICM20649* ICM20649);
ICM20649_Data_Copy_FIFO KX_ICM20649_Check_Data_Copy_TO_FIFO(Korvex_ICM20649* ICM20649);
void KX_ICM20649_FIFO_Configuration(Korvex_ICM20649* ICM20649, ICM20649_FIFO_Ability fifo);

// ---------------------------------------------------------------------------
// FIFO batch acquisition and data dispatch.
// ---------------------------------------------------------------------------
void KX_ICM20649_Get_Data(Korvex_ICM20649* ICM20649, ICM20649_Get_DATA get_data);
// The batch needs both the bytes in FIFO_DATA and their conversion, so reading has to come before
// partitioning.
void KX_ICM20649_Get_ACCEL_GYRO_TEMP_From_FIFO(Korvex_ICM20649* ICM20649);
// Packet i starts at byte 14 * i: packet 2 at 28, the cut-off packet 292 at 4088. The scale
// factors in the record must still be those in force when the batch was sampled.
void KX_ICM20649_FIFO_Data_Partition_ACCEL_GYRO_XYZ_TEMP(Korvex_ICM20649* ICM20649);

}  // extern "C"
