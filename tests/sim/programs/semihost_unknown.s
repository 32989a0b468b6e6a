@ A semihosting call this host does not serve (0x99), then SYS_EXIT with a normal end.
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
  movs r0, #0x99
  movs r1, #0
  .global unknown_call
unknown_call:
  bkpt #0xab
  ldr r2, =result
  str r0, [r2]          @ the answer: -1
  movs r0, #0x18        @ SYS_EXIT
  ldr r1, =0x20026
  bkpt #0xab
  b .
  .bss
  .global result
result: .space 4
