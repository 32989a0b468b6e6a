/* Busy loop: subs/bne COUNT times, 2 * COUNT instructions. */
#include "target.inc"

  vectors
  .text
  .thumb_func
  .global reset
reset:
  ldr r0, =COUNT
1:
  subs r0, #1
  bne 1b
  stop
  .ltorg
