/* Comparison programs: vectors, code and read-only data at flash_base (set with --defsym); the
   C benchmark's .data (loaded from flash after the code) and .bss at the start of SRAM. The
   hand-written loops have neither. */
ENTRY(reset)
SECTIONS
{
  .text flash_base : { KEEP(*(.vectors)) *(.text*) *(.rodata*) . = ALIGN(4); }
  .data 0x20000000 : AT(LOADADDR(.text) + SIZEOF(.text))
  {
    __data_start = .;
    *(.data*)
    . = ALIGN(4);
    __data_end = .;
  }
  __data_load = LOADADDR(.data);
  .bss (NOLOAD) : { __bss_start = .; *(.bss*) *(COMMON) . = ALIGN(4); __bss_end = .; }
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.attributes) *(.comment) }
}
