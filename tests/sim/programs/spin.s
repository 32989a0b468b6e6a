@ Never stops: runs into the cycle limit.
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
  movs r0, #0
1: adds r0, #1
  b 1b
