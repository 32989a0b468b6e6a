@ Thread mode on the process stack: an SVC from PSP and back, then a PendSV that switches PSP
@ to a second task's stack. What each side saw lands in SRAM words the test reads by symbol.
  .syntax unified
  .cpu cortex-m0
  .thumb
  .section .vectors, "a"
  .word 0x20002000          @ MSP
  .word reset_handler
  .word 0
  .word hardfault
  .word 0, 0, 0, 0, 0, 0, 0
  .word svc_handler
  .word 0, 0
  .word pendsv_handler

  .bss
  .align 3
  .global t_sp, t_msp, t_control, h_sp, h_psp, h_lr, h_control, h_r0, h_pc, a_sp, a_control
  .global old_psp, next_psp, psp_top, task_b_top
t_sp: .space 4              @ thread, before the SVC: SP, MSP, CONTROL
t_msp: .space 4
t_control: .space 4
h_sp: .space 4              @ SVC handler: SP, PSP, LR, CONTROL, stacked r0 and return address
h_psp: .space 4
h_lr: .space 4
h_control: .space 4
h_r0: .space 4
h_pc: .space 4
a_sp: .space 4              @ thread, after the SVC: SP, CONTROL
a_control: .space 4
old_psp: .space 4           @ PendSV: the PSP it switched away from, and the one it loads
next_psp: .space 4
  .align 3
  .space 256
psp_top:
  .space 128
task_b_top:

  .text
  .thumb_func
hardfault:
  bkpt #3

  .thumb_func
  .global reset_handler
reset_handler:
  ldr r0, =psp_top
  msr psp, r0
  movs r0, #2
  msr control, r0           @ SPSEL: thread mode now runs on PSP
  isb
  ldr r4, =t_sp
  mov r1, sp
  mrs r2, msp
  mrs r3, control
  stm r4!, {r1, r2, r3}
  movs r0, #0x42            @ stacked as r0
  .global at_svc
at_svc:
  svc #1
  ldr r4, =a_sp
  mov r1, sp
  mrs r3, control
  str r1, [r4]
  str r3, [r4, #4]

  @ Task B's initial frame on its own stack: r0 = 0xB0, PC = task_b, xPSR with only T set.
  ldr r4, =task_b_top
  subs r4, #32
  movs r0, #0
  movs r1, #0xB0
  str r1, [r4]
  str r0, [r4, #4]
  str r0, [r4, #8]
  str r0, [r4, #12]
  str r0, [r4, #16]
  str r0, [r4, #20]
  ldr r1, =task_b
  str r1, [r4, #24]
  ldr r1, =0x01000000
  str r1, [r4, #28]
  ldr r1, =next_psp
  str r4, [r1]
  ldr r0, =0xE000ED04
  ldr r1, =0x10000000       @ PENDSVSET: switches to task B
  str r1, [r0]
  bkpt #1                   @ not reached

  .thumb_func
svc_handler:
  ldr r0, =h_sp
  mov r1, sp
  str r1, [r0]
  mrs r2, psp
  str r2, [r0, #4]
  mov r1, lr
  str r1, [r0, #8]
  mrs r1, control
  str r1, [r0, #12]
  ldr r1, [r2]              @ the frame on PSP: r0 and the return address
  str r1, [r0, #16]
  ldr r1, [r2, #24]
  str r1, [r0, #20]
  bx lr

  .thumb_func
pendsv_handler:
  mrs r0, psp
  ldr r1, =old_psp
  str r0, [r1]
  ldr r1, =next_psp
  ldr r0, [r1]
  msr psp, r0
  bx lr                     @ 0xFFFFFFFD: unstacks task B's frame from the new PSP

  .thumb_func
  .global task_b
task_b:
  bkpt #2
