@ Back-to-back exceptions with exact cycle counts: tail-chaining and late arrival. The test
@ starts one sc_* entry and runs to a BKPT; each instruction's cycles are noted for the test to
@ add up with the exception costs.
  .syntax unified
  .cpu cortex-m0
  .thumb
  .section .vectors, "a"
  .word 0x20002000
  .word reset_handler
  .word 0
  .word hardfault
  .word 0, 0, 0, 0, 0, 0, 0
  .word 0
  .word 0, 0
  .word pendsv_handler
  .word systick_handler
  .word irq0_handler
  .word bx_lr               @ IRQ1
  .word bx_lr               @ IRQ2

  .bss
  .align 2
  .global seen_r0, seen_lr
seen_r0: .space 4           @ SysTick handler: r0 and LR as it found them
seen_lr: .space 4

  .text
  .thumb_func
  .global reset_handler
reset_handler:
  bkpt #9

  .thumb_func
hardfault:
  bkpt #3

  .thumb_func
bx_lr:
  bx lr                     @ 3

@ PendSV: push 2, movs 1, pop {pc} 4 = 7, a return through POP.
  .thumb_func
pendsv_handler:
  push {lr}
  movs r0, #5               @ left in r0 for a chained handler: a tail-chain does not unstack
  pop {pc}

@ SysTick: ldr 2, str 2, mov 1, str 2, bx 3 = 10.
  .thumb_func
systick_handler:
  ldr r1, =seen_r0
  str r0, [r1]
  mov r2, lr
  str r2, [r1, #4]
  bx lr

@ IRQ0 (0x80): pends IRQ1 (0x00, preempts at once) and IRQ2 (0xC0, waits): ldr 2, movs 1,
@ str 2, bx 3. IRQ1 returns to IRQ0 plainly (IRQ2 cannot preempt IRQ0); IRQ0's return
@ tail-chains into IRQ2.
  .thumb_func
irq0_handler:
  ldr r0, =0xE000E200
  movs r1, #6
  str r1, [r0]
  bx lr

@ ---- scenarios ----
@ PendSV and SysTick pended together with PRIMASK set: 9 cycles, then PendSV (the lower
@ number at equal priority) and SysTick back to back.
  .thumb_func
  .global sc_chain
sc_chain:
  cpsid i                   @ 1
  ldr r0, =0xE000ED04       @ 2
  ldr r1, =0x14000000       @ 2: PENDSVSET | PENDSTSET
  str r1, [r0]              @ 2
  movs r0, #7               @ 1
  cpsie i                   @ 1
  bkpt #0

@ Nesting, then a chain: 16 cycles of set-up in thread mode.
  .thumb_func
  .global sc_nested
sc_nested:
  ldr r0, =0xE000E400       @ 2
  ldr r1, =0x00C00080       @ 2: IRQ0 0x80, IRQ1 0x00, IRQ2 0xC0
  str r1, [r0]              @ 2
  ldr r0, =0xE000E100       @ 2
  movs r1, #7               @ 1
  str r1, [r0]              @ 2: enable IRQ0-2
  ldr r0, =0xE000E200       @ 2
  movs r1, #1               @ 1
  str r1, [r0]              @ 2: pend IRQ0
  bkpt #0

@ Late arrival: the test pends PendSV and starts SysTick from outside at the first boundary.
  .thumb_func
  .global sc_late
sc_late:
  bkpt #0
