/* Boot stage in the first 16 KiB of flash: makes the image's vector table at 0x08004000
   effective and enters the image. The Cortex-M0 has no vector table offset register, so
   the table is copied into the bottom of SRAM and SRAM is mapped at address 0. */

  .syntax unified
  .cpu cortex-m0
  .thumb

  .equ RCC_APB2ENR,      0x40021018
  .equ RCC_APB2ENR_SYSCFGEN, 0x1
  .equ SYSCFG_CFGR1,     0x40010000
  .equ SYSCFG_MEM_MODE_SRAM, 0x3
  .equ IMAGE_BASE,       0x08004000
  .equ SRAM_BASE,        0x20000000
  .equ VECTOR_WORDS,     48

  .section .text.Starter_Reset,"ax",%progbits
  .global Starter_Reset
  .type Starter_Reset, %function
Starter_Reset:
  /* SYSCFG clock on, read back so the enable has taken effect. */
  ldr   r0, =RCC_APB2ENR
  ldr   r1, [r0]
  movs  r2, #RCC_APB2ENR_SYSCFGEN
  orrs  r1, r2
  str   r1, [r0]
  ldr   r1, [r0]

  /* The image's 48 vector words into SRAM 0x20000000..0x200000BF. */
  ldr   r0, =IMAGE_BASE
  ldr   r1, =SRAM_BASE
  movs  r2, #VECTOR_WORDS
1:
  ldr   r3, [r0]
  str   r3, [r1]
  adds  r0, r0, #4
  adds  r1, r1, #4
  subs  r2, r2, #1
  bne   1b

  /* MEM_MODE = 0b11: SRAM at address 0, so exceptions go through the copy. */
  ldr   r0, =SYSCFG_CFGR1
  ldr   r1, [r0]
  movs  r2, #SYSCFG_MEM_MODE_SRAM
  orrs  r1, r2
  str   r1, [r0]
  dsb
  isb

  /* Enter the image as a reset would: stack pointer from word 0, then word 1. */
  ldr   r0, =IMAGE_BASE
  ldr   r1, [r0]
  msr   msp, r1
  ldr   r1, [r0, #4]
  bx    r1
  .size Starter_Reset, .-Starter_Reset

/* A fault before the image runs stops here. */
  .section .text.Starter_Halt,"ax",%progbits
  .type Starter_Halt, %function
Starter_Halt:
  b     Starter_Halt
  .size Starter_Halt, .-Starter_Halt

/* Just enough of a vector table for the starter itself. */
  .section .starter_vectors,"a",%progbits
  .global starter_vectors
  .type starter_vectors, %object
starter_vectors:
  .word 0x20002000      /* 0: initial stack pointer, top of SRAM */
  .word Starter_Reset   /* 1: reset */
  .word Starter_Halt    /* 2: NMI */
  .word Starter_Halt    /* 3: hard fault */
  .size starter_vectors, .-starter_vectors
