@ A load from unmapped memory; the HardFault handler spins on itself.
  .syntax unified
  .cpu cortex-m0
  .thumb
  .section .vectors, "a"
  .word 0x20002000
  .word reset_handler
  .word hardfault
  .word hardfault
  .text
  .thumb_func
  .global reset_handler
reset_handler:
  ldr r0, =0x60000000
  nop
  ldr r1, [r0, #0]
  b .
  .thumb_func
hardfault:
  b hardfault
