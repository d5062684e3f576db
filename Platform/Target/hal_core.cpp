// HAL core on the chip: flash prefetch, interrupt priorities, and the 1 ms
// tick that SysTick advances and every time limit of the HAL reads.
#include "stm32f3xx_hal.h"

namespace {
// Milliseconds since the tick started; advanced only by SysTick.
volatile uint32_t uwTick;

// Bits of sub-priority under the current PRIGROUP split. With four
// implemented bits, PRIGROUP g leaves g - 3 of them (none for g <= 3).
uint32_t sub_priority_bits() {
    const uint32_t group = (SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos;
    return group > 7u - NVIC_PRIO_BITS ? group - (7u - NVIC_PRIO_BITS) : 0u;
}

// Priority byte of the NVIC or SCB for a pre-emption/sub-priority pair.
uint8_t encode_priority(uint32_t preempt, uint32_t sub) {
    const uint32_t sub_bits = sub_priority_bits();
    const uint32_t value = (preempt << sub_bits) | (sub & ((1u << sub_bits) - 1u));
    return static_cast<uint8_t>(value << (8u - NVIC_PRIO_BITS));
}

// Exception number (0..15) of a core exception's CMSIS number (-15..-1).
constexpr uint32_t exception_of(IRQn_Type irq) { return static_cast<uint32_t>(irq) & 0xFu; }
}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_Init(void) {
    FLASH->ACR |= FLASH_ACR_PRFTBE_Msk;
    HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
    // The SysTick runs before anything waits on it: the oscillator start-up
    // limits of the clock configuration are counted in ticks.
    const HAL_StatusTypeDef status = HAL_InitTick(TICK_INT_PRIORITY);
    HAL_MspInit();
    return status;
}

// One SysTick interrupt per millisecond at the current core clock.
HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority) {
    const uint32_t reload = SystemCoreClock / 1000u - 1u;
    if (SystemCoreClock < 1000u || reload > SysTick_LOAD_RELOAD_Msk ||
        TickPriority >= (1u << NVIC_PRIO_BITS)) {
        return HAL_ERROR;
    }
    SysTick->LOAD = reload;
    SysTick->VAL = 0u;
    HAL_NVIC_SetPriority(SysTick_IRQn, TickPriority, 0u);
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
    return HAL_OK;
}

// The pre-emption priority HAL_InitTick gave the tick, read back from the
// SysTick priority byte (it is started with sub-priority 0).
uint32_t kx_tick_priority(void) {
    return SCB->SHP[exception_of(SysTick_IRQn) - 4u] >> (8u - NVIC_PRIO_BITS + sub_priority_bits());
}

void HAL_IncTick(void) { uwTick = uwTick + 1u; }

uint32_t HAL_GetTick(void) { return uwTick; }

// Waits at least Delay whole milliseconds: the first tick edge may come at
// once, so Delay + 1 edges are counted (HAL_MAX_DELAY waits for ever).
void HAL_Delay(uint32_t Delay) {
    const uint32_t start = HAL_GetTick();
    uint32_t wait = Delay;
    if (wait < HAL_MAX_DELAY) {
        wait += 1u;
    }
    while (HAL_GetTick() - start < wait) {
    }
}

void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup) {
    const uint32_t aircr = SCB->AIRCR & ~(SCB_AIRCR_VECTKEY_Msk | SCB_AIRCR_PRIGROUP_Msk);
    SCB->AIRCR = aircr | (SCB_AIRCR_VECTKEY_WRITE << SCB_AIRCR_VECTKEY_Pos) |
                 ((PriorityGroup << SCB_AIRCR_PRIGROUP_Pos) & SCB_AIRCR_PRIGROUP_Msk);
}

void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority) {
    const uint8_t priority = encode_priority(PreemptPriority, SubPriority);
    if (IRQn < 0) {
        // System exceptions 4..15 (CMSIS numbers -12..-1) in SHPR1..3; NMI
        // and HardFault have fixed priorities.
        const uint32_t exception = exception_of(IRQn);
        if (exception >= 4u) {
            SCB->SHP[exception - 4u] = priority;
        }
    } else {
        NVIC->IP[static_cast<uint32_t>(IRQn)] = priority;
    }
}

}  // extern "C"
