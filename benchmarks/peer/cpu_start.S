/* Start-up of the CPU benchmark: vector table, .data copied from flash, .bss cleared, main, then
   the target's stop with main's result (the checksum) in r0 on our core and on Unicorn. */
#include "target.inc"

  vectors
  .text
  .thumb_func
  .global reset
reset:
  ldr r0, =__data_load
  ldr r1, =__data_start
  ldr r2, =__data_end
1:
  cmp r1, r2
  bhs 2f
  ldm r0!, {r3}
  stm r1!, {r3}
  b 1b
2:
  ldr r1, =__bss_start
  ldr r2, =__bss_end
  movs r3, #0
3:
  cmp r1, r2
  bhs 4f
  stm r1!, {r3}
  b 3b
4:
  bl main
  stop
  .ltorg
