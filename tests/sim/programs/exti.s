@ EXTI: PC13 as input with pull-up, routed to line 13 through SYSCFG EXTICR4, falling edge,
@ unmasked, EXTI4_15 (IRQ 7) enabled. The handler counts, records PR and IDR, clears PR.
  .syntax unified
  .cpu cortex-m0
  .thumb
  .section .vectors, "a"
  .word 0x20002000
  .word reset_handler
  .word hang
  .word hang
  .rept 19
  .word hang
  .endr
  .word exti4_15_handler    @ 16 + 7

  .bss
  .align 2
  .global hits, pr_seen, idr_seen
hits: .space 4
pr_seen: .space 4
idr_seen: .space 4

  .text
  .thumb_func
  .global reset_handler
reset_handler:
  ldr r0, =0x40021014       @ RCC AHBENR: GPIOC
  ldr r1, [r0]
  ldr r2, =(1 << 19)
  orrs r1, r2
  str r1, [r0]
  ldr r0, =0x40021018       @ RCC APB2ENR: SYSCFG
  ldr r1, [r0]
  movs r2, #1
  orrs r1, r2
  str r1, [r0]
  ldr r0, =0x48000800       @ GPIOC PUPDR: PC13 pull-up
  ldr r1, =(1 << 26)
  str r1, [r0, #0x0C]
  ldr r0, =0x40010014       @ SYSCFG EXTICR4: line 13 from port C
  movs r1, #0x20
  str r1, [r0]
  ldr r0, =0x40010400       @ EXTI
  ldr r1, =(1 << 13)
  str r1, [r0, #0x0C]       @ FTSR
  ldr r2, [r0]
  orrs r2, r1
  str r2, [r0]              @ IMR
  ldr r0, =0xE000E100       @ NVIC ISER: EXTI4_15
  movs r1, #0x80
  str r1, [r0]
  .thumb_func
hang:
  b hang

  .thumb_func
exti4_15_handler:
  ldr r0, =0x40010414       @ EXTI PR
  ldr r1, [r0]
  ldr r2, =pr_seen
  str r1, [r2]
  ldr r3, =(1 << 13)
  str r3, [r0]              @ rc_w1
  ldr r0, =0x48000810       @ GPIOC IDR
  ldr r1, [r0]
  ldr r2, =idr_seen
  str r1, [r2]
  ldr r2, =hits
  ldr r1, [r2]
  adds r1, #1
  str r1, [r2]
  bx lr
