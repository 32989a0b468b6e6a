/* Busy loop: subs/bne COUNT times, 2 * COUNT instructions. */
#include "target.inc"

#ifndef COUNT
#error "COUNT (the loop's repeat count) must be defined"
#endif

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
