@ Identity words, then TIM3 (a block that is not modelled): a read and a write. The HardFault
@ handler records that it ran and spins, as under --strict.
  .syntax unified
  .cpu cortex-m0
  .thumb
  .section .vectors, "a"
  .word 0x20002000
  .word reset_handler
  .word hang
  .word hardfault_handler

  .bss
  .align 2
  .global flash_kib, uid, idcode, tim3_cnt, done, faulted
flash_kib: .space 4
uid: .space 12
idcode: .space 4
tim3_cnt: .space 4
done: .space 4
faulted: .space 4

  .text
  .thumb_func
  .global reset_handler
reset_handler:
  ldr r0, =0x1FFFF7CC       @ flash size, KiB (halfword)
  ldrh r1, [r0]
  ldr r2, =flash_kib
  str r1, [r2]
  ldr r0, =0x1FFFF7AC       @ unique ID
  ldr r2, =uid
  ldr r1, [r0]
  str r1, [r2]
  ldr r1, [r0, #4]
  str r1, [r2, #4]
  ldr r1, [r0, #8]
  str r1, [r2, #8]
  ldr r0, =0x40015800       @ DBGMCU IDCODE
  ldr r1, [r0]
  ldr r2, =idcode
  str r1, [r2]
  ldr r0, =0x40000400       @ TIM3
  ldr r1, [r0, #0x24]       @ CNT
  ldr r2, =tim3_cnt
  str r1, [r2]
  movs r1, #1
  str r1, [r0]              @ CR1 CEN
  ldr r2, =done
  str r1, [r2]
  .thumb_func
hang:
  b hang

  .thumb_func
hardfault_handler:
  ldr r2, =faulted
  movs r1, #1
  str r1, [r2]
  b .
