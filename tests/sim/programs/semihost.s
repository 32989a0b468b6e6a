@ Semihosting calls: console output, the clocks after 100 ms of work, then SYS_EXIT_EXTENDED 7.
  .syntax unified
  .cpu cortex-m0
  .thumb
  .section .vectors, "a"
  .word 0x20002000
  .word reset_handler
  .word hardfault
  .word hardfault
  .text
  .thumb_func
  .global reset_handler
reset_handler:
  movs r0, #0x04        @ SYS_WRITE0
  ldr r1, =hello
  bkpt #0xab
  movs r0, #0x03        @ SYS_WRITEC
  ldr r1, =bang
  bkpt #0xab
  movs r0, #0x05        @ SYS_WRITE: 4 of the 6 bytes
  ldr r1, =block
  bkpt #0xab
  ldr r2, =results
  str r0, [r2, #0]      @ bytes not written
  ldr r3, =200000       @ 4 cycles a turn at 8 MHz: 100 ms
1:
  subs r3, #1
  bne 1b
  movs r0, #0x10        @ SYS_CLOCK
  bkpt #0xab
  str r0, [r2, #4]
  movs r0, #0x31        @ SYS_TICKFREQ
  bkpt #0xab
  str r0, [r2, #8]
  movs r0, #0x30        @ SYS_ELAPSED into results[3..4]
  mov r1, r2
  adds r1, #12
  bkpt #0xab
  movs r0, #0x20        @ SYS_EXIT_EXTENDED
  ldr r1, =exit_block
  bkpt #0xab
  b .
  .thumb_func
hardfault:
  b hardfault
  .align 2
hello: .asciz "hello from the core\n"
bang: .byte '!'
  .align 2
block: .word 1, text, 4
text: .ascii "abcdXX"
  .align 2
exit_block: .word 0x20026, 7
  .bss
  .global results
results: .space 20
