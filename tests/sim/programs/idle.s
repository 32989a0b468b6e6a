@ Never stops: waits in an idle loop that only reads SRAM, until the cycle limit.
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
  ldr r1, =0x20000100
  movs r0, #0
1: ldr r2, [r1]
  cmp r2, #1
  bne 1b
  bkpt #0
