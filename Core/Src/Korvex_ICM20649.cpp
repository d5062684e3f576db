// ICM-20649 driver: SPI register transfers with bank selection, the register
// map as data, configuration setters that mirror what they write in the
// module record, and the register and FIFO acquisition paths.
#include "Korvex_ICM20649.h"

#include <stdlib.h>
#include <string.h>

namespace {

// ---------------------------------------------------------------------------
// Register map. A field is its bank, its register address, its most
// significant bit and its width; whole registers are fields of width 8. Every
// register and bit the driver reads or writes is named here, once.
// ---------------------------------------------------------------------------
struct Field {
    // Number placed in bits 5:4 of the bank select register before the field's own register is
    // reached. The same address can appear in two banks, so 0x10 alone doesn't say whether
    // DMP_INT1_EN or ACCEL_SMPLRT_DIV_1 is meant.
    ICM20649_Bank_Sel bank;
    // Plain register address in bits 6:0. Bit 7 must stay clear, since the transfer functions add
    // kReadBit there themselves and a write sends the address as it stands.
    uint8_t address;
    // Bit number counted from 0, so a whole register has 7 here. Together with width it gives
    // shift and mask: msb 5 and width 3 cover bits 5, 4 and 3.
    uint8_t msb;
    uint8_t width;
};

namespace reg {
// Bank 0
constexpr Field WHO_AM_I{BANK_0, 0x00, 7, 8};
constexpr Field DMP_EN{BANK_0, 0x03, 7, 1};
constexpr Field FIFO_EN{BANK_0, 0x03, 6, 1};
constexpr Field I2C_IF_DIS{BANK_0, 0x03, 4, 1};
constexpr Field DMP_RST{BANK_0, 0x03, 3, 1};
constexpr Field ACCEL_CYCLE{BANK_0, 0x05, 5, 1};
constexpr Field GYRO_CYCLE{BANK_0, 0x05, 4, 1};
constexpr Field DEVICE_RESET{BANK_0, 0x06, 7, 1};
// Shares register 0x06 with DEVICE_RESET, LP_EN, TEMP_DIS and CLKSEL, so these go through the
// read-modify-write path. A whole-register write for one of them would overwrite the others.
constexpr Field SLEEP{BANK_0, 0x06, 6, 1};
constexpr Field LP_EN{BANK_0, 0x06, 5, 1};
constexpr Field TEMP_DIS{BANK_0, 0x06, 3, 1};
constexpr Field CLKSEL{BANK_0, 0x06, 2, 3};
constexpr Field DISABLE_ACCEL{BANK_0, 0x07, 5, 3};
constexpr Field DISABLE_GYRO{BANK_0, 0x07, 2, 3};
constexpr Field INT1_ACTL{BANK_0, 0x0F, 7, 1};
constexpr Field INT1_OPEN{BANK_0, 0x0F, 6, 1};
constexpr Field INT1_LATCH_EN{BANK_0, 0x0F, 5, 1};
constexpr Field DMP_INT1_EN{BANK_0, 0x10, 1, 1};
constexpr Field DMP_INT2_EN{BANK_0, 0x10, 4, 1};
constexpr Field INT2_ACTL{BANK_0, 0x11, 7, 1};
constexpr Field INT2_OPEN{BANK_0, 0x11, 6, 1};
constexpr Field INT2_LATCH_EN{BANK_0, 0x11, 5, 1};
constexpr Field RAW_DATA_RDY{BANK_0, 0x1A, 0, 1};
constexpr Field FIFO_OVERFLOW_INT{BANK_0, 0x1B, 4, 5};
constexpr Field ACCEL_XOUT_H{BANK_0, 0x2D, 7, 8};
constexpr Field ACCEL_XOUT_L{BANK_0, 0x2E, 7, 8};
constexpr Field ACCEL_YOUT_H{BANK_0, 0x2F, 7, 8};
constexpr Field ACCEL_YOUT_L{BANK_0, 0x30, 7, 8};
constexpr Field ACCEL_ZOUT_H{BANK_0, 0x31, 7, 8};
constexpr Field ACCEL_ZOUT_L{BANK_0, 0x32, 7, 8};
constexpr Field GYRO_XOUT_H{BANK_0, 0x33, 7, 8};
constexpr Field GYRO_XOUT_L{BANK_0, 0x34, 7, 8};
constexpr Field GYRO_YOUT_H{BANK_0, 0x35, 7, 8};
constexpr Field GYRO_YOUT_L{BANK_0, 0x36, 7, 8};
constexpr Field GYRO_ZOUT_H{BANK_0, 0x37, 7, 8};
constexpr Field GYRO_ZOUT_L{BANK_0, 0x38, 7, 8};
constexpr Field TEMP_OUT_H{BANK_0, 0x39, 7, 8};
constexpr Field TEMP_OUT_L{BANK_0, 0x3A, 7, 8};
constexpr Field DMP_LOW_POWER_EN{BANK_0, 0x54, 0, 1};
constexpr Field ACCEL_FIFO_EN{BANK_0, 0x67, 4, 1};
constexpr Field GYRO_FIFO_EN{BANK_0, 0x67, 3, 3};
constexpr Field TEMP_FIFO_EN{BANK_0, 0x67, 0, 1};
constexpr Field FIFO_RESET{BANK_0, 0x68, 4, 5};
constexpr Field FIFO_MODE{BANK_0, 0x69, 4, 5};
// Five high bits of the byte count. With the eight bits of FIFO_COUNTL the pair can express 0 to
// 8191.
constexpr Field FIFO_COUNTH{BANK_0, 0x70, 4, 5};
constexpr Field FIFO_COUNTL{BANK_0, 0x71, 7, 8};
constexpr Field FIFO_R_W{BANK_0, 0x72, 7, 8};
constexpr Field DATA_RDY_STATUS{BANK_0, 0x74, 3, 4};
constexpr Field FIFO_CFG{BANK_0, 0x76, 0, 1};
// Bank 2
constexpr Field GYRO_SMPLRT_DIV{BANK_2, 0x00, 7, 8};
constexpr Field GYRO_DLPFCFG{BANK_2, 0x01, 5, 3};
constexpr Field GYRO_FS_SEL{BANK_2, 0x01, 2, 2};
constexpr Field GYRO_FCHOICE{BANK_2, 0x01, 0, 1};
constexpr Field GYRO_AVGCFG{BANK_2, 0x02, 2, 3};
// High byte of the divider pair; ACCEL_SMPLRT_DIV_2 takes the low byte.
constexpr Field ACCEL_SMPLRT_DIV_1{BANK_2, 0x10, 7, 8};
constexpr Field ACCEL_SMPLRT_DIV_2{BANK_2, 0x11, 7, 8};
constexpr Field ACCEL_DLPFCFG{BANK_2, 0x14, 5, 3};
constexpr Field ACCEL_FS_SEL{BANK_2, 0x14, 2, 2};
constexpr Field ACCEL_FCHOICE{BANK_2, 0x14, 0, 1};
constexpr Field DEC3_CFG{BANK_2, 0x15, 1, 2};
constexpr Field TEMP_DLPCFG{BANK_2, 0x53, 2, 3};
// Every bank: the bank number lives in bits 5:4.
constexpr Field REG_BANK_SEL{BANK_0, 0x7F, 5, 2};
}  // namespace reg

// Set in the first byte of a frame to ask for a read; left clear, the same address starts a write.
constexpr uint8_t kReadBit = 0x80;

// Position of the field's lowest bit. For msb 5 and width 3 it is 5 + 1 - 3 = 3. A width above msb
// + 1 would go negative and wrap in uint8_t, so arguments from callers must pass field_fits first.
constexpr uint8_t shift_of(uint8_t msb, uint8_t width) {
    return static_cast<uint8_t>(msb + 1 - width);
}
// Ones over the field, zeros elsewhere: msb 5 and width 3 give 7 << 3 = 0x38, while msb 2 and
// width 2 give 3 << 1 = 0x06.
constexpr uint8_t mask_of(uint8_t msb, uint8_t width) {
    return static_cast<uint8_t>(((1u << width) - 1u) << shift_of(msb, width));
}
constexpr uint8_t kBankMask = mask_of(reg::REG_BANK_SEL.msb, reg::REG_BANK_SEL.width);
static_assert(kBankMask == 0x30);

// A field must lie inside one register.
constexpr bool field_fits(uint8_t msb, uint8_t width) {
    // Keeps the shift within 0 to 8. With msb 2 and width 4, shift_of would compute -1, stored as
    // 255, and shifting by that is undefined. A width of 0 passes and yields an empty mask.
    return msb <= 7 && width <= 8 && width <= msb + 1;
}

// ---------------------------------------------------------------------------
// One frame: chip select (PC13) low, one blocking exchange, chip select high.
// Writes wait for the handle to report ready before the chip select rises.
// ---------------------------------------------------------------------------
enum class Release : uint8_t { AtOnce, WhenReady };

// SPI exchanges both ways at once, so tx and rx must each hold size bytes even when one direction
// is of no interest. The first received byte arrives while the address goes out, which is why
// register contents start at rx[1].
HAL_StatusTypeDef frame(uint8_t* tx, uint8_t* rx, uint16_t size, Release release) {
    HAL_GPIO_WritePin(GPIOC, GPIO_PIN_13, GPIO_PIN_RESET);
    // HAL_MAX_DELAY turns off the timeout, so the call waits as long as the peripheral needs. The
    // status is kept rather than returned at once because the chip select has to rise on failure
    // as well, or the next frame would continue this one.
    const HAL_StatusTypeDef status = HAL_SPI_TransmitReceive(&hspi1, tx, rx, size, HAL_MAX_DELAY);
    if (release == Release::WhenReady) {
        while (HAL_SPI_GetState(&hspi1) != HAL_SPI_STATE_READY) {
        }
    }
    HAL_GPIO_WritePin(GPIOC, GPIO_PIN_13, GPIO_PIN_SET);
    return status;
}

// ---------------------------------------------------------------------------
// Field access by descriptor.
// ---------------------------------------------------------------------------
uint8_t write_field(const Field& f, uint8_t value) {
    // Goes through read-modify-write, so neighbouring bits in the register survive, at the cost of
    // four frames: two to select the bank, one to read and one to write.
    return KX_ICM20649_Write_Reg_Bits(f.address, f.bank, f.msb, f.width, value);
}

// Whether the read succeeded; a failed one leaves value at 0.
bool read_field(const Field& f, uint8_t& value) {
    return KX_ICM20649_Read_Reg_Bits(f.address, f.bank, f.msb, f.width, &value) == HAL_OK;
}

// A failed read yields 0.
uint8_t read_field(const Field& f) {
    uint8_t value = 0;
    (void)read_field(f, value);
    return value;
}

uint8_t write_register(const Field& f, uint8_t value) {
    // Replaces all eight bits without reading them first, so it suits registers that belong to a
    // single field, such as the rate dividers.
    return KX_ICM20649_Write_Reg_Data(f.address, f.bank, value);
}

// A failed read leaves the byte at 0x00.
uint8_t read_register(const Field& f) {
    uint8_t value = 0;
    (void)KX_ICM20649_Read_Reg_Data(f.address, f.bank, &value);
    return value;
}

// The setters' write-through mirror: the chip first, then the record, whether
// or not the transfer succeeded.
template <typename T>
void set(const Field& f, T value, T& mirror) {
    (void)write_field(f, static_cast<uint8_t>(value));
    // T is deduced from both value and mirror, so a setter that pairs an argument with a record
    // field of another type does not compile. Values wider than the field are cut by the mask on
    // the way to the chip, while the mirror keeps the argument unchanged.
    mirror = value;
}

int16_t join(uint8_t high, uint8_t low) {
    // The bytes are combined as an unsigned 16-bit pattern and then read as two's complement: 0xFF
    // and 0x38 give 0xFF38, which is -200.
    return static_cast<int16_t>(static_cast<uint16_t>((high << 8) | low));
}

int16_t read_sample(const Field& high, const Field& low) {
    // Read in a statement of its own to fix the order, high byte before low. C++ leaves the
    // evaluation order of function arguments open, so two reads inside the join call could reach
    // the bus either way round.
    const uint8_t h = read_register(high);
    return join(h, read_register(low));
}

// Temperature in °C is raw / 333.87 + offset - 3.5, rounded once to a float,
// with the offset 21.0 on the register path and 25.0 on the FIFO path. Scaled
// by 2 x 33387 the expression is the ratio (200 raw + 66774 (offset - 3.5)) /
// 66774, whose numerator and denominator are exact in single precision
// (|numerator| < 2^24). One IEEE single-precision division is correctly
// rounded, and for every int16 input it gives the same float as evaluating the
// expression in double precision (a host test checks all 65536 inputs on both
// paths), without pulling in the soft-double library: 2 KB of flash and some
// hundred cycles per sample saved on a core whose FPU is single precision.
constexpr int32_t kTempDenominator = 66774;  // 2 x 333.87 x 100
constexpr int32_t kTempRawScale = 200;       // 2 x 100
// Called with constants to initialise constexpr values, so the double arithmetic happens at
// compile time and adds no soft-double code. For 21.0 it is 17.5 x 66774 = 1168545.
constexpr int32_t temp_numerator_offset(double offset) {
    return static_cast<int32_t>((offset - 3.5) * kTempDenominator);
}
constexpr int32_t kTempOffsetRegister = temp_numerator_offset(21.0);
constexpr int32_t kTempOffsetFifo = temp_numerator_offset(25.0);
static_assert(kTempOffsetRegister == 1168545 && kTempOffsetFifo == 1435641,
              "offsets must scale to exact integers");
// Each bound uses the offset that is worse for it: the larger one with the highest raw value gives
// 7989041, the smaller one with the lowest gives -5385055. Both are inside 16777216, so the other
// two combinations are as well.
static_assert(kTempRawScale * 32767 + kTempOffsetFifo < (1 << 24) &&
                  kTempRawScale * -32768 + kTempOffsetRegister > -(1 << 24),
              "numerator must stay exact in single precision");

float celsius(int16_t raw, int32_t numerator_offset) {
    // The sum is formed in 32-bit integers before the conversion to float. A raw value of 0 gives
    // 1168545 / 66774 = 17.5 °C on the register path and 1435641 / 66774 = 21.5 °C on the FIFO
    // path.
    return static_cast<float>(kTempRawScale * raw + numerator_offset) /
           static_cast<float>(kTempDenominator);
}

// Counts to units: one single-precision division by the sensitivity.
float scaled(int16_t raw, float counts_per_unit) {
    // The divisor must not be zero. At 8192 counts per g, a raw 4096 becomes 0.5 g.
    return static_cast<float>(raw) / counts_per_unit;
}

// The output-rate dividers run on a 1125 Hz base; they count from 0. The
// gyroscope's register holds 8 bits, the accelerometer's pair 12.
constexpr uint16_t kRateBaseHz = 1125;
constexpr uint16_t kGyroDividerMax = 0x00FF;
constexpr uint16_t kAccelDividerMax = 0x0FFF;

// A rate is accepted only with the filter in use at a setting from 1 to 6.
bool rate_accepted(const Field& fchoice, const Field& dlpf, uint16_t rate_hz) {
    // Both settings are read back from the chip, not taken from the record. A failed read gives 0,
    // which fails the test below, so a rate is not accepted on the strength of a broken transfer.
    const uint8_t choice = read_field(fchoice);
    const uint8_t setting = read_field(dlpf);
    return choice == 1 && setting >= 1 && setting <= 6 && rate_hz != 0;
}

uint16_t divider_for(uint16_t rate_hz, uint16_t max) {
    // rate_hz must not be 0; rate_accepted filters that out for both callers. The division
    // truncates, so unless the divider hits its cap, a request of up to 1125 Hz yields a real rate
    // equal to or above it: 500 gives quotient 2, divider 1 and 562.5 Hz.
    const uint16_t quotient = kRateBaseHz / rate_hz;
    // Above 1125 Hz the quotient is 0, and subtracting 1 would wrap to 65535 and come out as the
    // slowest rate instead of the fastest.
    const uint16_t divider = quotient == 0 ? 0 : static_cast<uint16_t>(quotient - 1);
    // The cap matters for the gyroscope: 4 Hz gives 281 - 1 = 280, stored as 255. The
    // accelerometer stays below its cap, since even 1 Hz gives just 1124.
    return divider > max ? max : divider;
}

// The FIFO size is no multiple of the packet size: 292 packets of 14 bytes take 4088 of 4096
// bytes. The partition function depends on this remainder of 8 bytes, or four values.
static_assert(KX_ICM20649_FIFO_PACKETS * KX_ICM20649_FIFO_PACKET_BYTES + 8 ==
              KX_ICM20649_FIFO_BYTES);

}  // namespace

// ===========================================================================
// Register transfers
// ===========================================================================
void KX_ICM20649_Bank_Selection(ICM20649_Bank_Sel bsel) {
    // The bank register answers at the same address in every bank, so it can be read without
    // knowing which bank is active. The active bank is not cached; each register access pays for
    // these two extra frames.
    uint8_t rtxBuf[2] = {static_cast<uint8_t>(reg::REG_BANK_SEL.address | kReadBit), 0x00};
    uint8_t rrxBuf[2] = {0, 0};
    const HAL_StatusTypeDef read = frame(rtxBuf, rrxBuf, 2, Release::AtOnce);

    // The mask keeps an out-of-range bank number from spilling into other bits. A bsel of 2 gives
    // 0x20.
    uint8_t value = static_cast<uint8_t>((bsel << 4) & kBankMask);
    // Bits outside 5:4 are carried over from the value just read. If that read failed, they are
    // written as 0 and the bank is still switched.
    if (read == HAL_OK) value = static_cast<uint8_t>(value | (rrxBuf[1] & ~kBankMask));

    uint8_t wtxBuf[2] = {reg::REG_BANK_SEL.address, value};
    uint8_t wrxBuf[2] = {0, 0};
    (void)frame(wtxBuf, wrxBuf, 2, Release::WhenReady);
}

// On failure *data keeps its previous content, unlike the bit-field read, which clears it. The
// returned status is that of the data frame; the outcome of the bank selection is not part of it.
uint8_t KX_ICM20649_Read_Reg_Data(uint8_t regAddr, ICM20649_Bank_Sel regBank, uint8_t* data) {
    uint8_t txBuf[2] = {static_cast<uint8_t>(regAddr | kReadBit), 0x00};
    uint8_t rxBuf[2] = {0, 0};
    // Must come directly before the data frame: an address is resolved in whichever bank is
    // active, and an earlier call may have left another one selected.
    KX_ICM20649_Bank_Selection(regBank);
    const HAL_StatusTypeDef status = frame(txBuf, rxBuf, 2, Release::AtOnce);
    if (status == HAL_OK) *data = rxBuf[1];
    return status;
}

uint8_t KX_ICM20649_Read_Reg_Bits(uint8_t regAddr, ICM20649_Bank_Sel regBank, uint8_t start_bit,
                                  uint8_t len, uint8_t* data) {
    // Refused arguments return before any bus traffic and leave *data untouched, whereas a failed
    // transfer sets it to 0. Callers that ignore the status should initialise their variable.
    if (!field_fits(start_bit, len)) return HAL_ERROR;
    uint8_t txBuf[2] = {static_cast<uint8_t>(regAddr | kReadBit), 0x00};
    uint8_t rxBuf[2] = {0, 0};
    KX_ICM20649_Bank_Selection(regBank);
    if (frame(txBuf, rxBuf, 2, Release::AtOnce) != HAL_OK) {
        *data = 0;
        return HAL_ERROR;
    }
    *data = static_cast<uint8_t>((rxBuf[1] & mask_of(start_bit, len)) >> shift_of(start_bit, len));
    return HAL_OK;
}

// Reads the register, replaces the field's bits and writes the byte back. The two frames are
// separate, so nothing else may write the same register between them. Setting msb 2, width 2 to 1
// in a register holding 0x39 gives 0x02 | 0x39 = 0x3B.
uint8_t KX_ICM20649_Write_Reg_Bits(uint8_t regAddr, ICM20649_Bank_Sel regBank, uint8_t start_bit,
                                   uint8_t len, uint8_t data) {
    if (!field_fits(start_bit, len)) return HAL_ERROR;
    uint8_t txBuf[2] = {static_cast<uint8_t>(regAddr | kReadBit), 0x00};
    uint8_t rxBuf[2] = {0, 0};
    KX_ICM20649_Bank_Selection(regBank);
    // Without the old contents the neighbouring bits are unknown, so a failed read ends here with
    // the register unwritten.
    if (frame(txBuf, rxBuf, 2, Release::AtOnce) != HAL_OK) return HAL_ERROR;

    const uint8_t mask = mask_of(start_bit, len);
    txBuf[0] = regAddr;
    // The data byte must be built before the next frame, which reuses rxBuf and overwrites the old
    // register value. Masking after the shift drops value bits that don't fit the field.
    txBuf[1] =
        static_cast<uint8_t>(((data << shift_of(start_bit, len)) & mask) | (rxBuf[1] & ~mask));
    return frame(txBuf, rxBuf, 2, Release::WhenReady);
}

uint8_t KX_ICM20649_Write_Reg_Data(uint8_t regAddr, ICM20649_Bank_Sel regBank, uint8_t data) {
    uint8_t txBuf[2] = {regAddr, data};
    uint8_t rxBuf[2] = {0, 0};
    KX_ICM20649_Bank_Selection(regBank);
    return frame(txBuf, rxBuf, 2, Release::WhenReady);
}

// Arguments and heap are checked before anything reaches the bus, so a burst
// that cannot be made leaves the sensor's bank as it was.
uint8_t KX_ICM20649_Burst_Read(uint8_t regAddr, ICM20649_Bank_Sel regBank, uint8_t* data,
                               uint16_t byteQuantity) {
    if (byteQuantity == 0xFFFF) return HAL_ERROR;  // the frame length must fit in 16 bits
    // One byte more than the payload, for the address. With 0xFFFF this sum would wrap to 0, which
    // the check above excludes. A 4096-byte FIFO read therefore needs two heap blocks of 4097
    // bytes at the same time.
    const uint16_t length = static_cast<uint16_t>(byteQuantity + 1);
    uint8_t* pTxBuf = static_cast<uint8_t*>(malloc(length));
    uint8_t* pRxBuf = static_cast<uint8_t*>(malloc(length));
    // Either allocation may have failed alone. free accepts a null pointer, so releasing both
    // covers each case without a leak.
    if (pTxBuf == nullptr || pRxBuf == nullptr) {
        free(pTxBuf);
        free(pRxBuf);
        return HAL_ERROR;
    }
    // malloc leaves the block uninitialised; the bytes sent while the sensor answers are set to 0
    // here, as in the single-register reads.
    memset(pTxBuf, 0, length);
    pTxBuf[0] = static_cast<uint8_t>(regAddr | kReadBit);

    KX_ICM20649_Bank_Selection(regBank);
    const HAL_StatusTypeDef status = frame(pTxBuf, pRxBuf, length, Release::AtOnce);
    // Skips the byte received during the address phase. The caller's buffer changes only after a
    // successful transfer, and with a quantity of 0 data is not accessed at all.
    if (status == HAL_OK && byteQuantity != 0) memcpy(data, pRxBuf + 1, byteQuantity);

    free(pTxBuf);
    free(pRxBuf);
    return status;
}

uint8_t KX_ICM20649_Burst_Write(uint8_t regAddr, ICM20649_Bank_Sel regBank, const uint8_t* data,
                                uint16_t byteQuantity) {
    // The limit bounds the stack buffers below, which are sized at compile time. A longer write is
    // refused whole, before the bank is changed, rather than sent in part.
    if (byteQuantity > KX_ICM20649_BURST_WRITE_MAX) return HAL_ERROR;
    // Whole multiples of 8 bytes, address byte included.
    constexpr size_t kBufferBytes = (size_t{KX_ICM20649_BURST_WRITE_MAX} + 1 + 7) / 8 * 8;
    uint8_t txBuf[kBufferBytes];
    // The received bytes are discarded, but the exchange still stores one for each byte sent, so
    // this buffer has to be as large as txBuf.
    uint8_t rxBuf[kBufferBytes];
    KX_ICM20649_Bank_Selection(regBank);
    txBuf[0] = regAddr;
    if (byteQuantity != 0) memcpy(txBuf + 1, data, byteQuantity);
    return frame(txBuf, rxBuf, static_cast<uint16_t>(byteQuantity + 1), Release::AtOnce);
}

// ===========================================================================
// Identity, reset, interface and DMP controls
// ===========================================================================
// Each pass issues the reset again. A sensor that never reports the reset
// finished (or is absent and reads all ones) is given up on after a bounded
// number of passes, leaving RESET at FAILED. A read-back that failed says
// nothing about the reset, so that pass counts as unfinished.
void KX_ICM20649_Soft_Reset(Korvex_ICM20649* ICM20649) {
    for (uint8_t pass = 0; pass < KX_ICM20649_SOFT_RESET_PASSES; ++pass) {
        (void)write_field(reg::DEVICE_RESET, 1);
        HAL_Delay(50);
        uint8_t still_resetting = 1;
        const bool read = read_field(reg::DEVICE_RESET, still_resetting);
        ICM20649->RESET = read && still_resetting == 0 ? DONE : FAILED;
        if (ICM20649->RESET == DONE) return;
    }
}

void KX_ICM20649_Who_am_I(Korvex_ICM20649* ICM20649) {
    (void)KX_ICM20649_Read_Reg_Data(reg::WHO_AM_I.address, reg::WHO_AM_I.bank, &ICM20649->WHO_AM_I);
}

void KX_ICM20649_Select_SPI4_Interface(Korvex_ICM20649* ICM20649, ICM20649_Interface spisel) {
    set(reg::I2C_IF_DIS, spisel, ICM20649->INTERFACE);
}

void KX_ICM20649_DMP(Korvex_ICM20649* ICM20649, ICM20649_Ability dmp, ICM20649_DMP_LP dmp_lp) {
    // Any other dmp_lp value leaves both registers alone, though the record still takes dmp. The
    // low-power choice itself has no mirror here.
    if (dmp_lp == NOT_DMP_LOW_POWER || dmp_lp == DMP_LOW_POWER) {
        (void)write_field(reg::DMP_EN, dmp);
        (void)write_field(reg::DMP_LOW_POWER_EN, dmp_lp);
    }
    ICM20649->DMP = dmp;
}

void KX_ICM20649_DMP_Reset(Korvex_ICM20649* ICM20649, ICM20649_Ability rst) {
    (void)ICM20649;
    (void)write_field(reg::DMP_RST, rst);
}

void KX_ICM20649_DMP_Interrupt(ICM20649_Interrupt_Pin pin, ICM20649_Ability interrupt) {
    // A pin value other than these two writes nothing.
    if (pin == INTERRUPT_ON_PIN_1) {
        (void)write_field(reg::DMP_INT1_EN, interrupt);
    } else if (pin == INTERRUPT_ON_PIN_2) {
        (void)write_field(reg::DMP_INT2_EN, interrupt);
    }
}

// ===========================================================================
// Power, clock and sensor enables
// ===========================================================================
void KX_ICM20649_Sleep_Awake(Korvex_ICM20649* ICM20649, ICM20649_Sleep working) {
    set(reg::SLEEP, working, ICM20649->IS_ICM20649_SLEEP);
}

void KX_ICM20649_ACCEL_Power_Mode(Korvex_ICM20649* ICM20649, ICM20649_Power_Mode pmode) {
    set(reg::ACCEL_CYCLE, pmode, ICM20649->ACCEL_POWER_MODE);
}

void KX_ICM20649_GYRO_Power_Mode(Korvex_ICM20649* ICM20649, ICM20649_Power_Mode pmode) {
    set(reg::GYRO_CYCLE, pmode, ICM20649->GYRO_POWER_MODE);
}

void KX_ICM20649_Set_Clock_Source(Korvex_ICM20649* ICM20649, ICM20649_CLK clk) {
    set(reg::CLKSEL, clk, ICM20649->CLOCK_SOURCE);
}

// The chip's bit disables the sensor; the record keeps the enable.
void KX_ICM20649_Temperature(Korvex_ICM20649* ICM20649, ICM20649_Ability temp) {
    (void)write_field(reg::TEMP_DIS, temp == Disable ? 1 : 0);
    // Assigned by hand rather than through set, because the register bit has the opposite sense:
    // Enable writes 0 to the chip and Enable to the record.
    ICM20649->TEMPERATURE = temp;
}

void KX_ICM20649_Accelerometer(Korvex_ICM20649* ICM20649, ICM20649_Sensor accel) {
    set(reg::DISABLE_ACCEL, accel, ICM20649->ACCEL);
}

void KX_ICM20649_Gyroscope(Korvex_ICM20649* ICM20649, ICM20649_Sensor gyro) {
    set(reg::DISABLE_GYRO, gyro, ICM20649->GYRO);
}

// Starts from everything enabled, then either wakes the chip and applies the mode, or switches the
// sensors off again and puts it to sleep. The temperature, accelerometer and gyroscope states in
// the record are overwritten whatever they were before.
void KX_ICM20649_Set_Power_Management(Korvex_ICM20649* ICM20649, ICM20649_Power_Mode pmode) {
    KX_ICM20649_Temperature(ICM20649, Enable);
    KX_ICM20649_Accelerometer(ICM20649, SENSOR_ENABLE);
    KX_ICM20649_Gyroscope(ICM20649, SENSOR_ENABLE);
    switch (pmode) {
        case ICM20649_LOW_NOISE:
        case ICM20649_LOW_POWER:
            // The chip is woken before the cycle bits are set, so both mode writes reach a running
            // device.
            KX_ICM20649_Sleep_Awake(ICM20649, ICM20649_AWAKE);
            KX_ICM20649_GYRO_Power_Mode(ICM20649, pmode);
            KX_ICM20649_ACCEL_Power_Mode(ICM20649, pmode);
            break;
        case ICM20649_SLEEP_OFF:
            // This mode is noted in the accelerometer's entry alone; GYRO_POWER_MODE keeps its
            // last value, and the cycle bits on the chip are not written.
            ICM20649->ACCEL_POWER_MODE = ICM20649_SLEEP_OFF;
            KX_ICM20649_Temperature(ICM20649, Disable);
            KX_ICM20649_Accelerometer(ICM20649, SENSOR_DISABLE);
            KX_ICM20649_Gyroscope(ICM20649, SENSOR_DISABLE);
            KX_ICM20649_Sleep_Awake(ICM20649, ICM20649_SLEEP);
            break;
        default:
            break;
    }
    (void)write_field(reg::LP_EN, pmode);
    HAL_Delay(1);
}

// ===========================================================================
// Measurement configuration
// ===========================================================================
// A range outside the enumeration is refused: nothing is written and the
// record keeps the range the chip runs with, so that conversions and chip
// always agree (the chip would take the value cut to its 2-bit field, while
// no scale factor belongs to it).
void KX_ICM20649_GYRO_Full_Scale(Korvex_ICM20649* ICM20649, ICM20649_Gyro_Fs_Sel fs) {
    static constexpr float kSensitivity[4] = {65.5f, 32.8f, 16.4f, 8.2f};
    static constexpr ICM20649_Gyro_Scale_Factor kScale[4] = {
        SCALE_FACTOR_65p5_LSB_DPS, SCALE_FACTOR_32p8_LSB_DPS, SCALE_FACTOR_16p4_LSB_DPS,
        SCALE_FACTOR_8p2_LSB_DPS};
    if (fs > FS_4000_DPS) return;
    set(reg::GYRO_FS_SEL, fs, ICM20649->GYRO_FULL_SCALE);
    ICM20649->GYRO_SCALE_FACTOR = kScale[fs];
    ICM20649->PRECISE_GYRO_SF = kSensitivity[fs];
}

void KX_ICM20649_GYRO_Low_Pass_Filter(Korvex_ICM20649* ICM20649, ICM20649_FCHOICEB bypass) {
    set(reg::GYRO_FCHOICE, bypass, ICM20649->GYRO_FCHOICEB);
}

void KX_ICM20649_GYRO_Low_Pass_Filter_Value(Korvex_ICM20649* ICM20649, ICM20649_GYRO_DLPF dlpf) {
    set(reg::GYRO_DLPFCFG, dlpf, ICM20649->GYRO_DLPF);
}

void KX_ICM20649_GYRO_LP_Averaging_Filter(Korvex_ICM20649* ICM20649,
                                          ICM20649_GYRO_Averaging_Filter avg) {
    set(reg::GYRO_AVGCFG, avg, ICM20649->GYRO_AVERAGING_FILTER);
}

// Sensitivity halves with each doubling of the range: 8192 counts per g at ±4 g.
// A range outside the enumeration is refused, as for the gyroscope.
void KX_ICM20649_ACCEL_Full_Scale(Korvex_ICM20649* ICM20649, ICM20649_Accel_Fs_Sel fs) {
    if (fs > FULL_SCALE_30g) return;
    set(reg::ACCEL_FS_SEL, fs, ICM20649->ACCEL_FULL_SCALE);
    ICM20649->ACCEL_SCALE_FACTOR =
        static_cast<ICM20649_Accel_Scale_Factor>(SCALE_FACTOR_8192_LSB_g >> fs);
}

void KX_ICM20649_ACCEL_Low_Pass_Filter(Korvex_ICM20649* ICM20649, ICM20649_FCHOICEB bypass) {
    set(reg::ACCEL_FCHOICE, bypass, ICM20649->ACCEL_FCHOICEB);
}

void KX_ICM20649_ACCEL_Low_Pass_Filter_Value(Korvex_ICM20649* ICM20649, ICM20649_ACCEL_DLPF dlpf) {
    set(reg::ACCEL_DLPFCFG, dlpf, ICM20649->ACCEL_DLPF);
}

void KX_ICM20649_ACCEL_LP_Averaging_Filter(Korvex_ICM20649* ICM20649,
                                           ICM20649_ACCEL_Averaging_Filter avg) {
    set(reg::DEC3_CFG, avg, ICM20649->ACCEL_AVERAGING_FILTER);
}

void KX_ICM20649_TEMP_Low_Pass_Filter_Value(Korvex_ICM20649* ICM20649, ICM20649_TEMP_DLPF tdlpf) {
    set(reg::TEMP_DLPCFG, tdlpf, ICM20649->TEMP_DLPF);
}

// A rate of 0 is dropped like a request with the filter off; the divider
// saturates at its register's range (rates above the base give 0).
void KX_ICM20649_GYRO_Output_Sample_Rate(Korvex_ICM20649* ICM20649, uint16_t rate_hz) {
    // Returns before the record is touched, so a refused request leaves the previous rate and
    // divider standing. Callers get no result and have to look at GYRO_SAMPLE_RATE to find out.
    if (!rate_accepted(reg::GYRO_FCHOICE, reg::GYRO_DLPFCFG, rate_hz)) return;
    // Holds the requested rate, not the achieved one: for 500 the divider beside it is 1, which
    // means 562.5 Hz.
    ICM20649->GYRO_SAMPLE_RATE = rate_hz;
    ICM20649->GYRO_SAMPLE_DEVIDE = static_cast<uint8_t>(divider_for(rate_hz, kGyroDividerMax));
    (void)write_register(reg::GYRO_SMPLRT_DIV, ICM20649->GYRO_SAMPLE_DEVIDE);
}

void KX_ICM20649_ACCEL_Output_Sample_Rate(Korvex_ICM20649* ICM20649, uint16_t rate_hz) {
    if (!rate_accepted(reg::ACCEL_FCHOICE, reg::ACCEL_DLPFCFG, rate_hz)) return;
    ICM20649->ACCEL_SAMPLE_RATE = rate_hz;
    // The 12-bit value is split over two registers, high byte first. A request of 1 Hz gives 1124
    // = 0x0464, written as 0x04 and 0x64.
    ICM20649->ACCEL_SAMPLE_DEVIDE = divider_for(rate_hz, kAccelDividerMax);
    (void)write_register(reg::ACCEL_SMPLRT_DIV_1,
                         static_cast<uint8_t>(ICM20649->ACCEL_SAMPLE_DEVIDE >> 8));
    (void)write_register(reg::ACCEL_SMPLRT_DIV_2,
                         static_cast<uint8_t>(ICM20649->ACCEL_SAMPLE_DEVIDE & 0xFF));
}

// ===========================================================================
// Interrupt pins and interrupt status
// ===========================================================================
void KX_ICM20649_Set_INT1_Pin(Korvex_ICM20649* ICM20649, ICM20649_INT_Level level,
                              ICM20649_INT_Type type, ICM20649_Latch_Type latch) {
    (void)write_field(reg::INT1_ACTL, level);
    (void)write_field(reg::INT1_OPEN, type);
    (void)write_field(reg::INT1_LATCH_EN, latch);
    // The three bits share one register, so each was set by its own read-modify-write and kept the
    // ones before it. The record is updated afterwards, whatever the transfers returned.
    ICM20649->INT1_PIN_LEVEL = level;
    ICM20649->INT1_PIN_TYPE = type;
    ICM20649->INT1_PIN_LATCH = latch;
}

void KX_ICM20649_Set_INT2_Pin(Korvex_ICM20649* ICM20649, ICM20649_INT_Level level,
                              ICM20649_INT_Type type, ICM20649_Latch_Type latch) {
    (void)write_field(reg::INT2_ACTL, level);
    (void)write_field(reg::INT2_OPEN, type);
    (void)write_field(reg::INT2_LATCH_EN, latch);
    ICM20649->INT2_PIN_LEVEL = level;
    ICM20649->INT2_PIN_TYPE = type;
    ICM20649->INT2_PIN_LATCH = latch;
}

void Interrupt_Status_Enable(Korvex_ICM20649* ICM20649, ICM20649_Ability interrupt) {
    set(reg::FIFO_CFG, interrupt, ICM20649->INTERRUPT);
}

// ===========================================================================
// Start-up and configuration sequences
// ===========================================================================
// The sensor's serial interface answers only once its register start-up time
// has passed since power-on (11 ms typical, KX_ICM20649_REGISTER_STARTUP_MS at
// most); before that MISO floats and writes are lost. So the identity is read
// again, a millisecond apart, until it reads as the ICM-20649's or that bound
// has passed: a typical sensor is reset at about 11 ms instead of 100, and the
// soft reset that follows reaches a sensor that listens. What was read is not
// acted upon: another chip, or none, goes on through the whole sequence at
// the bound. The HAL tick counts from HAL_Init, which comes after the
// microcontroller's own reset delay, so it runs behind the sensor's power-on
// and the bound errs on the long side.
void KX_ICM20649_initialize(Korvex_ICM20649* ICM20649) {
    HAL_Delay(3);
    KX_ICM20649_Who_am_I(ICM20649);
    while (ICM20649->WHO_AM_I != KX_ICM20649_WHO_AM_I_VALUE &&
           HAL_GetTick() < KX_ICM20649_REGISTER_STARTUP_MS) {
        HAL_Delay(1);
        KX_ICM20649_Who_am_I(ICM20649);
    }
    KX_ICM20649_Soft_Reset(ICM20649);
    KX_ICM20649_DMP(ICM20649, Disable, DMP_LOW_POWER);
    KX_ICM20649_Select_SPI4_Interface(ICM20649, IS_SPI);
    KX_ICM20649_Set_Power_Management(ICM20649, ICM20649_LOW_NOISE);
    KX_ICM20649_Set_Clock_Source(ICM20649, AUTO_SELECT);
    KX_ICM20649_GYRO_Low_Pass_Filter(ICM20649, ENABLE_DLPF_FCHOICEB_1);
    KX_ICM20649_ACCEL_Low_Pass_Filter(ICM20649, ENABLE_DLPF_FCHOICEB_1);
    KX_ICM20649_GYRO_Low_Pass_Filter_Value(ICM20649, ICM20649_GYRO_DLPF_152);
    KX_ICM20649_ACCEL_Low_Pass_Filter_Value(ICM20649, ICM20649_ACCEL_DLPF_246);
    KX_ICM20649_TEMP_Low_Pass_Filter_Value(ICM20649, ICM20649_TEMP_DLPF_218);
    KX_ICM20649_FIFO_Configuration(ICM20649, FIFO_DISABLE);
    KX_ICM20649_Set_INT1_Pin(ICM20649, ACTIVE_LOW, OPEN_DRAIN, HELD_STATUS_CLEAR);
    KX_ICM20649_Set_INT2_Pin(ICM20649, ACTIVE_LOW, OPEN_DRAIN, HELD_STATUS_CLEAR);
}

// Call after KX_ICM20649_initialize, which sets the filters that the rate setters check on the
// chip. The fifo argument decides which source KX_ICM20649_Get_Data will serve from then on.
void KX_ICM20649_Configuration(Korvex_ICM20649* ICM20649, ICM20649_FIFO_Ability fifo) {
    KX_ICM20649_GYRO_Output_Sample_Rate(ICM20649, 500);
    KX_ICM20649_ACCEL_Output_Sample_Rate(ICM20649, 500);
    // The two range calls also store the sensitivities that the conversions divide by, so sampling
    // has to wait until they have run.
    KX_ICM20649_GYRO_Full_Scale(ICM20649, FS_1000_DPS);
    KX_ICM20649_ACCEL_Full_Scale(ICM20649, FULL_SCALE_4g);
    KX_ICM20649_FIFO_Configuration(ICM20649, fifo);
    HAL_Delay(20);
}

// ===========================================================================
// Register-path sampling
// ===========================================================================
void KX_ICM20649_Get_Temp_Register_Raw_Data(Korvex_ICM20649* ICM20649) {
    ICM20649->REGISTER_RAW_TEMP = read_sample(reg::TEMP_OUT_H, reg::TEMP_OUT_L);
}
void KX_ICM20649_Get_ACCEL_X_Register_Raw_DATA(Korvex_ICM20649* ICM20649) {
    ICM20649->REGISTER_RAW_ACCEL_X = read_sample(reg::ACCEL_XOUT_H, reg::ACCEL_XOUT_L);
}
void KX_ICM20649_Get_ACCEL_Y_Register_Raw_DATA(Korvex_ICM20649* ICM20649) {
    ICM20649->REGISTER_RAW_ACCEL_Y = read_sample(reg::ACCEL_YOUT_H, reg::ACCEL_YOUT_L);
}
void KX_ICM20649_Get_ACCEL_Z_Register_Raw_DATA(Korvex_ICM20649* ICM20649) {
    ICM20649->REGISTER_RAW_ACCEL_Z = read_sample(reg::ACCEL_ZOUT_H, reg::ACCEL_ZOUT_L);
}
void KX_ICM20649_Get_GYRO_X_Register_Raw_DATA(Korvex_ICM20649* ICM20649) {
    ICM20649->REGISTER_RAW_GYRO_X = read_sample(reg::GYRO_XOUT_H, reg::GYRO_XOUT_L);
}
void KX_ICM20649_Get_GYRO_Y_Register_Raw_DATA(Korvex_ICM20649* ICM20649) {
    ICM20649->REGISTER_RAW_GYRO_Y = read_sample(reg::GYRO_YOUT_H, reg::GYRO_YOUT_L);
}
void KX_ICM20649_Get_GYRO_Z_Register_Raw_DATA(Korvex_ICM20649* ICM20649) {
    ICM20649->REGISTER_RAW_GYRO_Z = read_sample(reg::GYRO_ZOUT_H, reg::GYRO_ZOUT_L);
}

void KX_ICM20649_Get_Temp_Valid_Data(Korvex_ICM20649* ICM20649) {
    // Works on the raw value already in the record and causes no bus traffic. The raw getter must
    // run first, or the previous sample is converted again.
    ICM20649->VALID_TEMP_DATA = celsius(ICM20649->REGISTER_RAW_TEMP, kTempOffsetRegister);
}
void KX_ICM20649_Get_ACCEL_DATA_X_Valid_Data(Korvex_ICM20649* ICM20649) {
    // The factor is stored as an integer enumeration and converted for the division. It must be
    // non-zero, which KX_ICM20649_ACCEL_Full_Scale ensures.
    ICM20649->VALID_ACCEL_DATA_X =
        scaled(ICM20649->REGISTER_RAW_ACCEL_X, static_cast<float>(ICM20649->ACCEL_SCALE_FACTOR));
}
void KX_ICM20649_Get_ACCEL_DATA_Y_Valid_Data(Korvex_ICM20649* ICM20649) {
    ICM20649->VALID_ACCEL_DATA_Y =
        scaled(ICM20649->REGISTER_RAW_ACCEL_Y, static_cast<float>(ICM20649->ACCEL_SCALE_FACTOR));
}
void KX_ICM20649_Get_ACCEL_DATA_Z_Valid_Data(Korvex_ICM20649* ICM20649) {
    ICM20649->VALID_ACCEL_DATA_Z =
        scaled(ICM20649->REGISTER_RAW_ACCEL_Z, static_cast<float>(ICM20649->ACCEL_SCALE_FACTOR));
}
void KX_ICM20649_Get_GYRO_DATA_X_Valid_Data(Korvex_ICM20649* ICM20649) {
    ICM20649->VALID_GYRO_DATA_X = scaled(ICM20649->REGISTER_RAW_GYRO_X, ICM20649->PRECISE_GYRO_SF);
}
void KX_ICM20649_Get_GYRO_DATA_Y_Valid_Data(Korvex_ICM20649* ICM20649) {
    ICM20649->VALID_GYRO_DATA_Y = scaled(ICM20649->REGISTER_RAW_GYRO_Y, ICM20649->PRECISE_GYRO_SF);
}
void KX_ICM20649_Get_GYRO_DATA_Z_Valid_Data(Korvex_ICM20649* ICM20649) {
    ICM20649->VALID_GYRO_DATA_Z = scaled(ICM20649->REGISTER_RAW_GYRO_Z, ICM20649->PRECISE_GYRO_SF);
}

void KX_ICM20649_Get_Temperature(Korvex_ICM20649* ICM20649) {
    KX_ICM20649_Get_Temp_Register_Raw_Data(ICM20649);
    KX_ICM20649_Get_Temp_Valid_Data(ICM20649);
}

// Each axis is fetched and converted before the next one is read. The six bytes come from separate
// transfers, so the three axes are sampled over a short span of time, not at one instant.
void KX_ICM20649_Get_XYZ_ACCELERATION(Korvex_ICM20649* ICM20649) {
    KX_ICM20649_Get_ACCEL_X_Register_Raw_DATA(ICM20649);
    KX_ICM20649_Get_ACCEL_DATA_X_Valid_Data(ICM20649);
    KX_ICM20649_Get_ACCEL_Y_Register_Raw_DATA(ICM20649);
    KX_ICM20649_Get_ACCEL_DATA_Y_Valid_Data(ICM20649);
    KX_ICM20649_Get_ACCEL_Z_Register_Raw_DATA(ICM20649);
    KX_ICM20649_Get_ACCEL_DATA_Z_Valid_Data(ICM20649);
}

void KX_ICM20649_Get_XYZ_GYROSCOPE(Korvex_ICM20649* ICM20649) {
    KX_ICM20649_Get_GYRO_X_Register_Raw_DATA(ICM20649);
    KX_ICM20649_Get_GYRO_DATA_X_Valid_Data(ICM20649);
    KX_ICM20649_Get_GYRO_Y_Register_Raw_DATA(ICM20649);
    KX_ICM20649_Get_GYRO_DATA_Y_Valid_Data(ICM20649);
    KX_ICM20649_Get_GYRO_Z_Register_Raw_DATA(ICM20649);
    KX_ICM20649_Get_GYRO_DATA_Z_Valid_Data(ICM20649);
}

ICM20649_Preparation KX_ICM20649_Check_Data_Preparation(Korvex_ICM20649* ICM20649) {
    // The bit is stored and also returned, so callers can test it directly while the record keeps
    // the last answer. A failed read stores the value 0.
    ICM20649->DATA_STATUS = static_cast<ICM20649_Preparation>(read_field(reg::RAW_DATA_RDY));
    return ICM20649->DATA_STATUS;
}

void KX_ICM20649_Get_ACCEL_GYRO_TEMP_From_Registers(Korvex_ICM20649* ICM20649) {
    // When nothing new is ready the record keeps its previous samples and GET_DATA. Past this
    // point the seven values take 14 register reads of three frames each, 42 frames in all.
    if (KX_ICM20649_Check_Data_Preparation(ICM20649) != IS_Ready) return;
    ICM20649->GET_DATA = FROM_REGISTER;
    KX_ICM20649_Get_Temperature(ICM20649);
    KX_ICM20649_Get_XYZ_ACCELERATION(ICM20649);
    KX_ICM20649_Get_XYZ_GYROSCOPE(ICM20649);
}

// ===========================================================================
// FIFO control
// ===========================================================================
void KX_ICM20649_Access_Serial_Interface_To_FIFO(Korvex_ICM20649* ICM20649,
                                                 ICM20649_Ability interface_access_fifo) {
    set(reg::FIFO_EN, interface_access_fifo, ICM20649->INTERFACE_ACCESS_FIFO);
}

void KX_ICM20649_Write_ACCEL_FIFO(Korvex_ICM20649* ICM20649, ICM20649_Ability accel_fifo) {
    set(reg::ACCEL_FIFO_EN, accel_fifo, ICM20649->ACCEL_TO_FIFO);
}

// All three gyroscope axes enter the FIFO together.
void KX_ICM20649_Write_GYRO_FIFO(Korvex_ICM20649* ICM20649, ICM20649_Ability gyro_fifo) {
    (void)write_field(reg::GYRO_FIFO_EN, static_cast<uint8_t>(7 * gyro_fifo));
    ICM20649->GYRO_TO_FIFO = gyro_fifo;
}

void KX_ICM20649_Write_TEMP_FIFO(Korvex_ICM20649* ICM20649, ICM20649_Ability temp_fifo) {
    set(reg::TEMP_FIFO_EN, temp_fifo, ICM20649->TEMP_TO_FIFO);
}

void KX_ICM20649_FIFO_Mode(Korvex_ICM20649* ICM20649, ICM20649_FIFO_Mode fifo_mode) {
    set(reg::FIFO_MODE, fifo_mode, ICM20649->FIFO_MODE);
}

void KX_ICM20649_FIFO_Reset(void) {
    (void)write_field(reg::FIFO_RESET, FIFO_ASSERT);
    // The reset bits stay asserted for this time and are released by the second write. With the
    // wait after it, each call blocks for at least 6 ms.
    HAL_Delay(5);
    (void)write_field(reg::FIFO_RESET, FIFO_DE_ASSERT);
    HAL_Delay(1);
}

void KX_ICM20649_GET_FIFO_Count(Korvex_ICM20649* ICM20649) {
    // The field read already strips the upper three bits and shifts the rest down to bit 0, so
    // this byte can be weighted by 256 directly: 0x10 and 0x00 give 4096.
    const uint8_t count_h = read_field(reg::FIFO_COUNTH);
    const uint8_t count_l = read_register(reg::FIFO_COUNTL);
    ICM20649->FIFO_COUNT = static_cast<uint16_t>(count_h * 256 + count_l);
}

// A count beyond FIFO_DATA is refused without a transfer. The result is the
// burst's status (HAL_ERROR for a refused count); FIFO_DATA changes only on
// HAL_OK.
uint8_t KX_ICM20649_Read_FIFO(Korvex_ICM20649* ICM20649, uint16_t qty) {
    if (qty > sizeof(ICM20649->FIFO_DATA)) return HAL_ERROR;
    return KX_ICM20649_Burst_Read(reg::FIFO_R_W.address, reg::FIFO_R_W.bank, ICM20649->FIFO_DATA,
                                  qty);
}

ICM20649_FIFO_Overflow KX_ICM20649_Check_FIFO_Overflow(Korvex_ICM20649* ICM20649) {
    // All five status bits are kept as one number, so the stored value can lie outside the named
    // enumerators.
    ICM20649->FIFO_OVERFLOW =
        static_cast<ICM20649_FIFO_Overflow>(read_field(reg::FIFO_OVERFLOW_INT));
    return ICM20649->FIFO_OVERFLOW;
}

ICM20649_Data_Copy_FIFO KX_ICM20649_Check_Data_Copy_TO_FIFO(Korvex_ICM20649* ICM20649) {
    ICM20649->DATA_COPY_FIFO =
        static_cast<ICM20649_Data_Copy_FIFO>(read_field(reg::DATA_RDY_STATUS));
    return ICM20649->DATA_COPY_FIFO;
}

// Enabling empties the FIFO before it is opened and fed; disabling stops the
// samples, closes the FIFO, then empties it.
void KX_ICM20649_FIFO_Configuration(Korvex_ICM20649* ICM20649, ICM20649_FIFO_Ability fifo) {
    ICM20649->FIFO_PACKET_QTY = KX_ICM20649_FIFO_PACKETS;
    // An argument that is neither of the two values changes nothing beyond FIFO_PACKET_QTY.
    if (fifo == FIFO_ENABLE) {
        ICM20649->FIFO = FIFO_ENABLE;
        KX_ICM20649_FIFO_Reset();
        KX_ICM20649_Access_Serial_Interface_To_FIFO(ICM20649, Enable);
        // The mode is chosen before any sensor feeds the FIFO, so the first stored samples already
        // fall under stop-on-full.
        KX_ICM20649_FIFO_Mode(ICM20649, STOP_ON_FULL_FIFO_SNAPSHOT);
        // These three calls also set the record flags that the partition function demands. With
        // one of them off, packets would be shorter than 14 bytes and the fixed positions would no
        // longer match.
        KX_ICM20649_Write_GYRO_FIFO(ICM20649, Enable);
        KX_ICM20649_Write_ACCEL_FIFO(ICM20649, Enable);
        KX_ICM20649_Write_TEMP_FIFO(ICM20649, Enable);
        Interrupt_Status_Enable(ICM20649, Disable);
    } else if (fifo == FIFO_DISABLE) {
        ICM20649->FIFO = FIFO_DISABLE;
        KX_ICM20649_Write_GYRO_FIFO(ICM20649, Disable);
        KX_ICM20649_Write_ACCEL_FIFO(ICM20649, Disable);
        KX_ICM20649_Write_TEMP_FIFO(ICM20649, Disable);
        KX_ICM20649_Access_Serial_Interface_To_FIFO(ICM20649, Disable);
        KX_ICM20649_FIFO_Reset();
    }
}

// ===========================================================================
// FIFO batch acquisition and data dispatch
// ===========================================================================
void KX_ICM20649_Get_Data(Korvex_ICM20649* ICM20649, ICM20649_Get_DATA get_data) {
    // The requested source has to agree with the configured one; on a mismatch the call returns
    // without bus traffic and the record stays as it was.
    if (get_data == FROM_FIFO) {
        if (ICM20649->FIFO == FIFO_ENABLE) KX_ICM20649_Get_ACCEL_GYRO_TEMP_From_FIFO(ICM20649);
    } else if (get_data == FROM_REGISTER) {
        if (ICM20649->FIFO == FIFO_DISABLE)
            KX_ICM20649_Get_ACCEL_GYRO_TEMP_From_Registers(ICM20649);
    }
}

// Snapshot mode holds a full FIFO until it is read and reset here; only an
// overflow status of exactly 1 counts as full. A burst that failed converts
// and announces nothing and leaves the FIFO full: the snapshot sets the
// overflow status again with the next sample, and a later poll reads the same
// batch, so none is lost and none is converted twice.
void KX_ICM20649_Get_ACCEL_GYRO_TEMP_From_FIFO(Korvex_ICM20649* ICM20649) {
    if (KX_ICM20649_Check_Data_Preparation(ICM20649) != IS_Ready) return;
    if (KX_ICM20649_Check_FIFO_Overflow(ICM20649) != FIFO_OVERFLOW) return;
    KX_ICM20649_GET_FIFO_Count(ICM20649);
    if (KX_ICM20649_Read_FIFO(ICM20649, KX_ICM20649_FIFO_BYTES) != HAL_OK) return;
    KX_ICM20649_FIFO_Data_Partition_ACCEL_GYRO_XYZ_TEMP(ICM20649);
    KX_ICM20649_FIFO_Reset();
    ICM20649->GET_DATA = FROM_FIFO;
}

// Packets are found by position: packet i starts at byte 14 i, its seven
// values in the order of kFifoChannels. The 8 bytes after the last whole
// packet carry acceleration X, Y, Z and rate X of a 293rd; the rest of that
// packet's entries are left alone.
void KX_ICM20649_FIFO_Data_Partition_ACCEL_GYRO_XYZ_TEMP(Korvex_ICM20649* ICM20649) {
    // All three flags must be set, because the byte positions below assume that acceleration, rate
    // and temperature are present in each packet.
    if (ICM20649->TEMP_TO_FIFO != Enable || ICM20649->ACCEL_TO_FIFO != Enable ||
        ICM20649->GYRO_TO_FIFO != Enable) {
        return;
    }
    using Channel = float(Korvex_ICM20649::*)[KX_ICM20649_FIFO_SAMPLES];
    // Pointers to the record's arrays, in the order the values arrive. The conversion below picks
    // the unit from the position, so entries 0 to 2 must stay acceleration, 3 to 5 rate and 6
    // temperature.
    static constexpr Channel kFifoChannels[] = {
        &Korvex_ICM20649::VALID_FIFO_ACCEL_X, &Korvex_ICM20649::VALID_FIFO_ACCEL_Y,
        &Korvex_ICM20649::VALID_FIFO_ACCEL_Z, &Korvex_ICM20649::VALID_FIFO_GYRO_X,
        &Korvex_ICM20649::VALID_FIFO_GYRO_Y,  &Korvex_ICM20649::VALID_FIFO_GYRO_Z,
        &Korvex_ICM20649::VALID_FIFO_TEMP};
    constexpr uint8_t kValuesPerPacket = sizeof(kFifoChannels) / sizeof(kFifoChannels[0]);
    static_assert(kValuesPerPacket * 2 == KX_ICM20649_FIFO_PACKET_BYTES);

    // Both sensitivities are the ones in force now, not when the samples were taken. After a range
    // change the FIFO should be emptied before its contents are converted.
    const float accel_scale_factor = static_cast<float>(ICM20649->ACCEL_SCALE_FACTOR);
    const float gyro_scale_factor = ICM20649->PRECISE_GYRO_SF;
    const uint8_t* bytes = ICM20649->FIFO_DATA;
    // Runs on across packets instead of restarting for each one, so it equals 14 i + 2 k inside
    // the loop.
    uint16_t offset = 0;
    for (uint16_t i = 0; i < KX_ICM20649_FIFO_SAMPLES; ++i) {
        // The second condition ends the last packet early: i = 292 starts at byte 4088, and after
        // k = 3 the offset is 4096. Without it, the loop would read beyond the FIFO contents.
        for (uint8_t k = 0; k < kValuesPerPacket && offset < KX_ICM20649_FIFO_BYTES;
             ++k, offset += 2) {
            // The high byte comes first, as in the output registers. Temperature takes the FIFO
            // offset here, so the same raw value reads 4 °C higher than on the register path.
            const int16_t raw = join(bytes[offset], bytes[offset + 1]);
            (ICM20649->*kFifoChannels[k])[i] = k < 3   ? scaled(raw, accel_scale_factor)
                                               : k < 6 ? scaled(raw, gyro_scale_factor)
                                                       : celsius(raw, kTempOffsetFifo);
        }
    }
}
