@ Faults once; the HardFault handler branches to itself, as the firmware's does.
  .syntax unified
  .cpu cortex-m0
  .thumb
  .section .vectors, "a"
  .word 0x20002000
  .word reset_handler
  .word 0
  .word hardfault
  .text
  .thumb_func
  .global reset_handler
reset_handler:
  udf #1
  .thumb_func
hardfault:
  b .
