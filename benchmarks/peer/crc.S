/* Realistic loop, COUNT times: copy 4 KiB of words from flash to SRAM, then CRC-32 (reflected,
   polynomial 0xEDB88320, bit by bit) over the copy with one call per byte. r4 holds the CRC of
   the last pass at the stop. */
#include "target.inc"

#ifndef COUNT
#error "COUNT (the loop's repeat count) must be defined"
#endif

  .equ kSize, 4096
  .equ kBuffer, 0x20000000

  vectors
  .text
  .thumb_func
  .global reset
reset:
  ldr r7, =COUNT
pass:
  ldr r4, =source
  ldr r5, =kBuffer
  movs r6, #1
  lsls r6, r6, #12           /* kSize */
copy:                        /* last word first; flags from the subs reach the bne */
  subs r6, #4
  ldr r0, [r4, r6]
  str r0, [r5, r6]
  bne copy

  movs r0, #0
  mvns r0, r0                /* crc = 0xFFFFFFFF */
  movs r6, r5                /* byte pointer */
  movs r4, #1
  lsls r4, r4, #12
  adds r4, r5                /* end of the copy */
crc:
  ldrb r1, [r6]
  adds r6, #1
  bl crc_byte
  cmp r6, r4
  bne crc
  mvns r4, r0

  subs r7, #1
  bne pass
  stop
  .ltorg

/* r0 = CRC-32 of byte r1 folded into r0 (uninverted). Clobbers r1..r3. */
  .thumb_func
crc_byte:
  eors r0, r1
  ldr r3, =0xEDB88320
  movs r2, #8
1:
  lsrs r0, r0, #1            /* bit 0 out into C */
  bcc 2f
  eors r0, r3
2:
  subs r2, #1
  bne 1b
  bx lr
  .ltorg

/* The source: 4 KiB of pseudo-random words (a 32-bit LCG). */
  .balign 4
source:
  .set x, 0x12345678
  .rept kSize / 4
  .set x, (x * 1664525 + 1013904223) & 0xFFFFFFFF
  .word x
  .endr
