// STM32F303xC device layer: memory map, register blocks, register fields and
// interrupt numbers. The one place where a register address or bit position is
// written down; the target platform, the host platform and the virtual board's
// peripheral models all take them from here.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------------------
// Memory map
// ---------------------------------------------------------------------------
inline constexpr uint32_t FLASH_BASE = 0x08000000u;
inline constexpr uint32_t FLASH_SIZE = 256u * 1024u;
inline constexpr uint32_t SRAM_BASE = 0x20000000u;
inline constexpr uint32_t SRAM_SIZE = 40u * 1024u;
inline constexpr uint32_t CCMSRAM_BASE = 0x10000000u;
inline constexpr uint32_t CCMSRAM_SIZE = 8u * 1024u;

// Internal RC oscillator (HSI), the clock the core runs from after reset.
inline constexpr uint32_t HSI_VALUE = 8000000u;

inline constexpr uint32_t PERIPH_BASE = 0x40000000u;
inline constexpr uint32_t APB1PERIPH_BASE = PERIPH_BASE;
inline constexpr uint32_t APB2PERIPH_BASE = PERIPH_BASE + 0x00010000u;
inline constexpr uint32_t AHB1PERIPH_BASE = PERIPH_BASE + 0x00020000u;
inline constexpr uint32_t AHB2PERIPH_BASE = PERIPH_BASE + 0x08000000u;

inline constexpr uint32_t SPI1_BASE = APB2PERIPH_BASE + 0x3000u;
inline constexpr uint32_t SPI2_BASE = APB1PERIPH_BASE + 0x3800u;
inline constexpr uint32_t SPI3_BASE = APB1PERIPH_BASE + 0x3C00u;
inline constexpr uint32_t RCC_BASE = AHB1PERIPH_BASE + 0x1000u;
inline constexpr uint32_t FLASH_R_BASE = AHB1PERIPH_BASE + 0x2000u;
inline constexpr uint32_t GPIOA_BASE = AHB2PERIPH_BASE + 0x0000u;
inline constexpr uint32_t GPIOB_BASE = AHB2PERIPH_BASE + 0x0400u;
inline constexpr uint32_t GPIOC_BASE = AHB2PERIPH_BASE + 0x0800u;
inline constexpr uint32_t GPIOD_BASE = AHB2PERIPH_BASE + 0x0C00u;
inline constexpr uint32_t GPIOE_BASE = AHB2PERIPH_BASE + 0x1000u;
inline constexpr uint32_t GPIOF_BASE = AHB2PERIPH_BASE + 0x1400u;

inline constexpr uint32_t SCS_BASE = 0xE000E000u;
inline constexpr uint32_t SysTick_BASE = SCS_BASE + 0x0010u;
inline constexpr uint32_t NVIC_BASE = SCS_BASE + 0x0100u;
inline constexpr uint32_t SCB_BASE = SCS_BASE + 0x0D00u;

// ---------------------------------------------------------------------------
// Register blocks
// ---------------------------------------------------------------------------
struct RCC_TypeDef {
    volatile uint32_t CR;        // 0x00
    volatile uint32_t CFGR;      // 0x04
    volatile uint32_t CIR;       // 0x08
    volatile uint32_t APB2RSTR;  // 0x0C
    volatile uint32_t APB1RSTR;  // 0x10
    volatile uint32_t AHBENR;    // 0x14
    volatile uint32_t APB2ENR;   // 0x18
    volatile uint32_t APB1ENR;   // 0x1C
    volatile uint32_t BDCR;      // 0x20
    volatile uint32_t CSR;       // 0x24
    volatile uint32_t AHBRSTR;   // 0x28
    volatile uint32_t CFGR2;     // 0x2C
    volatile uint32_t CFGR3;     // 0x30
};

struct FLASH_TypeDef {
    volatile uint32_t ACR;       // 0x00
    volatile uint32_t KEYR;      // 0x04
    volatile uint32_t OPTKEYR;   // 0x08
    volatile uint32_t SR;        // 0x0C
    volatile uint32_t CR;        // 0x10
    volatile uint32_t AR;        // 0x14
    uint32_t RESERVED;           // 0x18
    volatile uint32_t OBR;       // 0x1C
    volatile uint32_t WRPR;      // 0x20
};

struct GPIO_TypeDef {
    volatile uint32_t MODER;     // 0x00
    volatile uint32_t OTYPER;    // 0x04
    volatile uint32_t OSPEEDR;   // 0x08
    volatile uint32_t PUPDR;     // 0x0C
    volatile uint32_t IDR;       // 0x10
    volatile uint32_t ODR;       // 0x14
    volatile uint32_t BSRR;      // 0x18
    volatile uint32_t LCKR;      // 0x1C
    volatile uint32_t AFR[2];    // 0x20, 0x24
    volatile uint32_t BRR;       // 0x28
};

struct SPI_TypeDef {
    volatile uint32_t CR1;       // 0x00
    volatile uint32_t CR2;       // 0x04
    volatile uint32_t SR;        // 0x08
    volatile uint32_t DR;        // 0x0C; the access width selects the data packing
    volatile uint32_t CRCPR;     // 0x10
    volatile uint32_t RXCRCR;    // 0x14
    volatile uint32_t TXCRCR;    // 0x18
    volatile uint32_t I2SCFGR;   // 0x1C
    volatile uint32_t I2SPR;     // 0x20
};

struct SysTick_Type {
    volatile uint32_t CTRL;      // 0x00
    volatile uint32_t LOAD;      // 0x04
    volatile uint32_t VAL;       // 0x08
    volatile uint32_t CALIB;     // 0x0C
};

struct SCB_Type {
    volatile uint32_t CPUID;     // 0x000
    volatile uint32_t ICSR;      // 0x004
    volatile uint32_t VTOR;      // 0x008
    volatile uint32_t AIRCR;     // 0x00C
    volatile uint32_t SCR;       // 0x010
    volatile uint32_t CCR;       // 0x014
    volatile uint8_t SHP[12];    // 0x018: priorities of system exceptions 4..15
    volatile uint32_t SHCSR;     // 0x024
    volatile uint32_t CFSR;      // 0x028
    volatile uint32_t HFSR;      // 0x02C
    volatile uint32_t DFSR;      // 0x030
    volatile uint32_t MMFAR;     // 0x034
    volatile uint32_t BFAR;      // 0x038
    volatile uint32_t AFSR;      // 0x03C
    volatile uint32_t PFR[2];    // 0x040
    volatile uint32_t DFR;       // 0x048
    volatile uint32_t ADR;       // 0x04C
    volatile uint32_t MMFR[4];   // 0x050
    volatile uint32_t ISAR[5];   // 0x060
    uint32_t RESERVED0[5];       // 0x074
    volatile uint32_t CPACR;     // 0x088
};

struct NVIC_Type {
    volatile uint32_t ISER[8];   // 0x000
    uint32_t RESERVED0[24];
    volatile uint32_t ICER[8];   // 0x080
    uint32_t RESERVED1[24];
    volatile uint32_t ISPR[8];   // 0x100
    uint32_t RESERVED2[24];
    volatile uint32_t ICPR[8];   // 0x180
    uint32_t RESERVED3[24];
    volatile uint32_t IABR[8];   // 0x200
    uint32_t RESERVED4[56];
    volatile uint8_t IP[240];    // 0x300
    uint32_t RESERVED5[644];
    volatile uint32_t STIR;      // 0xE00
};

static_assert(sizeof(RCC_TypeDef) == 0x34);
static_assert(sizeof(FLASH_TypeDef) == 0x24);
static_assert(sizeof(GPIO_TypeDef) == 0x2C);
static_assert(sizeof(SPI_TypeDef) == 0x24);
static_assert(sizeof(SCB_Type) == 0x8C);
static_assert(sizeof(NVIC_Type) == 0xE04);

// ---------------------------------------------------------------------------
// Peripheral instances. On the chip they are the memory-mapped blocks; the
// host platform (KX_PLATFORM_HOST) backs them with register blocks of its
// simulated board so the same board code runs in host tests.
// ---------------------------------------------------------------------------
#if defined(KX_PLATFORM_HOST)
extern RCC_TypeDef kx_host_RCC;
extern FLASH_TypeDef kx_host_FLASH;
extern GPIO_TypeDef kx_host_GPIOA, kx_host_GPIOB, kx_host_GPIOC, kx_host_GPIOD, kx_host_GPIOE,
    kx_host_GPIOF;
extern SPI_TypeDef kx_host_SPI1, kx_host_SPI2, kx_host_SPI3;
extern SysTick_Type kx_host_SysTick;
extern SCB_Type kx_host_SCB;
extern NVIC_Type kx_host_NVIC;
#define RCC (&kx_host_RCC)
#define FLASH (&kx_host_FLASH)
#define GPIOA (&kx_host_GPIOA)
#define GPIOB (&kx_host_GPIOB)
#define GPIOC (&kx_host_GPIOC)
#define GPIOD (&kx_host_GPIOD)
#define GPIOE (&kx_host_GPIOE)
#define GPIOF (&kx_host_GPIOF)
#define SPI1 (&kx_host_SPI1)
#define SPI2 (&kx_host_SPI2)
#define SPI3 (&kx_host_SPI3)
#define SysTick (&kx_host_SysTick)
#define SCB (&kx_host_SCB)
#define NVIC (&kx_host_NVIC)
#else
#define RCC (reinterpret_cast<RCC_TypeDef*>(RCC_BASE))
#define FLASH (reinterpret_cast<FLASH_TypeDef*>(FLASH_R_BASE))
#define GPIOA (reinterpret_cast<GPIO_TypeDef*>(GPIOA_BASE))
#define GPIOB (reinterpret_cast<GPIO_TypeDef*>(GPIOB_BASE))
#define GPIOC (reinterpret_cast<GPIO_TypeDef*>(GPIOC_BASE))
#define GPIOD (reinterpret_cast<GPIO_TypeDef*>(GPIOD_BASE))
#define GPIOE (reinterpret_cast<GPIO_TypeDef*>(GPIOE_BASE))
#define GPIOF (reinterpret_cast<GPIO_TypeDef*>(GPIOF_BASE))
#define SPI1 (reinterpret_cast<SPI_TypeDef*>(SPI1_BASE))
#define SPI2 (reinterpret_cast<SPI_TypeDef*>(SPI2_BASE))
#define SPI3 (reinterpret_cast<SPI_TypeDef*>(SPI3_BASE))
#define SysTick (reinterpret_cast<SysTick_Type*>(SysTick_BASE))
#define SCB (reinterpret_cast<SCB_Type*>(SCB_BASE))
#define NVIC (reinterpret_cast<NVIC_Type*>(NVIC_BASE))
#endif

// ---------------------------------------------------------------------------
// Register fields: _Pos is the lowest bit, _Msk the field in place.
// ---------------------------------------------------------------------------
#define KX_FIELD(name, pos, width)                                        \
    inline constexpr uint32_t name##_Pos = (pos);                         \
    inline constexpr uint32_t name##_Msk = ((width) >= 32 ? 0xFFFFFFFFu   \
                                            : ((1u << (width)) - 1u)) << (pos)

// RCC_CR
KX_FIELD(RCC_CR_HSION, 0, 1);
KX_FIELD(RCC_CR_HSIRDY, 1, 1);
KX_FIELD(RCC_CR_HSITRIM, 3, 5);
KX_FIELD(RCC_CR_HSICAL, 8, 8);
KX_FIELD(RCC_CR_HSEON, 16, 1);
KX_FIELD(RCC_CR_HSERDY, 17, 1);
KX_FIELD(RCC_CR_HSEBYP, 18, 1);
KX_FIELD(RCC_CR_CSSON, 19, 1);
KX_FIELD(RCC_CR_PLLON, 24, 1);
KX_FIELD(RCC_CR_PLLRDY, 25, 1);
// RCC_CFGR
KX_FIELD(RCC_CFGR_SW, 0, 2);
KX_FIELD(RCC_CFGR_SWS, 2, 2);
KX_FIELD(RCC_CFGR_HPRE, 4, 4);
KX_FIELD(RCC_CFGR_PPRE1, 8, 3);
KX_FIELD(RCC_CFGR_PPRE2, 11, 3);
KX_FIELD(RCC_CFGR_PLLSRC, 16, 1);  // one bit on the xC: 0 HSI/2, 1 HSE/PREDIV
KX_FIELD(RCC_CFGR_PLLXTPRE, 17, 1);
KX_FIELD(RCC_CFGR_PLLMUL, 18, 4);  // factor = value + 2, 0b1110 and 0b1111 both x16
KX_FIELD(RCC_CFGR_USBPRE, 22, 1);
KX_FIELD(RCC_CFGR_I2SSRC, 23, 1);
KX_FIELD(RCC_CFGR_MCO, 24, 3);
inline constexpr uint32_t RCC_CFGR_SW_HSI = 0u;
inline constexpr uint32_t RCC_CFGR_SW_HSE = 1u;
inline constexpr uint32_t RCC_CFGR_SW_PLL = 2u;
// RCC_CFGR2 / RCC_CFGR3
KX_FIELD(RCC_CFGR2_PREDIV, 0, 4);   // divide by value + 1
KX_FIELD(RCC_CFGR3_USART1SW, 0, 2);
KX_FIELD(RCC_CFGR3_I2C1SW, 4, 1);   // 0 HSI, 1 SYSCLK
KX_FIELD(RCC_CFGR3_I2C2SW, 5, 1);
KX_FIELD(RCC_CFGR3_TIM1SW, 8, 1);
KX_FIELD(RCC_CFGR3_TIM8SW, 9, 1);
KX_FIELD(RCC_CFGR3_USART2SW, 16, 2);
KX_FIELD(RCC_CFGR3_USART3SW, 18, 2);
KX_FIELD(RCC_CFGR3_UART4SW, 20, 2);
KX_FIELD(RCC_CFGR3_UART5SW, 22, 2);
// RCC_AHBENR
KX_FIELD(RCC_AHBENR_DMA1EN, 0, 1);
KX_FIELD(RCC_AHBENR_DMA2EN, 1, 1);
KX_FIELD(RCC_AHBENR_SRAMEN, 2, 1);
KX_FIELD(RCC_AHBENR_FLITFEN, 4, 1);
KX_FIELD(RCC_AHBENR_CRCEN, 6, 1);
KX_FIELD(RCC_AHBENR_GPIOAEN, 17, 1);
KX_FIELD(RCC_AHBENR_GPIOBEN, 18, 1);
KX_FIELD(RCC_AHBENR_GPIOCEN, 19, 1);
KX_FIELD(RCC_AHBENR_GPIODEN, 20, 1);
KX_FIELD(RCC_AHBENR_GPIOEEN, 21, 1);
KX_FIELD(RCC_AHBENR_GPIOFEN, 22, 1);
// RCC_APB2ENR / RCC_APB1ENR
KX_FIELD(RCC_APB2ENR_SYSCFGEN, 0, 1);
KX_FIELD(RCC_APB2ENR_TIM1EN, 11, 1);
KX_FIELD(RCC_APB2ENR_SPI1EN, 12, 1);
KX_FIELD(RCC_APB2ENR_TIM8EN, 13, 1);
KX_FIELD(RCC_APB2ENR_USART1EN, 14, 1);
KX_FIELD(RCC_APB1ENR_SPI2EN, 14, 1);
KX_FIELD(RCC_APB1ENR_SPI3EN, 15, 1);
KX_FIELD(RCC_APB1ENR_PWREN, 28, 1);
inline constexpr uint32_t RCC_AHBENR_RESET = 0x00000014u;
// HSI on and ready, trim at its middle value 16; the factory calibration
// HSICAL reads as 0 here.
inline constexpr uint32_t RCC_CR_RESET = RCC_CR_HSION_Msk | RCC_CR_HSIRDY_Msk | (16u << RCC_CR_HSITRIM_Pos);
// Reset flags after a power-on reset (the real value depends on the reset cause).
inline constexpr uint32_t RCC_CSR_RESET = 0x0C000000u;
KX_FIELD(RCC_CSR_PINRSTF, 26, 1);
KX_FIELD(RCC_CSR_SFTRSTF, 28, 1);

// FLASH_ACR
KX_FIELD(FLASH_ACR_LATENCY, 0, 3);
KX_FIELD(FLASH_ACR_HLFCYA, 3, 1);
KX_FIELD(FLASH_ACR_PRFTBE, 4, 1);
KX_FIELD(FLASH_ACR_PRFTBS, 5, 1);
inline constexpr uint32_t FLASH_ACR_RESET = 0x00000030u;
// Highest core clock each wait-state setting allows.
inline constexpr uint32_t FLASH_MAX_HZ_PER_LATENCY[3] = {24000000u, 48000000u, 72000000u};

// GPIO: 2-bit fields per pin in MODER/OSPEEDR/PUPDR, 4-bit per pin in AFR.
inline constexpr uint32_t GPIO_MODER_INPUT = 0u;
inline constexpr uint32_t GPIO_MODER_OUTPUT = 1u;
inline constexpr uint32_t GPIO_MODER_AF = 2u;
inline constexpr uint32_t GPIO_MODER_ANALOG = 3u;
inline constexpr uint32_t GPIOA_MODER_RESET = 0xA8000000u;
inline constexpr uint32_t GPIOA_OSPEEDR_RESET = 0x0C000000u;
inline constexpr uint32_t GPIOA_PUPDR_RESET = 0x64000000u;
inline constexpr uint32_t GPIOB_MODER_RESET = 0x00000280u;
inline constexpr uint32_t GPIOB_OSPEEDR_RESET = 0x000000C0u;
inline constexpr uint32_t GPIOB_PUPDR_RESET = 0x00000100u;

// SPI_CR1
KX_FIELD(SPI_CR1_CPHA, 0, 1);
KX_FIELD(SPI_CR1_CPOL, 1, 1);
KX_FIELD(SPI_CR1_MSTR, 2, 1);
KX_FIELD(SPI_CR1_BR, 3, 3);        // f_PCLK / 2^(BR+1)
KX_FIELD(SPI_CR1_SPE, 6, 1);
KX_FIELD(SPI_CR1_LSBFIRST, 7, 1);
KX_FIELD(SPI_CR1_SSI, 8, 1);
KX_FIELD(SPI_CR1_SSM, 9, 1);
KX_FIELD(SPI_CR1_RXONLY, 10, 1);
KX_FIELD(SPI_CR1_CRCL, 11, 1);
KX_FIELD(SPI_CR1_CRCNEXT, 12, 1);
KX_FIELD(SPI_CR1_CRCEN, 13, 1);
KX_FIELD(SPI_CR1_BIDIOE, 14, 1);
KX_FIELD(SPI_CR1_BIDIMODE, 15, 1);
// SPI_CR2
KX_FIELD(SPI_CR2_RXDMAEN, 0, 1);
KX_FIELD(SPI_CR2_TXDMAEN, 1, 1);
KX_FIELD(SPI_CR2_SSOE, 2, 1);
KX_FIELD(SPI_CR2_NSSP, 3, 1);
KX_FIELD(SPI_CR2_FRF, 4, 1);
KX_FIELD(SPI_CR2_ERRIE, 5, 1);
KX_FIELD(SPI_CR2_RXNEIE, 6, 1);
KX_FIELD(SPI_CR2_TXEIE, 7, 1);
KX_FIELD(SPI_CR2_DS, 8, 4);        // frame size = DS + 1 bits
KX_FIELD(SPI_CR2_FRXTH, 12, 1);    // 1: RXNE at one byte
KX_FIELD(SPI_CR2_LDMARX, 13, 1);
KX_FIELD(SPI_CR2_LDMATX, 14, 1);
// SPI_SR
KX_FIELD(SPI_SR_RXNE, 0, 1);
KX_FIELD(SPI_SR_TXE, 1, 1);
KX_FIELD(SPI_SR_CRCERR, 4, 1);
KX_FIELD(SPI_SR_MODF, 5, 1);
KX_FIELD(SPI_SR_OVR, 6, 1);
KX_FIELD(SPI_SR_BSY, 7, 1);
KX_FIELD(SPI_SR_FRE, 8, 1);
KX_FIELD(SPI_SR_FRLVL, 9, 2);
KX_FIELD(SPI_SR_FTLVL, 11, 2);
inline constexpr uint32_t SPI_CR2_RESET = 0x0700u;
inline constexpr uint32_t SPI_SR_RESET = 0x0002u;
inline constexpr uint32_t SPI_CRCPR_RESET = 0x0007u;

// SysTick
KX_FIELD(SysTick_CTRL_ENABLE, 0, 1);
KX_FIELD(SysTick_CTRL_TICKINT, 1, 1);
KX_FIELD(SysTick_CTRL_CLKSOURCE, 2, 1);  // 1 core clock, 0 core clock / 8
KX_FIELD(SysTick_CTRL_COUNTFLAG, 16, 1);
KX_FIELD(SysTick_LOAD_RELOAD, 0, 24);
KX_FIELD(SysTick_VAL_CURRENT, 0, 24);
KX_FIELD(SysTick_CALIB_TENMS, 0, 24);
KX_FIELD(SysTick_CALIB_SKEW, 30, 1);
KX_FIELD(SysTick_CALIB_NOREF, 31, 1);
// Assumed, not confirmed for this device: TENMS = 9000, i.e. 1 ms of the
// 9 MHz reference (72 MHz / 8), with NOREF and SKEW clear.
inline constexpr uint32_t SysTick_CALIB_VALUE = 9000u;

// SCB
KX_FIELD(SCB_ICSR_VECTACTIVE, 0, 9);
KX_FIELD(SCB_ICSR_RETTOBASE, 11, 1);
KX_FIELD(SCB_ICSR_VECTPENDING, 12, 7);
KX_FIELD(SCB_ICSR_ISRPENDING, 22, 1);
KX_FIELD(SCB_ICSR_PENDSTCLR, 25, 1);
KX_FIELD(SCB_ICSR_PENDSTSET, 26, 1);
KX_FIELD(SCB_ICSR_PENDSVCLR, 27, 1);
KX_FIELD(SCB_ICSR_PENDSVSET, 28, 1);
KX_FIELD(SCB_ICSR_NMIPENDSET, 31, 1);
KX_FIELD(SCB_AIRCR_VECTRESET, 0, 1);
KX_FIELD(SCB_AIRCR_VECTCLRACTIVE, 1, 1);
KX_FIELD(SCB_AIRCR_SYSRESETREQ, 2, 1);
KX_FIELD(SCB_AIRCR_PRIGROUP, 8, 3);
KX_FIELD(SCB_AIRCR_ENDIANESS, 15, 1);
KX_FIELD(SCB_AIRCR_VECTKEY, 16, 16);
inline constexpr uint32_t SCB_AIRCR_VECTKEY_WRITE = 0x05FAu;
inline constexpr uint32_t SCB_AIRCR_VECTKEY_READ = 0xFA05u;
KX_FIELD(SCB_CPACR_CP10, 20, 2);
KX_FIELD(SCB_CPACR_CP11, 22, 2);
inline constexpr uint32_t SCB_CPUID_VALUE = 0x410FC241u;
KX_FIELD(SCB_VTOR_TBLOFF, 9, 21);  // 98 vectors: the table is 512-byte aligned
KX_FIELD(SCB_SCR_SLEEPONEXIT, 1, 1);
KX_FIELD(SCB_SCR_SLEEPDEEP, 2, 1);
KX_FIELD(SCB_SCR_SEVONPEND, 4, 1);
KX_FIELD(SCB_CCR_NONBASETHRDENA, 0, 1);
KX_FIELD(SCB_CCR_USERSETMPEND, 1, 1);
KX_FIELD(SCB_CCR_UNALIGN_TRP, 3, 1);
KX_FIELD(SCB_CCR_DIV_0_TRP, 4, 1);
KX_FIELD(SCB_CCR_BFHFNMIGN, 8, 1);
KX_FIELD(SCB_CCR_STKALIGN, 9, 1);
inline constexpr uint32_t SCB_CCR_RESET = 0x00000200u;  // 8-byte stack alignment on entry
KX_FIELD(SCB_SHCSR_MEMFAULTACT, 0, 1);
KX_FIELD(SCB_SHCSR_BUSFAULTACT, 1, 1);
KX_FIELD(SCB_SHCSR_USGFAULTACT, 3, 1);
KX_FIELD(SCB_SHCSR_SVCALLACT, 7, 1);
KX_FIELD(SCB_SHCSR_MONITORACT, 8, 1);
KX_FIELD(SCB_SHCSR_PENDSVACT, 10, 1);
KX_FIELD(SCB_SHCSR_SYSTICKACT, 11, 1);
KX_FIELD(SCB_SHCSR_USGFAULTPENDED, 12, 1);
KX_FIELD(SCB_SHCSR_MEMFAULTPENDED, 13, 1);
KX_FIELD(SCB_SHCSR_BUSFAULTPENDED, 14, 1);
KX_FIELD(SCB_SHCSR_SVCALLPENDED, 15, 1);
KX_FIELD(SCB_SHCSR_MEMFAULTENA, 16, 1);
KX_FIELD(SCB_SHCSR_BUSFAULTENA, 17, 1);
KX_FIELD(SCB_SHCSR_USGFAULTENA, 18, 1);
// CFSR = UFSR [31:16] | BFSR [15:8] | MMFSR [7:0]
KX_FIELD(SCB_CFSR_IBUSERR, 8, 1);
KX_FIELD(SCB_CFSR_PRECISERR, 9, 1);
KX_FIELD(SCB_CFSR_IMPRECISERR, 10, 1);
KX_FIELD(SCB_CFSR_STKERR, 12, 1);
KX_FIELD(SCB_CFSR_BFARVALID, 15, 1);
KX_FIELD(SCB_CFSR_UNDEFINSTR, 16, 1);
KX_FIELD(SCB_CFSR_INVSTATE, 17, 1);
KX_FIELD(SCB_CFSR_INVPC, 18, 1);
KX_FIELD(SCB_CFSR_NOCP, 19, 1);
KX_FIELD(SCB_CFSR_UNALIGNED, 24, 1);
KX_FIELD(SCB_CFSR_DIVBYZERO, 25, 1);
KX_FIELD(SCB_HFSR_VECTTBL, 1, 1);
KX_FIELD(SCB_HFSR_FORCED, 30, 1);
KX_FIELD(SCB_HFSR_DEBUGEVT, 31, 1);
KX_FIELD(SCB_DEMCR_MON_EN, 16, 1);
KX_FIELD(SCB_DEMCR_MON_PEND, 17, 1);
KX_FIELD(SCB_DEMCR_MON_STEP, 18, 1);
KX_FIELD(SCB_DEMCR_MON_REQ, 19, 1);
KX_FIELD(SCB_DEMCR_TRCENA, 24, 1);
// Debug control block (0xE000EDF0..0xE000EDFF) and debug fault status.
inline constexpr uint32_t DCB_BASE = SCS_BASE + 0x0DF0u;
inline constexpr uint32_t DCB_DHCSR_DBGKEY = 0xA05Fu;  // bits 31:16 of every write that takes effect
KX_FIELD(DCB_DHCSR_DBGKEY, 16, 16);
KX_FIELD(DCB_DHCSR_C_DEBUGEN, 0, 1);
KX_FIELD(DCB_DHCSR_C_HALT, 1, 1);
KX_FIELD(DCB_DHCSR_C_STEP, 2, 1);
KX_FIELD(DCB_DHCSR_C_MASKINTS, 3, 1);
KX_FIELD(DCB_DHCSR_C_SNAPSTALL, 5, 1);
KX_FIELD(DCB_DHCSR_S_REGRDY, 16, 1);
KX_FIELD(DCB_DHCSR_S_HALT, 17, 1);
KX_FIELD(DCB_DHCSR_S_SLEEP, 18, 1);
KX_FIELD(DCB_DHCSR_S_LOCKUP, 19, 1);
KX_FIELD(DCB_DHCSR_S_RETIRE_ST, 24, 1);
KX_FIELD(DCB_DHCSR_S_RESET_ST, 25, 1);
KX_FIELD(DCB_DCRSR_REGSEL, 0, 7);
KX_FIELD(DCB_DCRSR_REGWNR, 16, 1);
KX_FIELD(SCB_DEMCR_VC_CORERESET, 0, 1);
KX_FIELD(SCB_DEMCR_VC_MMERR, 4, 1);
KX_FIELD(SCB_DEMCR_VC_NOCPERR, 5, 1);
KX_FIELD(SCB_DEMCR_VC_CHKERR, 6, 1);
KX_FIELD(SCB_DEMCR_VC_STATERR, 7, 1);
KX_FIELD(SCB_DEMCR_VC_BUSERR, 8, 1);
KX_FIELD(SCB_DEMCR_VC_INTERR, 9, 1);
KX_FIELD(SCB_DEMCR_VC_HARDERR, 10, 1);
KX_FIELD(SCB_DFSR_HALTED, 0, 1);
KX_FIELD(SCB_DFSR_BKPT, 1, 1);
KX_FIELD(SCB_DFSR_DWTTRAP, 2, 1);
KX_FIELD(SCB_DFSR_VCATCH, 3, 1);
KX_FIELD(SCB_DFSR_EXTERNAL, 4, 1);
// Flash patch and breakpoint unit (FPBv1): 6 instruction comparators, 2 literal.
inline constexpr uint32_t FPB_BASE = 0xE0002000u;
inline constexpr uint32_t FPB_NUM_CODE = 6u, FPB_NUM_LIT = 2u;
KX_FIELD(FPB_CTRL_ENABLE, 0, 1);
KX_FIELD(FPB_CTRL_KEY, 1, 1);
KX_FIELD(FPB_CTRL_NUM_CODE1, 4, 4);
KX_FIELD(FPB_CTRL_NUM_LIT, 8, 4);
KX_FIELD(FPB_CTRL_NUM_CODE2, 12, 3);
KX_FIELD(FPB_REMAP_REMAP, 5, 24);
KX_FIELD(FPB_REMAP_RMPSPT, 29, 1);
KX_FIELD(FPB_COMP_ENABLE, 0, 1);
KX_FIELD(FPB_COMP_COMP, 2, 27);
KX_FIELD(FPB_COMP_REPLACE, 30, 2);
// Data watchpoint and trace unit: 4 comparators.
inline constexpr uint32_t DWT_BASE = 0xE0001000u;
inline constexpr uint32_t DWT_NUMCOMP = 4u;
KX_FIELD(DWT_CTRL_CYCCNTENA, 0, 1);
KX_FIELD(DWT_CTRL_NUMCOMP, 28, 4);
KX_FIELD(DWT_MASK_MASK, 0, 5);
KX_FIELD(DWT_FUNCTION_FUNCTION, 0, 4);
KX_FIELD(DWT_FUNCTION_EMITRANGE, 5, 1);
KX_FIELD(DWT_FUNCTION_CYCMATCH, 7, 1);
KX_FIELD(DWT_FUNCTION_DATAVMATCH, 8, 1);
KX_FIELD(DWT_FUNCTION_DATAVSIZE, 10, 2);
KX_FIELD(DWT_FUNCTION_MATCHED, 24, 1);
inline constexpr uint32_t SCB_CPACR_FULL = SCB_CPACR_CP10_Msk | SCB_CPACR_CP11_Msk;
// Floating-point context control (0xE000EF34): automatic and lazy state
// preservation are both on at reset.
inline constexpr uint32_t FPCCR_ADDR = 0xE000EF34u;
KX_FIELD(FPU_FPCCR_LSPACT, 0, 1);
KX_FIELD(FPU_FPCCR_USER, 1, 1);
KX_FIELD(FPU_FPCCR_THREAD, 3, 1);
KX_FIELD(FPU_FPCCR_HFRDY, 4, 1);
KX_FIELD(FPU_FPCCR_MMRDY, 5, 1);
KX_FIELD(FPU_FPCCR_BFRDY, 6, 1);
KX_FIELD(FPU_FPCCR_MONRDY, 8, 1);
KX_FIELD(FPU_FPCCR_LSPEN, 30, 1);
KX_FIELD(FPU_FPCCR_ASPEN, 31, 1);
inline constexpr uint32_t FPU_FPCCR_RESET = 0xC0000000u;
// Software trigger interrupt register (0xE000EF00): write an IRQ number.
inline constexpr uint32_t NVIC_STIR_ADDR = 0xE000EF00u;
KX_FIELD(NVIC_STIR_INTID, 0, 9);
// Interrupt controller type (0xE000E004): lines in groups of 32, minus one.
inline constexpr uint32_t SCnSCB_ICTR_ADDR = 0xE000E004u;
inline constexpr uint32_t SCnSCB_ACTLR_ADDR = 0xE000E008u;
// The device implements the top four bits of every priority byte.
inline constexpr uint32_t NVIC_PRIO_BITS = 4u;

// ---------------------------------------------------------------------------
// Exception and interrupt numbers (CMSIS numbering: negative for the core).
// ---------------------------------------------------------------------------
enum IRQn_Type : int8_t {
    NonMaskableInt_IRQn = -14,
    HardFault_IRQn = -13,
    MemoryManagement_IRQn = -12,
    BusFault_IRQn = -11,
    UsageFault_IRQn = -10,
    SVCall_IRQn = -5,
    DebugMonitor_IRQn = -4,
    PendSV_IRQn = -2,
    SysTick_IRQn = -1,
    WWDG_IRQn = 0,
    SPI1_IRQn = 35,
    FPU_IRQn = 81,
};
inline constexpr uint32_t KX_DEVICE_IRQ_COUNT = 82u;
