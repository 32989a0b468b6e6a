@ Short instruction sequences, each from an sn_* label to a BKPT; the test runs one at a time
@ and checks its cycle and instruction counts (BKPT itself halts before executing: 0 cycles).
  .syntax unified
  .cpu cortex-m0
  .thumb
  .section .vectors, "a"
  .word 0x20002000
  .word reset_handler
  .word 0
  .word hardfault
  .text
  .thumb_func
  .global reset_handler
reset_handler:
  bkpt #9
  .thumb_func
hardfault:
  bkpt #3

  .global sn_dp, sn_ldst, sn_multi, sn_pop_pc, sn_branches, sn_bcond, sn_system, sn_bl, sn_hi_pc
  .thumb_func
sn_dp:                      @ 12 x 1 cycle
  movs r0, #3
  adds r1, r0, #2
  lsls r2, r1, #4
  muls r2, r1, r2
  cmp r2, r1
  rev r3, r2
  sxtb r4, r3
  uxth r5, r3
  cpsid i
  cpsie i
  nop
  mov r8, r2
  bkpt #0

  .thumb_func
sn_ldst:                    @ 2 + 1 + 5 x 2 = 13
  ldr r0, =0x20000100
  movs r1, #4
  str r1, [r0]
  ldrb r2, [r0]
  strh r1, [r0, #2]
  ldr r3, [r0, r1]
  ldrsh r4, [r0, r1]
  bkpt #0

  .thumb_func
sn_multi:                   @ ldr 2 + push 1+5 + pop 1+4 + stm 1+2 + subs 1 + ldm 1+2 + add 1 = 21
  ldr r0, =0x20000200       @ 2
  push {r0, r1, r2, r3, lr} @ 1 + 5
  pop {r0, r1, r2, r3}      @ 1 + 4
  stm r0!, {r1, r2}         @ 1 + 2
  subs r0, #8               @ 1
  ldm r0!, {r1, r2}         @ 1 + 2
  add sp, #4                @ 1
  bkpt #0

  .thumb_func
sn_pop_pc:                  @ bl 4 + push 1+2 + pop {r4, pc} 4+1 = 12
  bl 1f
  bkpt #0
1:
  push {r4, lr}
  pop {r4, pc}

  .thumb_func
sn_branches:                @ b 3 + ldr 2 + bx 3 + ldr 2 + blx 3 + mov 1 + adds 1 + mov pc 3 = 18
  b 1f
  nop
1:
  ldr r0, =2f + 1
  bx r0
  nop
2:
  ldr r1, =3f + 1
  blx r1
  nop
3:
  mov r2, pc                @ 1: r2 = address of this + 4
  adds r2, #4               @ 1: skip the nop (4f)
  mov pc, r2                @ 3
  nop
  bkpt #0                   @ lands here after mov pc (r2 + 0 = this bkpt)

  .thumb_func
sn_bcond:                   @ movs 1 + cmp 1 + bne (not taken) 1 + beq (taken) 3 = 6
  movs r0, #1
  cmp r0, #1
  bne 1f
  beq 1f
  nop
1:
  bkpt #0

  .thumb_func
sn_system:                  @ mrs 4 + msr 4 + dmb 4 + dsb 4 + isb 4 = 20
  mrs r0, primask
  msr primask, r0
  dmb
  dsb
  isb
  bkpt #0

  .thumb_func
sn_bl:                      @ bl 4 + bx lr 3 = 7
  bl 1f
  bkpt #0
1:
  bx lr

  .thumb_func
sn_hi_pc:                   @ movs 1 + add pc 3 = 4 (adding 2 to pc skips two nops)
  movs r0, #2               @ 1
  add pc, r0                @ 3: PC = here + 4 + 2
  nop
  nop
  bkpt #0
