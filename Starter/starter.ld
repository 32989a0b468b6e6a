/* Layout of the starter: the first 16 KiB of flash; it uses no SRAM of its own. */

ENTRY(Starter_Reset)

MEMORY
{
  FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 16K
}

SECTIONS
{
  .starter_vectors : { KEEP(*(.starter_vectors)) } >FLASH
  .text : { . = ALIGN(4); *(.text*) . = ALIGN(4); } >FLASH
  .ARM.attributes 0 : { *(.ARM.attributes) }
}
