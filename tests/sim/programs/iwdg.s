@ Watchdog: the first boot starts the IWDG (/4, reload 100: 10 ms) and stops refreshing; the
@ boot after its reset reads the reset flags, clears them with RMVF and reads them again.
@ SRAM keeps its contents across the reset, so the boots are counted there.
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
  .global boots, csr_seen, csr_cleared
boots: .space 4
csr_seen: .space 16         @ RCC CSR as each boot found it
csr_cleared: .space 4

  .text
  .thumb_func
  .global reset_handler
reset_handler:
  ldr r0, =boots
  ldr r1, [r0]
  adds r2, r1, #1
  str r2, [r0]
  ldr r3, =0x40021024       @ RCC CSR
  ldr r4, [r3]
  ldr r5, =csr_seen
  lsls r6, r1, #2
  str r4, [r5, r6]
  cmp r1, #0
  bne again
  ldr r0, =0x40003000       @ IWDG
  ldr r1, =0xCCCC           @ start
  str r1, [r0]
  ldr r1, =0x5555           @ unlock PR and RLR
  str r1, [r0]
  movs r1, #0
  str r1, [r0, #4]          @ PR: /4
  movs r1, #100
  str r1, [r0, #8]          @ RLR
  ldr r1, =0xAAAA           @ reload with the new values
  str r1, [r0]
  b hang
again:
  ldr r1, =0x01000000       @ RMVF
  orrs r4, r1
  str r4, [r3]
  ldr r4, [r3]
  ldr r5, =csr_cleared
  str r4, [r5]
  .thumb_func
hang:
  b hang
