/* Memory layout of the sensor board's STM32F303xC image.
 *
 * Flash: the vector table first (the device boots from it), then code,
 * read-only data, the static-constructor list, and the load image of .data.
 * RAM, from its start: .data, .bss, the heap block (Heap_Mem), and the stack
 * block (Stack_Mem) at the top of the used RAM, growing down towards the
 * heap's end. Heap and stack are NOLOAD: the C-runtime start leaves them as
 * they are. The CCM RAM is not used.
 */
ENTRY(Reset_Handler)

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 256K
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 40K
}

SECTIONS
{
  .isr_vector :
  {
    KEEP(*(.isr_vector))
  } > FLASH

  .text :
  {
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > FLASH

  /* Unwind tables that some C-library pieces carry; the firmware itself is
   * built without them. */
  .ARM.extab :
  {
    *(.ARM.extab* .gnu.linkonce.armextab.*)
  } > FLASH

  .ARM.exidx :
  {
    *(.ARM.exidx .ARM.exidx.* .gnu.linkonce.armexidx.*)
  } > FLASH

  .init_array :
  {
    . = ALIGN(4);
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
  } > FLASH

  .data :
  {
    . = ALIGN(4);
    _sdata = .;
    *(.data .data.*)
    . = ALIGN(4);
    _edata = .;
  } > RAM AT > FLASH
  _sidata = LOADADDR(.data);

  .bss (NOLOAD) :
  {
    . = ALIGN(4);
    _sbss = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    _ebss = .;
  } > RAM

  .heap (NOLOAD) :
  {
    . = ALIGN(8);
    KEEP(*(.noinit.Heap_Mem))
  } > RAM

  .stack (NOLOAD) :
  {
    . = ALIGN(8);
    KEEP(*(.noinit.Stack_Mem))
  } > RAM

  /* Anything else that asks not to be initialised would land above the
   * stack, outside the layout above: refuse it. */
  .noinit (NOLOAD) :
  {
    *(.noinit .noinit.*)
  } > RAM
  ASSERT(SIZEOF(.noinit) == 0, "unexpected .noinit data")

  ASSERT(ADDR(.isr_vector) == ORIGIN(FLASH), "vector table must start the flash")
  ASSERT(SIZEOF(.heap) >= 0x2500, "heap reservation missing")
  ASSERT(SIZEOF(.stack) >= 0x1130, "stack reservation missing")

  .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
}
