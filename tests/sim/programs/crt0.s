@ Start-up for the C test program: vectors, .data copy, .bss clear, main.
  .syntax unified
  .cpu cortex-m0
  .thumb
  .section .vectors, "a"
  .word 0x20002000
  .word reset_handler
  .text
  .thumb_func
  .global reset_handler
reset_handler:
  ldr r0, =__data_load
  ldr r1, =__data_start
  ldr r2, =__data_end
1: cmp r1, r2
  bhs 2f
  ldm r0!, {r3}
  stm r1!, {r3}
  b 1b
2: ldr r1, =__bss_start
  ldr r2, =__bss_end
  movs r3, #0
3: cmp r1, r2
  bhs 4f
  stm r1!, {r3}
  b 3b
4: bl main
  bkpt #2
