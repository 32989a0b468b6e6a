/* Start and stop of the comparison loops, per target: BKPT 0 on our core, semihosting SYS_EXIT
   (BKPT 0xAB, r0 = 0x18, r1 = ADP_Stopped_ApplicationExit) under QEMU. Assembler, not C:
   clang-format keeps out. */
/* clang-format off */
#ifndef COUNT
#error "COUNT (the loop's repeat count) must be defined"
#endif

  .syntax unified
  .cpu cortex-m0
  .thumb

/* Vector table at the image's first word: initial SP (top of the 8 KiB SRAM both targets have)
   and the reset handler. */
  .macro vectors
  .section .vectors, "ax"
  .word 0x20002000
  .word reset + 1
  .endm

  .macro stop
#ifdef SEMIHOSTING
  movs r0, #0x18
  ldr r1, =0x20026
  bkpt 0xab
#else
  bkpt 0
#endif
  .endm
