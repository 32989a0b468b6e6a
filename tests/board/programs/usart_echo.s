@ USART1 on PB6 (TX) / PB7 (RX) with AF0, 9600 Bd from the 8 MHz HSI, TX inverted as the board
@ wants it: every byte received goes back out plus one. Counts the bytes in `echoed`.
  .syntax unified
  .cpu cortex-m0
  .thumb
  .section .vectors, "a"
  .word 0x20002000
  .word reset_handler
  .rept 46
  .word hang
  .endr

  .bss
  .align 2
  .global echoed
echoed: .space 4

  .text
  .thumb_func
  .global reset_handler
reset_handler:
  ldr r0, =0x40021014       @ RCC AHBENR: GPIOB (bit 18)
  ldr r1, [r0]
  ldr r2, =(1 << 18)
  orrs r1, r2
  str r1, [r0]
  ldr r0, =0x40021018       @ RCC APB2ENR: USART1 (bit 14)
  ldr r1, [r0]
  ldr r2, =(1 << 14)
  orrs r1, r2
  str r1, [r0]
  ldr r0, =0x48000400       @ GPIOB
  movs r1, #0
  str r1, [r0, #0x20]       @ AFRL: PB6, PB7 on AF0 (USART1)
  ldr r1, [r0]
  ldr r2, =(0xA << 12)      @ MODER: PB6, PB7 alternate function
  orrs r1, r2
  str r1, [r0]
  ldr r0, =0x40013800       @ USART1
  ldr r1, =(1 << 17)        @ CR2: TXINV
  str r1, [r0, #0x04]
  ldr r1, =833              @ BRR: 8 MHz / 833 = 9604 Bd
  str r1, [r0, #0x0C]
  movs r1, #0x0D            @ CR1: UE, RE, TE
  str r1, [r0]
  ldr r3, =echoed
  movs r4, #(1 << 5)        @ RXNE
  movs r5, #(1 << 7)        @ TXE
wait_rx:
  ldr r1, [r0, #0x1C]       @ ISR
  tst r1, r4
  beq wait_rx
  ldr r2, [r0, #0x24]       @ RDR
  adds r2, #1
  uxtb r2, r2
wait_tx:
  ldr r1, [r0, #0x1C]
  tst r1, r5
  beq wait_tx
  str r2, [r0, #0x28]       @ TDR
  ldr r1, [r3]
  adds r1, #1
  str r1, [r3]
  b wait_rx

  .thumb_func
hang:
  b hang
  .pool
