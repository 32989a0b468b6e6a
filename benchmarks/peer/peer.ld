/* Comparison loops: vectors, code and data at flash_base (set with --defsym), no RAM sections. */
ENTRY(reset)
SECTIONS
{
  .text flash_base : { KEEP(*(.vectors)) *(.text*) }
  /DISCARD/ : { *(.ARM.attributes) *(.comment) }
}
