@ CRC unit: "123456789" fed as two words and a byte, MSB first; the result is CRC-32/MPEG-2.
  .syntax unified
  .cpu cortex-m0
  .thumb
  .section .vectors, "a"
  .word 0x20002000
  .word reset_handler
  .word hang
  .word hang

  .bss
  .align 2
  .global crc_result
crc_result: .space 4

  .text
  .thumb_func
  .global reset_handler
reset_handler:
  ldr r0, =0x40021014       @ RCC AHBENR: CRC
  ldr r1, [r0]
  movs r2, #0x40
  orrs r1, r2
  str r1, [r0]
  ldr r0, =0x40023000       @ CRC
  movs r1, #1
  str r1, [r0, #8]          @ CR RESET: DR = INIT
  ldr r1, =0x31323334
  str r1, [r0]
  ldr r1, =0x35363738
  str r1, [r0]
  movs r1, #0x39
  strb r1, [r0]
  ldr r1, [r0]
  ldr r2, =crc_result
  str r1, [r2]
  .thumb_func
hang:
  b hang
