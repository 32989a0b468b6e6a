@ The GDB end-to-end test's program, in the fake machine's instruction subset: counts in SRAM.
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
  movs r1, #0x20
  lsls r1, r1, #24       @ r1 = 0x20000000
  .global loop
loop:
  adds r0, #1
  str r0, [r1, #16]      @ counter at 0x20000010
  ldr r2, [r1, #20]
  b loop
