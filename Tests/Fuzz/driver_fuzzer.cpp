// libFuzzer target: every public operation of the sensor driver, called in
// an order and with arguments the fuzzer chooses (enumerations through their
// underlying byte, so values outside the enumerators come too), on the host
// board, against a sensor that answers whatever bytes the input holds. The
// input may also fail SPI transfers and heap requests, keep the SPI handle
// busy after a transfer, and write any field of the module record.
//
// Besides what AddressSanitizer and UndefinedBehaviorSanitizer catch, every
// operation must leave chip select released, the heap empty, no byte moved
// with chip select high, and the firmware inside its blocking-call budget.
//
// Input layout: the sensor's answers (a run of bytes it repeats), then
// operations, each an operation number and its arguments, until the input
// runs out.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Korvex_ICM20649.h"
#include "Korvex_ICM20649_fields.h"
#include "kx_host.h"
#include "spi_device.h"

namespace {

using kx::host::Board;

// Answers each byte with the next byte of its script, starting again at the
// end; an empty script leaves the data line low.
class ByteSensor final : public kx::sim::SpiDevice {
public:
    // Takes over the script; its length stays fixed from here on, which keeps next_ a valid index.
    explicit ByteSensor(std::vector<uint8_t> script) : script_(std::move(script)) {}
    void advance_to(uint64_t) override {}
    // Chip select does not rewind the script: the next transaction goes on where the last one
    // stopped.
    void chip_select(bool, uint64_t) override {}
    // The byte sent is ignored, so writes and address bytes use up the script just as reads do.
    // With a three-byte script the fourth exchange gets the first byte again. The early return for
    // an empty script also keeps the modulo below from dividing by zero.
    uint8_t exchange(uint8_t, const kx::sim::SpiBusConfig&, uint64_t) override {
        if (script_.empty()) return 0;
        const uint8_t b = script_[next_];
        next_ = (next_ + 1) % script_.size();
        return b;
    }
    uint64_t next_event_ns() const override { return 0; }  // scripted

private:
    std::vector<uint8_t> script_;
    size_t next_ = 0;
};

// Aborting is what makes libFuzzer report the input as a crash and keep it; a plain return would
// pass for a good run.
[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "driver_fuzzer: %s\n", what);
    std::abort();
}

// These conditions hold between operations, not during one: a burst may well have chip select low
// and a heap block in use while it runs. Call it only once a driver function has returned.
void check_board() {
    Board& board = Board::instance();
    if (board.chip_select_low()) broken("chip select left low");
    if (board.heap_in_use() != 0) broken("heap block left allocated");
    if (!board.stray_transfers().empty()) broken("bytes moved with chip select high");
}

// Draws as many bytes as the enumeration occupies, so every bit pattern of its storage can reach
// the driver. An enumeration of another size stops the build instead of being cut short silently.
template <typename E>
E any(FuzzedDataProvider& in) {
    static_assert(sizeof(E) == 1 || sizeof(E) == 2);
    if constexpr (sizeof(E) == 1) {
        return static_cast<E>(in.ConsumeIntegral<uint8_t>());
    } else {
        return static_cast<E>(in.ConsumeIntegral<uint16_t>());
    }
}

// Overwrites one element of one record field, found through the field table, so a write never
// spills into a neighbour. For an array of two-byte elements, index 3 lands 6 bytes past the
// field's offset.
void poke_field(FuzzedDataProvider& in, Korvex_ICM20649& record) {
    using kx::icm20649::kRecordFieldCount;
    using kx::icm20649::kRecordFields;
    // The range includes both ends, hence the - 1 here and for the array index below.
    const auto& field = kRecordFields[in.ConsumeIntegralInRange<size_t>(0, kRecordFieldCount - 1)];
    const size_t element = kx::icm20649::element_size(field.kind);
    const size_t index = field.is_array ? in.ConsumeIntegralInRange<size_t>(0, field.count - 1) : 0;
    // Near the end of the input fewer bytes than asked may come back; then only the first bytes of
    // the element change, and with none the record is left alone.
    const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(element);
    if (!bytes.empty()) {
        std::memcpy(reinterpret_cast<uint8_t*>(&record) + field.offset + index * element, bytes.data(),
                    bytes.size());
    }
}

// One operation; returns false when the input has nothing more to say.
bool step(FuzzedDataProvider& in, Korvex_ICM20649* r) {
    Board& board = Board::instance();
    // 82 has no case and so ends the sequence through default. A new operation needs a wider range
    // that still leaves one number unused. Renumbering changes what inputs already saved in a
    // corpus do.
    switch (in.ConsumeIntegralInRange<int>(0, 82)) {
        // Register transfers.
        case 0: KX_ICM20649_Bank_Selection(any<ICM20649_Bank_Sel>(in)); break;
        // value is filled from the input before the read, so the destination does not start from a
        // fixed value.
        case 1: {
            const uint8_t address = in.ConsumeIntegral<uint8_t>();
            uint8_t value = in.ConsumeIntegral<uint8_t>();
            (void)KX_ICM20649_Read_Reg_Data(address, any<ICM20649_Bank_Sel>(in), &value);
            break;
        }
        case 2: {
            const uint8_t address = in.ConsumeIntegral<uint8_t>();
            const auto bank = any<ICM20649_Bank_Sel>(in);
            const uint8_t start = in.ConsumeIntegral<uint8_t>();
            const uint8_t len = in.ConsumeIntegral<uint8_t>();
            uint8_t value = in.ConsumeIntegral<uint8_t>();
            // Kept to tell afterwards whether the call wrote its destination.
            const uint8_t before = value;
            const uint8_t status = KX_ICM20649_Read_Reg_Bits(address, bank, start, len, &value);
            // The status must be one of these two even when the transfer underneath was made to
            // fail with HAL_BUSY or HAL_TIMEOUT, as cases 74 and 75 can do.
            if (status != HAL_OK && status != HAL_ERROR) broken("bit-field read status beyond 0 and 1");
            // A start bit above 7 or a length above 8 cannot describe a field of one byte, so the
            // destination must keep its old value: start 8 with length 1 is judged here, start 3
            // with length 8 is not.
            if ((start > 7 || len > 8) && value != before) broken("rejected bit-field read wrote its destination");
            break;
        }
        case 3: {
            const uint8_t address = in.ConsumeIntegral<uint8_t>();
            // Up to 65535 bytes. For a quantity of 0 one byte is still allocated, so the driver
            // gets a pointer to real storage.
            const uint16_t quantity = in.ConsumeIntegral<uint16_t>();
            const auto bank = any<ICM20649_Bank_Sel>(in);
            // Exactly the bytes asked for, so that a write past them is seen.
            auto data = std::make_unique<uint8_t[]>(quantity == 0 ? 1 : quantity);
            (void)KX_ICM20649_Burst_Read(address, bank, data.get(), quantity);
            break;
        }
        case 4: {
            const uint8_t address = in.ConsumeIntegral<uint8_t>();
            const auto bank = any<ICM20649_Bank_Sel>(in);
            (void)KX_ICM20649_Write_Reg_Data(address, bank, in.ConsumeIntegral<uint8_t>());
            break;
        }
        case 5: {
            const uint8_t address = in.ConsumeIntegral<uint8_t>();
            const auto bank = any<ICM20649_Bank_Sel>(in);
            // start and len are whole bytes, so fields that do not fit in a register are tried
            // too.
            const uint8_t start = in.ConsumeIntegral<uint8_t>();
            const uint8_t len = in.ConsumeIntegral<uint8_t>();
            (void)KX_ICM20649_Write_Reg_Bits(address, bank, start, len, in.ConsumeIntegral<uint8_t>());
            break;
        }
        case 6: {
            const uint8_t address = in.ConsumeIntegral<uint8_t>();
            const auto bank = any<ICM20649_Bank_Sel>(in);
            const uint16_t quantity = in.ConsumeIntegral<uint16_t>();
            // The input may hold fewer bytes than quantity; the resize fills the rest with zeros,
            // so a short input can still ask for a long burst.
            std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(quantity);
            bytes.resize(quantity);
            // The copy sits in a block of exactly quantity bytes, so AddressSanitizer sees the
            // driver read past its end.
            auto data = std::make_unique<uint8_t[]>(quantity == 0 ? 1 : quantity);
            // An empty vector may give a null pointer, which memcpy must not be handed even for a
            // length of 0.
            if (quantity != 0) std::memcpy(data.get(), bytes.data(), quantity);
            (void)KX_ICM20649_Burst_Write(address, bank, data.get(), quantity);
            break;
        }
        // Identity, reset, interface and DMP.
        case 7: KX_ICM20649_Soft_Reset(r); break;
        case 8: KX_ICM20649_Who_am_I(r); break;
        case 9: KX_ICM20649_Select_SPI4_Interface(r, any<ICM20649_Interface>(in)); break;
        case 10: {
            // Drawn in a statement of its own: C++ does not fix the order in which arguments are
            // evaluated, so two draws inside one call could make the same input mean different
            // things under different compilers.
            const auto dmp = any<ICM20649_Ability>(in);
            KX_ICM20649_DMP(r, dmp, any<ICM20649_DMP_LP>(in));
            break;
        }
        case 11: KX_ICM20649_DMP_Reset(r, any<ICM20649_Ability>(in)); break;
        case 12: {
            const auto pin = any<ICM20649_Interrupt_Pin>(in);
            KX_ICM20649_DMP_Interrupt(pin, any<ICM20649_Ability>(in));
            break;
        }
        // Power, clock and sensor enables.
        case 13: KX_ICM20649_Sleep_Awake(r, any<ICM20649_Sleep>(in)); break;
        case 14: KX_ICM20649_ACCEL_Power_Mode(r, any<ICM20649_Power_Mode>(in)); break;
        case 15: KX_ICM20649_GYRO_Power_Mode(r, any<ICM20649_Power_Mode>(in)); break;
        case 16: KX_ICM20649_Set_Clock_Source(r, any<ICM20649_CLK>(in)); break;
        case 17: KX_ICM20649_Temperature(r, any<ICM20649_Ability>(in)); break;
        case 18: KX_ICM20649_Accelerometer(r, any<ICM20649_Sensor>(in)); break;
        case 19: KX_ICM20649_Gyroscope(r, any<ICM20649_Sensor>(in)); break;
        case 20: KX_ICM20649_Set_Power_Management(r, any<ICM20649_Power_Mode>(in)); break;
        // Measurement configuration.
        case 21: KX_ICM20649_GYRO_Full_Scale(r, any<ICM20649_Gyro_Fs_Sel>(in)); break;
        case 22: KX_ICM20649_GYRO_Low_Pass_Filter(r, any<ICM20649_FCHOICEB>(in)); break;
        case 23: KX_ICM20649_GYRO_Low_Pass_Filter_Value(r, any<ICM20649_GYRO_DLPF>(in)); break;
        case 24: KX_ICM20649_GYRO_LP_Averaging_Filter(r, any<ICM20649_GYRO_Averaging_Filter>(in)); break;
        case 25: KX_ICM20649_ACCEL_Full_Scale(r, any<ICM20649_Accel_Fs_Sel>(in)); break;
        case 26: KX_ICM20649_ACCEL_Low_Pass_Filter(r, any<ICM20649_FCHOICEB>(in)); break;
        case 27: KX_ICM20649_ACCEL_Low_Pass_Filter_Value(r, any<ICM20649_ACCEL_DLPF>(in)); break;
        case 28: KX_ICM20649_ACCEL_LP_Averaging_Filter(r, any<ICM20649_ACCEL_Averaging_Filter>(in)); break;
        case 29: KX_ICM20649_TEMP_Low_Pass_Filter_Value(r, any<ICM20649_TEMP_DLPF>(in)); break;
        case 30: KX_ICM20649_GYRO_Output_Sample_Rate(r, in.ConsumeIntegral<uint16_t>()); break;
        case 31: KX_ICM20649_ACCEL_Output_Sample_Rate(r, in.ConsumeIntegral<uint16_t>()); break;
        // Interrupt pins and interrupt status.
        case 32:
        // Both numbers do the same thing: the pin is chosen by the ConsumeBool below, not by the
        // case. The level, type and latch are drawn first, in a fixed order.
        case 33: {
            const auto level = any<ICM20649_INT_Level>(in);
            const auto type = any<ICM20649_INT_Type>(in);
            const auto latch = any<ICM20649_Latch_Type>(in);
            (void)(in.ConsumeBool() ? KX_ICM20649_Set_INT1_Pin : KX_ICM20649_Set_INT2_Pin)(r, level, type, latch);
            break;
        }
        case 34: Interrupt_Status_Enable(r, any<ICM20649_Ability>(in)); break;
        // Start-up and configuration sequences.
        case 35: KX_ICM20649_initialize(r); break;
        case 36: KX_ICM20649_Configuration(r, any<ICM20649_FIFO_Ability>(in)); break;
        // Register-path sampling.
        case 37: KX_ICM20649_Get_Temp_Register_Raw_Data(r); break;
        case 38: KX_ICM20649_Get_ACCEL_X_Register_Raw_DATA(r); break;
        case 39: KX_ICM20649_Get_ACCEL_Y_Register_Raw_DATA(r); break;
        case 40: KX_ICM20649_Get_ACCEL_Z_Register_Raw_DATA(r); break;
        case 41: KX_ICM20649_Get_GYRO_X_Register_Raw_DATA(r); break;
        case 42: KX_ICM20649_Get_GYRO_Y_Register_Raw_DATA(r); break;
        case 43: KX_ICM20649_Get_GYRO_Z_Register_Raw_DATA(r); break;
        case 44: KX_ICM20649_Get_Temp_Valid_Data(r); break;
        case 45: KX_ICM20649_Get_ACCEL_DATA_X_Valid_Data(r); break;
        case 46: KX_ICM20649_Get_ACCEL_DATA_Y_Valid_Data(r); break;
        case 47: KX_ICM20649_Get_ACCEL_DATA_Z_Valid_Data(r); break;
        case 48: KX_ICM20649_Get_GYRO_DATA_X_Valid_Data(r); break;
        case 49: KX_ICM20649_Get_GYRO_DATA_Y_Valid_Data(r); break;
        case 50: KX_ICM20649_Get_GYRO_DATA_Z_Valid_Data(r); break;
        case 51: KX_ICM20649_Get_Temperature(r); break;
        case 52: KX_ICM20649_Get_XYZ_ACCELERATION(r); break;
        case 53: KX_ICM20649_Get_XYZ_GYROSCOPE(r); break;
        case 54: (void)KX_ICM20649_Check_Data_Preparation(r); break;
        case 55: KX_ICM20649_Get_ACCEL_GYRO_TEMP_From_Registers(r); break;
        // FIFO control.
        case 56: KX_ICM20649_Access_Serial_Interface_To_FIFO(r, any<ICM20649_Ability>(in)); break;
        case 57: KX_ICM20649_Write_ACCEL_FIFO(r, any<ICM20649_Ability>(in)); break;
        case 58: KX_ICM20649_Write_GYRO_FIFO(r, any<ICM20649_Ability>(in)); break;
        case 59: KX_ICM20649_Write_TEMP_FIFO(r, any<ICM20649_Ability>(in)); break;
        case 60: KX_ICM20649_FIFO_Mode(r, any<ICM20649_FIFO_Mode>(in)); break;
        case 61: KX_ICM20649_FIFO_Reset(); break;
        case 62: KX_ICM20649_GET_FIFO_Count(r); break;
        case 63: KX_ICM20649_Read_FIFO(r, in.ConsumeIntegral<uint16_t>()); break;
        case 64: (void)KX_ICM20649_Check_FIFO_Overflow(r); break;
        case 65: (void)KX_ICM20649_Check_Data_Copy_TO_FIFO(r); break;
        case 66: KX_ICM20649_FIFO_Configuration(r, any<ICM20649_FIFO_Ability>(in)); break;
        // FIFO batch acquisition and data dispatch.
        case 67: KX_ICM20649_Get_Data(r, any<ICM20649_Get_DATA>(in)); break;
        case 68: KX_ICM20649_Get_ACCEL_GYRO_TEMP_From_FIFO(r); break;
        case 69: KX_ICM20649_FIFO_Data_Partition_ACCEL_GYRO_XYZ_TEMP(r); break;
        // The record, the bus and the heap as the input wants them.
        case 70:
        case 71:
        // Three numbers lead here, so record pokes are drawn about three times as often as an
        // operation with one number.
        case 72: poke_field(in, *r); break;
        case 73: {
            // Offset and length together never pass the end of FIFO_DATA: an offset at the last
            // byte leaves a length of 0 or 1. This puts chosen bytes in front of the conversion in
            // case 69 without a burst read.
            const size_t offset = in.ConsumeIntegralInRange<size_t>(0, KX_ICM20649_FIFO_BYTES - 1);
            const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(
                in.ConsumeIntegralInRange<size_t>(0, KX_ICM20649_FIFO_BYTES - offset));
            if (!bytes.empty()) std::memcpy(r->FIFO_DATA + offset, bytes.data(), bytes.size());
            break;
        }
        case 74:
        case 75: {
            // Faults are listed by absolute transfer number, so the distance is added to the count
            // so far: after 40 transfers, an ahead of 2 enters 42. Entries add up, so several
            // failures can be pending at once.
            const uint32_t ahead = in.ConsumeIntegralInRange<uint32_t>(0, 15);
            // The range starts at HAL_ERROR, so a planned failure never carries HAL_OK.
            const auto status = static_cast<HAL_StatusTypeDef>(in.ConsumeIntegralInRange<int>(HAL_ERROR, HAL_TIMEOUT));
            board.faults().transfers.push_back({board.transfers_made() + ahead, status});
            break;
        }
        // Unlike the single failures above, this one lasts until case 77 clears it or the next
        // input resets the board.
        case 76: board.faults().fail_all_from = board.transfers_made() + in.ConsumeIntegralInRange<uint32_t>(0, 63); break;
        case 77: board.faults().fail_all_from.reset(); break;
        case 78: {
            // Requests are counted whether granted or refused, so both totals go into the number:
            // 5 allocations, 1 refusal and an ahead of 2 give 8. There is one such slot, and a
            // later draw replaces it.
            const uint32_t ahead = in.ConsumeIntegralInRange<uint32_t>(0, 3);
            board.faults().heap_fail_allocation =
                static_cast<uint32_t>(board.heap_allocations() + board.heap_refusals() + ahead);
            break;
        }
        case 79: board.faults().busy_polls_after_transfer = in.ConsumeIntegralInRange<uint32_t>(0, 3); break;
        // Moves time on by up to about 4.29 s, the largest 32-bit count of nanoseconds.
        case 80: board.advance_ns(in.ConsumeIntegral<uint32_t>()); break;
        case 81: board.faults().heap_exhausted = in.ConsumeBool(); break;
        default: return false;
    }
    // The operation has already run at this point; false only tells the caller not to start
    // another.
    return in.remaining_bytes() > 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    Board& board = Board::instance();
    // The board is one instance shared by all inputs. Without the reset, faults and counts from an
    // earlier input would carry over, and a crash could not be reproduced from its own input.
    board.reset();
    board.set_log_capacity(0, 0);
    board.bring_up_spi();
    // FuzzedDataProvider takes ConsumeBytes from the front of the data and integers from the back,
    // so the script is the start of the input while its length, and the operation numbers, are
    // read from the end.
    ByteSensor sensor(in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 64)));
    board.attach(&sensor);
    // Generous for any one input: a soft reset that never finishes makes a
    // few hundred blocking calls, a burst none per byte.
    board.stop_after_calls(200'000);
    // The record has a heap block of its own, so AddressSanitizer notices an access that runs past
    // it.
    auto record = std::make_unique<Korvex_ICM20649>();
    std::memset(record.get(), 0, sizeof *record);
    try {
        // The cap of 48 operations bounds the time one input can take, however long it is.
        for (int ops = 0; ops < 48 && in.remaining_bytes() > 0; ++ops) {
            const bool more = step(in, record.get());
            // Checked before more is looked at, so the last operation is judged like the others.
            check_board();
            if (!more) break;
        }
    } catch (const kx::host::CallBudgetExhausted&) {
        // Running out of calls counts as a finding, not as a normal end: broken() aborts and does
        // not return, so the lines below are reached only by runs that finished.
        broken("the driver spins without end");
    }
    // sensor lives on this function's stack, so the shared board must let go of its pointer before
    // the return.
    board.attach(nullptr);
    return 0;
}
