@ Handlers that never return, one shape per image (assembled with --defsym SHAPE=n):
@   1 HardFault: nop; b .-2           2 HardFault: wfi; b .-2
@   3 HardFault: counts into SRAM     4 SVCall: counts in r0 only
@   5 SVCall: counts into SRAM        6 SVCall: polls a device register
@   7 HardFault: bx lr, back into the UDF (a fault storm: it returns every time)
@   8 HardFault: nop; b .-2, with the watchdog started first (0.41 s: /4, reload 0xFFF)
@ Reset enters the handler with UDF (shapes 1-3, 7, 8) or SVC (4-6).
  .syntax unified
  .cpu cortex-m0
  .thumb
  .section .vectors, "a"
  .word 0x20002000
  .word reset_handler
  .word 0
  .word handler     @ HardFault
  .rept 7
  .word 0
  .endr
  .word handler     @ SVCall
  .rept 4
  .word 0
  .endr
  .text
  .thumb_func
  .global reset_handler
reset_handler:
.if SHAPE == 8
  ldr r0, =0x40003000   @ IWDG KR: start
  ldr r1, =0xCCCC
  str r1, [r0]
.endif
  ldr r1, =counter
  movs r0, #0
.if SHAPE <= 3 || SHAPE >= 7
  udf #0
.else
  svc #0
.endif
  b reset_handler

  .thumb_func
handler:
.if SHAPE == 1 || SHAPE == 8
1: nop
  b 1b
.elseif SHAPE == 2
1: wfi
  b 1b
.elseif SHAPE == 3 || SHAPE == 5
1: adds r0, #1
  str r0, [r1]
  b 1b
.elseif SHAPE == 4
1: adds r0, #1
  b 1b
.elseif SHAPE == 7
  bx lr
.else
  ldr r2, =0xE000E018   @ SysTick current value
1: ldr r0, [r2]
  b 1b
.endif
  .ltorg

  .bss
counter:
  .word 0
