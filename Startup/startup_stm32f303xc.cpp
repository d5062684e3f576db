// First code after reset: the vector table the device boots from, the reset
// entry, the weak default handlers, the stack and heap reservations, and the
// C-runtime start that prepares memory and enters main.
#include <cstdint>
#include <cstring>

#include "kx_memory_layout.h"
#include "kx_target.h"
#include "stm32f3xx_hal.h"

extern "C" {

// ---------------------------------------------------------------------------
// Stack and heap. Both live in NOLOAD sections of their own, above .bss:
// the C runtime neither copies nor zeroes them.
// ---------------------------------------------------------------------------
__attribute__((section(".noinit.Heap_Mem"), aligned(8))) uint8_t Heap_Mem[KX_HEAP_BYTES];
__attribute__((section(".noinit.Stack_Mem"), aligned(8))) uint8_t Stack_Mem[KX_STACK_BYTES];

// Bounds handed to the C runtime, in the order it takes them.
struct KxStackHeap {
    uintptr_t heap_base;    // start of Heap_Mem
    uintptr_t stack_base;   // top of Stack_Mem (the stack grows down from here)
    uintptr_t heap_limit;   // end of Heap_Mem
    uintptr_t stack_limit;  // start of Stack_Mem
};

// Two separate regions: the heap never grows into the stack and the stack
// has its own fixed block. The bounds are one constant in flash, where tools
// can read them too.
extern const KxStackHeap kx_stack_heap_bounds;
const KxStackHeap kx_stack_heap_bounds = {
    reinterpret_cast<uintptr_t>(Heap_Mem), reinterpret_cast<uintptr_t>(Stack_Mem + sizeof Stack_Mem),
    reinterpret_cast<uintptr_t>(Heap_Mem + sizeof Heap_Mem), reinterpret_cast<uintptr_t>(Stack_Mem)};

// Returned by value (through the caller's result slot, as the procedure-call
// standard does for a 16-byte struct).
KxStackHeap __user_initial_stackheap(void) { return kx_stack_heap_bounds; }

// ---------------------------------------------------------------------------
// Handlers. Every name is weak, so a strong definition elsewhere replaces it
// at link time. The system exceptions each stop in a loop of their own (a
// debugger sees which one fired); all device interrupts share one.
// ---------------------------------------------------------------------------
void Reset_Handler(void);

__attribute__((weak)) void NMI_Handler(void) {
    for (;;) {
    }
}
__attribute__((weak)) void HardFault_Handler(void) {
    for (;;) {
    }
}
__attribute__((weak)) void MemManage_Handler(void) {
    for (;;) {
    }
}
__attribute__((weak)) void BusFault_Handler(void) {
    for (;;) {
    }
}
__attribute__((weak)) void UsageFault_Handler(void) {
    for (;;) {
    }
}
__attribute__((weak)) void SVC_Handler(void) {
    for (;;) {
    }
}
__attribute__((weak)) void DebugMon_Handler(void) {
    for (;;) {
    }
}
__attribute__((weak)) void PendSV_Handler(void) {
    for (;;) {
    }
}
__attribute__((weak)) void SysTick_Handler(void) {
    for (;;) {
    }
}

void Default_Handler(void) {
    for (;;) {
    }
}

#define KX_DEFAULT(name) void name(void) __attribute__((weak, alias("Default_Handler")))
KX_DEFAULT(WWDG_IRQHandler);
KX_DEFAULT(PVD_IRQHandler);
KX_DEFAULT(TAMP_STAMP_IRQHandler);
KX_DEFAULT(RTC_WKUP_IRQHandler);
KX_DEFAULT(FLASH_IRQHandler);
KX_DEFAULT(RCC_IRQHandler);
KX_DEFAULT(EXTI0_IRQHandler);
KX_DEFAULT(EXTI1_IRQHandler);
KX_DEFAULT(EXTI2_TSC_IRQHandler);
KX_DEFAULT(EXTI3_IRQHandler);
KX_DEFAULT(EXTI4_IRQHandler);
KX_DEFAULT(DMA1_Channel1_IRQHandler);
KX_DEFAULT(DMA1_Channel2_IRQHandler);
KX_DEFAULT(DMA1_Channel3_IRQHandler);
KX_DEFAULT(DMA1_Channel4_IRQHandler);
KX_DEFAULT(DMA1_Channel5_IRQHandler);
KX_DEFAULT(DMA1_Channel6_IRQHandler);
KX_DEFAULT(DMA1_Channel7_IRQHandler);
KX_DEFAULT(ADC1_2_IRQHandler);
KX_DEFAULT(USB_HP_CAN_TX_IRQHandler);
KX_DEFAULT(USB_LP_CAN_RX0_IRQHandler);
KX_DEFAULT(CAN_RX1_IRQHandler);
KX_DEFAULT(CAN_SCE_IRQHandler);
KX_DEFAULT(EXTI9_5_IRQHandler);
KX_DEFAULT(TIM1_BRK_TIM15_IRQHandler);
KX_DEFAULT(TIM1_UP_TIM16_IRQHandler);
KX_DEFAULT(TIM1_TRG_COM_TIM17_IRQHandler);
KX_DEFAULT(TIM1_CC_IRQHandler);
KX_DEFAULT(TIM2_IRQHandler);
KX_DEFAULT(TIM3_IRQHandler);
KX_DEFAULT(TIM4_IRQHandler);
KX_DEFAULT(I2C1_EV_IRQHandler);
KX_DEFAULT(I2C1_ER_IRQHandler);
KX_DEFAULT(I2C2_EV_IRQHandler);
KX_DEFAULT(I2C2_ER_IRQHandler);
KX_DEFAULT(SPI1_IRQHandler);
KX_DEFAULT(SPI2_IRQHandler);
KX_DEFAULT(USART1_IRQHandler);
KX_DEFAULT(USART2_IRQHandler);
KX_DEFAULT(USART3_IRQHandler);
KX_DEFAULT(EXTI15_10_IRQHandler);
KX_DEFAULT(RTC_Alarm_IRQHandler);
KX_DEFAULT(USBWakeUp_IRQHandler);
KX_DEFAULT(TIM8_BRK_IRQHandler);
KX_DEFAULT(TIM8_UP_IRQHandler);
KX_DEFAULT(TIM8_TRG_COM_IRQHandler);
KX_DEFAULT(TIM8_CC_IRQHandler);
KX_DEFAULT(ADC3_IRQHandler);
KX_DEFAULT(SPI3_IRQHandler);
KX_DEFAULT(UART4_IRQHandler);
KX_DEFAULT(UART5_IRQHandler);
KX_DEFAULT(TIM6_DAC_IRQHandler);
KX_DEFAULT(TIM7_IRQHandler);
KX_DEFAULT(DMA2_Channel1_IRQHandler);
KX_DEFAULT(DMA2_Channel2_IRQHandler);
KX_DEFAULT(DMA2_Channel3_IRQHandler);
KX_DEFAULT(DMA2_Channel4_IRQHandler);
KX_DEFAULT(DMA2_Channel5_IRQHandler);
KX_DEFAULT(ADC4_IRQHandler);
KX_DEFAULT(COMP1_2_3_IRQHandler);
KX_DEFAULT(COMP4_5_6_IRQHandler);
KX_DEFAULT(COMP7_IRQHandler);
KX_DEFAULT(USB_HP_IRQHandler);
KX_DEFAULT(USB_LP_IRQHandler);
KX_DEFAULT(USBWakeUp_RMP_IRQHandler);
KX_DEFAULT(FPU_IRQHandler);
#undef KX_DEFAULT

// ---------------------------------------------------------------------------
// Vector table: the initial stack pointer, then 97 handler words (15 system
// exceptions, 82 device interrupts); reserved words are 0.
// ---------------------------------------------------------------------------
using KxHandler = void (*)(void);

struct KxVectorTable {
    void* initial_sp;
    KxHandler handlers[97];
};
static_assert(sizeof(KxVectorTable) == 0x188);

extern const KxVectorTable __Vectors;
__attribute__((section(".isr_vector"), used)) const KxVectorTable __Vectors = {
    Stack_Mem + sizeof Stack_Mem,
    {
        Reset_Handler,
        NMI_Handler,
        HardFault_Handler,
        MemManage_Handler,
        BusFault_Handler,
        UsageFault_Handler,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        SVC_Handler,
        DebugMon_Handler,
        nullptr,
        PendSV_Handler,
        SysTick_Handler,
        // Device interrupts 0..81.
        WWDG_IRQHandler,                // 0
        PVD_IRQHandler,                 // 1
        TAMP_STAMP_IRQHandler,          // 2
        RTC_WKUP_IRQHandler,            // 3
        FLASH_IRQHandler,               // 4
        RCC_IRQHandler,                 // 5
        EXTI0_IRQHandler,               // 6
        EXTI1_IRQHandler,               // 7
        EXTI2_TSC_IRQHandler,           // 8
        EXTI3_IRQHandler,               // 9
        EXTI4_IRQHandler,               // 10
        DMA1_Channel1_IRQHandler,       // 11
        DMA1_Channel2_IRQHandler,       // 12
        DMA1_Channel3_IRQHandler,       // 13
        DMA1_Channel4_IRQHandler,       // 14
        DMA1_Channel5_IRQHandler,       // 15
        DMA1_Channel6_IRQHandler,       // 16
        DMA1_Channel7_IRQHandler,       // 17
        ADC1_2_IRQHandler,              // 18
        USB_HP_CAN_TX_IRQHandler,       // 19
        USB_LP_CAN_RX0_IRQHandler,      // 20
        CAN_RX1_IRQHandler,             // 21
        CAN_SCE_IRQHandler,             // 22
        EXTI9_5_IRQHandler,             // 23
        TIM1_BRK_TIM15_IRQHandler,      // 24
        TIM1_UP_TIM16_IRQHandler,       // 25
        TIM1_TRG_COM_TIM17_IRQHandler,  // 26
        TIM1_CC_IRQHandler,             // 27
        TIM2_IRQHandler,                // 28
        TIM3_IRQHandler,                // 29
        TIM4_IRQHandler,                // 30
        I2C1_EV_IRQHandler,             // 31
        I2C1_ER_IRQHandler,             // 32
        I2C2_EV_IRQHandler,             // 33
        I2C2_ER_IRQHandler,             // 34
        SPI1_IRQHandler,                // 35
        SPI2_IRQHandler,                // 36
        USART1_IRQHandler,              // 37
        USART2_IRQHandler,              // 38
        USART3_IRQHandler,              // 39
        EXTI15_10_IRQHandler,           // 40
        RTC_Alarm_IRQHandler,           // 41
        USBWakeUp_IRQHandler,           // 42
        TIM8_BRK_IRQHandler,            // 43
        TIM8_UP_IRQHandler,             // 44
        TIM8_TRG_COM_IRQHandler,        // 45
        TIM8_CC_IRQHandler,             // 46
        ADC3_IRQHandler,                // 47
        nullptr,                        // 48
        nullptr,                        // 49
        nullptr,                        // 50
        SPI3_IRQHandler,                // 51
        UART4_IRQHandler,               // 52
        UART5_IRQHandler,               // 53
        TIM6_DAC_IRQHandler,            // 54
        TIM7_IRQHandler,                // 55
        DMA2_Channel1_IRQHandler,       // 56
        DMA2_Channel2_IRQHandler,       // 57
        DMA2_Channel3_IRQHandler,       // 58
        DMA2_Channel4_IRQHandler,       // 59
        DMA2_Channel5_IRQHandler,       // 60
        ADC4_IRQHandler,                // 61
        nullptr,                        // 62
        nullptr,                        // 63
        COMP1_2_3_IRQHandler,           // 64
        COMP4_5_6_IRQHandler,           // 65
        COMP7_IRQHandler,               // 66
        nullptr,                        // 67
        nullptr,                        // 68
        nullptr,                        // 69
        nullptr,                        // 70
        nullptr,                        // 71
        nullptr,                        // 72
        nullptr,                        // 73
        USB_HP_IRQHandler,              // 74
        USB_LP_IRQHandler,              // 75
        USBWakeUp_RMP_IRQHandler,       // 76
        nullptr,                        // 77
        nullptr,                        // 78
        nullptr,                        // 79
        nullptr,                        // 80
        FPU_IRQHandler,                 // 81
    },
};

// ---------------------------------------------------------------------------
// C-runtime start.
// ---------------------------------------------------------------------------
// Section bounds from the linker script.
extern uint8_t _sidata[], _sdata[], _edata[], _sbss[], _ebss[];
extern KxHandler __init_array_start[], __init_array_end[];

// The application's entry; called here by its symbol name because C++ does
// not let a program call main directly.
int kx_application_main(void) __asm__("main");

// Copies .data from flash, zeroes .bss, hands the heap block to the
// allocator, runs the static constructors and enters main, which never
// returns. The stack needs no set-up: the core loaded the stack pointer from
// word 0 of the table, which is the stack base __user_initial_stackheap
// reports. The floating-point unit was opened by SystemInit and starts in
// its reset mode (round to nearest, no flush to zero).
[[noreturn]] void __main(void) {
    // The bounds are separate symbols, not one array: measured as addresses.
    const auto bytes_between = [](const uint8_t* first, const uint8_t* last) {
        return static_cast<size_t>(reinterpret_cast<uintptr_t>(last) - reinterpret_cast<uintptr_t>(first));
    };
    std::memcpy(_sdata, _sidata, bytes_between(_sdata, _edata));
    std::memset(_sbss, 0, bytes_between(_sbss, _ebss));
    const KxStackHeap bounds = __user_initial_stackheap();
    kx_heap_init(bounds.heap_base, bounds.heap_limit);
    for (KxHandler* ctor = __init_array_start; ctor != __init_array_end; ++ctor) {
        (*ctor)();
    }
    kx_application_main();
    for (;;) {
    }
}

void Reset_Handler(void) {
    SystemInit();
    __main();
}

}  // extern "C"

// Symbols of the table and the stack that tools and the debugger look up,
// and the marker that selects the two-region memory model. Assembler
// equates: C++ cannot define a symbol at an address expression.
__asm__(
    ".global __Vectors_End\n"
    ".set __Vectors_End, __Vectors + 0x188\n"
    ".global __Vectors_Size\n"
    ".set __Vectors_Size, __Vectors_End - __Vectors\n"
    ".global __initial_sp\n"
    ".set __initial_sp, Stack_Mem + " KX_STRINGIFY(KX_STACK_BYTES) "\n"
    ".global __use_two_region_memory\n"
    ".set __use_two_region_memory, 1\n");
