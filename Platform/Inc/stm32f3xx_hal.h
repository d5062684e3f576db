// The platform API the firmware is written against: the subset of the STM32F3
// hardware abstraction it calls, with its types and encoded values. Two
// implementations exist: Platform/Target programs the chip's registers,
// Platform/Host drives a simulated board for host tests.
#pragma once

#include <cstdint>

#include "cmsis_core.h"
#include "stm32f303xc.h"

extern "C" {

// ---------------------------------------------------------------------------
// Common
// ---------------------------------------------------------------------------
typedef enum {
    HAL_OK = 0x00u,
    HAL_ERROR = 0x01u,
    HAL_BUSY = 0x02u,
    HAL_TIMEOUT = 0x03u,
} HAL_StatusTypeDef;

// A timeout of this value waits for ever; any other value is a limit in ms.
#define HAL_MAX_DELAY 0xFFFFFFFFu

// The board's crystal (HSE) that the clock configuration assumes.
#define HSE_VALUE 8000000u

// Core clock in Hz, kept current by the clock configuration. (A declaration
// only: the check that takes it for a variable initialised in the header is
// wrong.)
extern uint32_t SystemCoreClock;  // NOLINT(bugprone-dynamic-static-initializers)

// Device set-up that the reset entry runs before the C runtime starts:
// grants access to the floating-point unit and changes nothing else.
void SystemInit(void);

HAL_StatusTypeDef HAL_Init(void);
HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority);
void HAL_MspInit(void);  // supplied by the board
void HAL_IncTick(void);
uint32_t HAL_GetTick(void);
void HAL_Delay(uint32_t Delay);

#define TICK_INT_PRIORITY 15u
#define NVIC_PRIORITYGROUP_4 0x00000003u  // 4 bits pre-emption, 0 bits sub-priority
void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup);
void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority);

// ---------------------------------------------------------------------------
// RCC
// ---------------------------------------------------------------------------
typedef struct {
    uint32_t PLLState;   // RCC_PLL_NONE, RCC_PLL_OFF, RCC_PLL_ON
    uint32_t PLLSource;  // RCC_PLLSOURCE_HSI, RCC_PLLSOURCE_HSE
    uint32_t PLLMUL;     // RCC_PLL_MULx
} RCC_PLLInitTypeDef;

typedef struct {
    uint32_t OscillatorType;       // RCC_OSCILLATORTYPE_x, ORed
    uint32_t HSEState;             // RCC_HSE_OFF, RCC_HSE_ON, RCC_HSE_BYPASS
    uint32_t HSEPredivValue;       // RCC_HSE_PREDIV_DIVx
    uint32_t LSEState;
    uint32_t HSIState;             // RCC_HSI_OFF, RCC_HSI_ON
    uint32_t HSICalibrationValue;  // HSITRIM, 0..31
    uint32_t LSIState;
    RCC_PLLInitTypeDef PLL;
} RCC_OscInitTypeDef;

typedef struct {
    uint32_t ClockType;       // RCC_CLOCKTYPE_x, ORed
    uint32_t SYSCLKSource;    // RCC_SYSCLKSOURCE_x
    uint32_t AHBCLKDivider;   // RCC_SYSCLK_DIVx
    uint32_t APB1CLKDivider;  // RCC_HCLK_DIVx
    uint32_t APB2CLKDivider;  // RCC_HCLK_DIVx
} RCC_ClkInitTypeDef;

typedef struct {
    uint32_t PeriphClockSelection;  // RCC_PERIPHCLK_x, ORed
    uint32_t RTCClockSelection;
    uint32_t Usart1ClockSelection;
    uint32_t Usart2ClockSelection;
    uint32_t Usart3ClockSelection;
    uint32_t Uart4ClockSelection;
    uint32_t Uart5ClockSelection;
    uint32_t I2c1ClockSelection;
    uint32_t I2c2ClockSelection;
    uint32_t Adc12ClockSelection;
    uint32_t Adc34ClockSelection;
    uint32_t I2sClockSelection;
    uint32_t Tim1ClockSelection;
    uint32_t Tim8ClockSelection;
    uint32_t USBClockSelection;
} RCC_PeriphCLKInitTypeDef;

#define RCC_OSCILLATORTYPE_NONE 0x00000000u
#define RCC_OSCILLATORTYPE_HSE 0x00000001u
#define RCC_OSCILLATORTYPE_HSI 0x00000002u
#define RCC_OSCILLATORTYPE_LSE 0x00000004u
#define RCC_OSCILLATORTYPE_LSI 0x00000008u

#define RCC_HSE_OFF 0x00000000u
#define RCC_HSE_ON 0x00010000u      // HSEON
#define RCC_HSE_BYPASS 0x00050000u  // HSEBYP | HSEON
#define RCC_HSE_PREDIV_DIV1 0x00000000u
#define RCC_HSE_PREDIV_DIV2 0x00000001u
#define RCC_HSI_OFF 0x00000000u
#define RCC_HSI_ON 0x00000001u
#define RCC_HSICALIBRATION_DEFAULT 0x10u
#define RCC_LSE_OFF 0x00000000u
#define RCC_LSI_OFF 0x00000000u

#define RCC_PLL_NONE 0x00000000u
#define RCC_PLL_OFF 0x00000001u
#define RCC_PLL_ON 0x00000002u
#define RCC_PLLSOURCE_HSI 0x00000000u
#define RCC_PLLSOURCE_HSE 0x00010000u  // PLLSRC
#define RCC_PLL_MUL2 0x00000000u
#define RCC_PLL_MUL9 0x001C0000u       // PLLMUL = 0111
#define RCC_PLL_MUL16 0x00380000u

#define RCC_CLOCKTYPE_SYSCLK 0x00000001u
#define RCC_CLOCKTYPE_HCLK 0x00000002u
#define RCC_CLOCKTYPE_PCLK1 0x00000004u
#define RCC_CLOCKTYPE_PCLK2 0x00000008u

#define RCC_SYSCLKSOURCE_HSI 0x00000000u
#define RCC_SYSCLKSOURCE_HSE 0x00000001u
#define RCC_SYSCLKSOURCE_PLLCLK 0x00000002u

// AHB prescaler: the HPRE field in place.
#define RCC_SYSCLK_DIV1 0x00000000u
#define RCC_SYSCLK_DIV2 0x00000080u
#define RCC_SYSCLK_DIV512 0x000000F0u
// APB prescalers: the PPRE1 field in place (PPRE2 takes the same code 3 bits higher).
#define RCC_HCLK_DIV1 0x00000000u
#define RCC_HCLK_DIV2 0x00000400u
#define RCC_HCLK_DIV4 0x00000500u
#define RCC_HCLK_DIV8 0x00000600u
#define RCC_HCLK_DIV16 0x00000700u

#define FLASH_LATENCY_0 0x00000000u
#define FLASH_LATENCY_1 0x00000001u
#define FLASH_LATENCY_2 0x00000002u

#define RCC_PERIPHCLK_USART1 0x00000001u
#define RCC_PERIPHCLK_USART2 0x00000002u
#define RCC_PERIPHCLK_USART3 0x00000004u
#define RCC_PERIPHCLK_UART4 0x00000008u
#define RCC_PERIPHCLK_UART5 0x00000010u
#define RCC_PERIPHCLK_I2C1 0x00000020u
#define RCC_PERIPHCLK_I2C2 0x00000040u
#define RCC_I2C1CLKSOURCE_HSI 0x00000000u
#define RCC_I2C1CLKSOURCE_SYSCLK 0x00000010u  // I2C1SW
#define RCC_I2C2CLKSOURCE_HSI 0x00000000u
#define RCC_I2C2CLKSOURCE_SYSCLK 0x00000020u  // I2C2SW

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct);
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct, uint32_t FLatency);
HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef* PeriphClkInit);
uint32_t HAL_RCC_GetSysClockFreq(void);
uint32_t HAL_RCC_GetHCLKFreq(void);
uint32_t HAL_RCC_GetPCLK1Freq(void);
uint32_t HAL_RCC_GetPCLK2Freq(void);

// Sets the enable bits of a clock-enable register and reads the register
// back once, so that the clock runs before the next access to the peripheral.
void KX_RCC_EnableClock(volatile uint32_t* enableRegister, uint32_t mask);

#define __HAL_RCC_SYSCFG_CLK_ENABLE() KX_RCC_EnableClock(&RCC->APB2ENR, RCC_APB2ENR_SYSCFGEN_Msk)
#define __HAL_RCC_PWR_CLK_ENABLE() KX_RCC_EnableClock(&RCC->APB1ENR, RCC_APB1ENR_PWREN_Msk)
#define __HAL_RCC_SPI1_CLK_ENABLE() KX_RCC_EnableClock(&RCC->APB2ENR, RCC_APB2ENR_SPI1EN_Msk)
#define __HAL_RCC_GPIOA_CLK_ENABLE() KX_RCC_EnableClock(&RCC->AHBENR, RCC_AHBENR_GPIOAEN_Msk)
#define __HAL_RCC_GPIOB_CLK_ENABLE() KX_RCC_EnableClock(&RCC->AHBENR, RCC_AHBENR_GPIOBEN_Msk)
#define __HAL_RCC_GPIOC_CLK_ENABLE() KX_RCC_EnableClock(&RCC->AHBENR, RCC_AHBENR_GPIOCEN_Msk)
#define __HAL_RCC_GPIOF_CLK_ENABLE() KX_RCC_EnableClock(&RCC->AHBENR, RCC_AHBENR_GPIOFEN_Msk)

// ---------------------------------------------------------------------------
// GPIO
// ---------------------------------------------------------------------------
typedef enum {
    GPIO_PIN_RESET = 0u,
    GPIO_PIN_SET = 1u,
} GPIO_PinState;

typedef struct {
    uint32_t Pin;        // GPIO_PIN_x, ORed
    uint32_t Mode;       // GPIO_MODE_x
    uint32_t Pull;       // GPIO_NOPULL, GPIO_PULLUP, GPIO_PULLDOWN
    uint32_t Speed;      // GPIO_SPEED_FREQ_x
    uint32_t Alternate;  // alternate-function number, 0..15
} GPIO_InitTypeDef;

#define GPIO_PIN_0 ((uint16_t)0x0001u)
#define GPIO_PIN_1 ((uint16_t)0x0002u)
#define GPIO_PIN_2 ((uint16_t)0x0004u)
#define GPIO_PIN_3 ((uint16_t)0x0008u)
#define GPIO_PIN_4 ((uint16_t)0x0010u)
#define GPIO_PIN_5 ((uint16_t)0x0020u)
#define GPIO_PIN_6 ((uint16_t)0x0040u)
#define GPIO_PIN_7 ((uint16_t)0x0080u)
#define GPIO_PIN_8 ((uint16_t)0x0100u)
#define GPIO_PIN_9 ((uint16_t)0x0200u)
#define GPIO_PIN_10 ((uint16_t)0x0400u)
#define GPIO_PIN_11 ((uint16_t)0x0800u)
#define GPIO_PIN_12 ((uint16_t)0x1000u)
#define GPIO_PIN_13 ((uint16_t)0x2000u)
#define GPIO_PIN_14 ((uint16_t)0x4000u)
#define GPIO_PIN_15 ((uint16_t)0x8000u)
#define GPIO_PIN_All ((uint16_t)0xFFFFu)

// Mode: bits 1:0 are the MODER code, bit 4 selects open drain.
#define GPIO_MODE_INPUT 0x00000000u
#define GPIO_MODE_OUTPUT_PP 0x00000001u
#define GPIO_MODE_OUTPUT_OD 0x00000011u
#define GPIO_MODE_AF_PP 0x00000002u
#define GPIO_MODE_AF_OD 0x00000012u
#define GPIO_MODE_ANALOG 0x00000003u
#define GPIO_NOPULL 0x00000000u
#define GPIO_PULLUP 0x00000001u
#define GPIO_PULLDOWN 0x00000002u
#define GPIO_SPEED_FREQ_LOW 0x00000000u
#define GPIO_SPEED_FREQ_MEDIUM 0x00000001u
#define GPIO_SPEED_FREQ_HIGH 0x00000003u
#define GPIO_AF5_SPI1 0x05u

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init);
void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState);
GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);

// ---------------------------------------------------------------------------
// SPI
// ---------------------------------------------------------------------------
typedef enum {
    HAL_SPI_STATE_RESET = 0x00u,
    HAL_SPI_STATE_READY = 0x01u,
    HAL_SPI_STATE_BUSY = 0x02u,
    HAL_SPI_STATE_BUSY_TX = 0x03u,
    HAL_SPI_STATE_BUSY_RX = 0x04u,
    HAL_SPI_STATE_BUSY_TX_RX = 0x05u,
    HAL_SPI_STATE_ERROR = 0x06u,
    HAL_SPI_STATE_ABORT = 0x07u,
} HAL_SPI_StateTypeDef;

typedef struct {
    uint32_t Mode;               // SPI_MODE_x: CR1 MSTR | SSI
    uint32_t Direction;          // SPI_DIRECTION_x: CR1 BIDIMODE / RXONLY
    uint32_t DataSize;           // SPI_DATASIZE_x: CR2 DS
    uint32_t CLKPolarity;        // CR1 CPOL
    uint32_t CLKPhase;           // CR1 CPHA
    uint32_t NSS;                // SPI_NSS_x: CR1 SSM, or CR2 SSOE shifted up 16
    uint32_t BaudRatePrescaler;  // CR1 BR in place
    uint32_t FirstBit;           // CR1 LSBFIRST
    uint32_t TIMode;             // CR2 FRF
    uint32_t CRCCalculation;     // CR1 CRCEN
    uint32_t CRCPolynomial;      // CRCPR, 1..65535
    uint32_t CRCLength;          // SPI_CRC_LENGTH_x
    uint32_t NSSPMode;           // CR2 NSSP
} SPI_InitTypeDef;

typedef struct __SPI_HandleTypeDef {
    SPI_TypeDef* Instance;
    SPI_InitTypeDef Init;
    volatile HAL_SPI_StateTypeDef State;
    volatile uint32_t ErrorCode;
} SPI_HandleTypeDef;

#define SPI_MODE_SLAVE 0x00000000u
#define SPI_MODE_MASTER 0x00000104u  // MSTR | SSI
#define SPI_DIRECTION_2LINES 0x00000000u
#define SPI_DIRECTION_2LINES_RXONLY 0x00000400u
#define SPI_DIRECTION_1LINE 0x00008000u
#define SPI_DATASIZE_4BIT 0x00000300u
#define SPI_DATASIZE_8BIT 0x00000700u
#define SPI_DATASIZE_16BIT 0x00000F00u
#define SPI_POLARITY_LOW 0x00000000u
#define SPI_POLARITY_HIGH 0x00000002u
#define SPI_PHASE_1EDGE 0x00000000u
#define SPI_PHASE_2EDGE 0x00000001u
#define SPI_NSS_SOFT 0x00000200u
#define SPI_NSS_HARD_INPUT 0x00000000u
#define SPI_NSS_HARD_OUTPUT 0x00040000u
#define SPI_BAUDRATEPRESCALER_2 0x00000000u
#define SPI_BAUDRATEPRESCALER_4 0x00000008u
#define SPI_BAUDRATEPRESCALER_8 0x00000010u
#define SPI_BAUDRATEPRESCALER_16 0x00000018u
#define SPI_BAUDRATEPRESCALER_32 0x00000020u
#define SPI_BAUDRATEPRESCALER_64 0x00000028u
#define SPI_BAUDRATEPRESCALER_128 0x00000030u
#define SPI_BAUDRATEPRESCALER_256 0x00000038u
#define SPI_FIRSTBIT_MSB 0x00000000u
#define SPI_FIRSTBIT_LSB 0x00000080u
#define SPI_TIMODE_DISABLE 0x00000000u
#define SPI_TIMODE_ENABLE 0x00000010u
#define SPI_CRCCALCULATION_DISABLE 0x00000000u
#define SPI_CRCCALCULATION_ENABLE 0x00002000u
#define SPI_CRC_LENGTH_DATASIZE 0x00000000u
#define SPI_CRC_LENGTH_8BIT 0x00000001u
#define SPI_CRC_LENGTH_16BIT 0x00000002u
#define SPI_NSS_PULSE_DISABLE 0x00000000u
#define SPI_NSS_PULSE_ENABLE 0x00000008u

#define HAL_SPI_ERROR_NONE 0x00000000u
#define HAL_SPI_ERROR_MODF 0x00000001u
#define HAL_SPI_ERROR_OVR 0x00000004u
#define HAL_SPI_ERROR_FLAG 0x00000020u
#define HAL_SPI_ERROR_CONFIG 0x00000100u

HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef* hspi);
void HAL_SPI_MspInit(SPI_HandleTypeDef* spiHandle);  // supplied by the board
HAL_StatusTypeDef HAL_SPI_TransmitReceive(SPI_HandleTypeDef* hspi, uint8_t* pTxData,
                                          uint8_t* pRxData, uint16_t Size, uint32_t Timeout);
HAL_SPI_StateTypeDef HAL_SPI_GetState(SPI_HandleTypeDef* hspi);

}  // extern "C"
