// Core services of the host platform: HAL start-up, the millisecond tick,
// delays, NVIC priorities and the interrupt mask.
#include "host_state.h"

using kx::host::Call;
namespace detail = kx::host::detail;

namespace {
constexpr uint64_t kNsPerMs = 1'000'000;

uint32_t priority_group() {
    return (SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos;
}
}  // namespace

extern "C" {

// The board supplies its own; this one stands in when a test links the
// platform alone, as the vendor layer's weak default does.
__attribute__((weak)) void HAL_MspInit(void) {}

HAL_StatusTypeDef HAL_Init(void) {
    detail::log(Call::HalInit);
    FLASH->ACR = FLASH->ACR | FLASH_ACR_PRFTBE_Msk;
    HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
    const HAL_StatusTypeDef tick = HAL_InitTick(TICK_INT_PRIORITY);
    HAL_MspInit();
    return tick;
}

HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority) {
    auto e = detail::log(Call::InitTick);
    e->value = TickPriority;
    if (TickPriority >= (1u << NVIC_PRIO_BITS)) {
        e->result = HAL_ERROR;
        return HAL_ERROR;
    }
    // A 1 ms period at the current core clock; the virtual tick itself is
    // always 1 ms, the registers show what the chip would be programmed with.
    SysTick->LOAD = HAL_RCC_GetHCLKFreq() / 1000u - 1u;
    SysTick->VAL = 0u;
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
    HAL_NVIC_SetPriority(SysTick_IRQn, TickPriority, 0u);
    detail::state().tick_priority = TickPriority;
    return HAL_OK;
}

void HAL_IncTick(void) { ++detail::state().tick_ms; }

uint32_t HAL_GetTick(void) { return static_cast<uint32_t>(detail::state().tick_ms); }

void HAL_Delay(uint32_t Delay) {
    detail::enter_blocking_call();
    detail::log(Call::Delay)->value = Delay;
    detail::advance(static_cast<uint64_t>(Delay) * kNsPerMs);
    detail::State& s = detail::state();
    if (s.device != nullptr) {
        s.device->advance_to(s.now_ns);
    }
}

void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup) {
    detail::log(Call::NvicSetPriorityGrouping)->value = PriorityGroup;
    // Reads show the read key; the write key is what the chip demands.
    SCB->AIRCR = (SCB_AIRCR_VECTKEY_READ << SCB_AIRCR_VECTKEY_Pos) |
                 ((PriorityGroup << SCB_AIRCR_PRIGROUP_Pos) & SCB_AIRCR_PRIGROUP_Msk);
}

void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority) {
    // PRIGROUP n puts the pre-emption priority above bit n; of the eight
    // bits only the top NVIC_PRIO_BITS exist.
    const uint32_t group = priority_group();
    const uint32_t preempt_bits = 7u - group > NVIC_PRIO_BITS ? NVIC_PRIO_BITS : 7u - group;
    const uint32_t sub_bits = NVIC_PRIO_BITS - preempt_bits;
    const uint32_t encoded =
        ((PreemptPriority & ((1u << preempt_bits) - 1u)) << sub_bits) |
        (SubPriority & ((1u << sub_bits) - 1u));
    const auto byte = static_cast<uint8_t>(encoded << (8u - NVIC_PRIO_BITS));
    if (IRQn < 0) {
        SCB->SHP[(static_cast<uint32_t>(IRQn) & 0xFu) - 4u] = byte;
    } else {
        NVIC->IP[static_cast<uint32_t>(IRQn)] = byte;
    }
}

void __disable_irq(void) {
    detail::log(Call::DisableIrq);
    detail::state().irq_disabled = true;
    throw kx::host::ErrorHandlerReached();
}

void __enable_irq(void) {
    detail::log(Call::EnableIrq);
    detail::state().irq_disabled = false;
}

}  // extern "C"
