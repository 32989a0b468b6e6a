@ A task on the process stack loads from an unmapped address; the HardFault handler spins.
  .syntax unified
  .cpu cortex-m0
  .thumb
  .section .vectors, "a"
  .word 0x20002000          @ MSP
  .word reset_handler
  .word hardfault
  .word hardfault

  .text
  .thumb_func
  .global reset_handler
reset_handler:
  ldr r0, =0x20001000
  msr psp, r0
  movs r0, #2
  msr control, r0           @ SPSEL: thread mode now runs on PSP
  isb
  movs r0, #0x11
  movs r1, #0x22
  movs r2, #0x33
  movs r3, #0x44
  ldr r4, =0x60000000
  .global task_load
task_load:
  ldr r5, [r4]
  b .

  .thumb_func
hardfault:
  b hardfault
