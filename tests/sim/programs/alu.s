@ Straight-line data processing with known results; ends in BKPT with the checks in registers.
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
  movs r0, #200          @ r0 = 200
  movs r1, #55
  adds r0, r0, r1        @ 255
  lsls r0, r0, #8        @ 0xFF00
  adds r0, #0x12         @ 0xFF12
  ldr r2, =0x12345678
  rev r3, r2             @ 0x78563412
  rev16 r4, r2           @ 0x34127856
  movs r5, #0x80
  sxtb r5, r5            @ 0xFFFFFF80
  mvns r6, r5            @ 0x7F
  muls r6, r5, r6        @ 0x7F * -128 = 0xFFFFC080
  movs r7, #1
  negs r7, r7            @ 0xFFFFFFFF
  asrs r7, r7, #4        @ still 0xFFFFFFFF, C = 1
  movs r1, #0
  adcs r1, r1            @ 1 (carry in)
  bkpt #0x42
