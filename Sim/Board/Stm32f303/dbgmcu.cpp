#include "Stm32f303/dbgmcu.h"


namespace kx::board {

DbgmcuModel::DbgmcuModel(BoardServices& board) : Peripheral(board, "DBGMCU", kDbgmcuBase, 0x10) {
    define({.offset = 0x00, .name = "IDCODE", .reset = kDbgmcuIdcode, .flags = RegisterDef::kReadOnly});
    // DBG_SLEEP, DBG_STOP, DBG_STANDBY, TRACE_IOEN, TRACE_MODE. The core
    // keeps its clocks in sleep on this board whatever they say.
    define({.offset = 0x04, .name = "CR", .writable = 0x000000E7u});
    // Counters stopped while the core is halted: TIM2/3/4/6/7, RTC, WWDG,
    // IWDG, the I2C SMBus timeouts and bxCAN; TIM1/8/15/16/17. None of them
    // is modelled, so nothing here stops anything yet.
    define({.offset = 0x08, .name = "APB1_FZ", .writable = 0x02601C37u});
    define({.offset = 0x0C, .name = "APB2_FZ", .writable = 0x0000001Fu});
    declare_state({});  // its registers are all it has
}

// A fixed unique ID: a made-up lot and wafer, so that tools reading it see
// a plausible value and the same one every run.
DeviceIdModel::DeviceIdModel(BoardServices& board) : Peripheral(board, "device ID", kDeviceIdBase, 0x24) {
    define({.offset = 0x00, .name = "UID0", .reset = 0x00420030u, .flags = RegisterDef::kReadOnly});
    define({.offset = 0x04, .name = "UID1", .reset = 0x31345113u, .flags = RegisterDef::kReadOnly});
    define({.offset = 0x08, .name = "UID2", .reset = 0x4B584B58u, .flags = RegisterDef::kReadOnly});
    define({.offset = 0x20, .name = "FLASH_SIZE", .reset = kFlashSizeKib, .flags = RegisterDef::kReadOnly});
    declare_state({});
}

}  // namespace kx::board
