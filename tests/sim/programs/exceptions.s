@ Exception scenarios: the test resets the core, sets PC to one sc_* entry and runs to BKPT.
@ Handlers record what they saw in SRAM (log, ticks, fault_*), which the test reads by symbol.
  .syntax unified
  .cpu cortex-m0
  .thumb
  .section .vectors, "a"
  .word 0x20002000
  .word reset_handler
  .word nmi_handler
  .word hardfault_handler
  .word 0, 0, 0, 0, 0, 0, 0
  .word svc_handler
  .word 0, 0
  .word pendsv_handler
  .word systick_handler
  .rept 8
  .word irq_common
  .endr

  .bss
  .align 2
  .global log, log_n, actions, ticks, st_cvr_seen, fault_pc, fault_ipsr, fault_xpsr, handler_sp
log: .space 64
log_n: .space 4
actions: .space 32          @ per IRQ: ISPR mask its handler pends once
ticks: .space 4
st_cvr_seen: .space 4
fault_pc: .space 4
fault_ipsr: .space 4
fault_xpsr: .space 4
handler_sp: .space 4

  .text
  .thumb_func
  .global reset_handler
reset_handler:
  bkpt #9

@ log[log_n++] = r0 (uses r1, r2)
  .thumb_func
log_put:
  ldr r1, =log_n
  ldr r2, [r1]
  adds r2, #1
  str r2, [r1]
  subs r2, #1
  lsls r2, r2, #2
  ldr r1, =log
  str r0, [r1, r2]
  bx lr

@ Logs 0x100 | exception number on entry and 0x200 | number on exit; pends actions[irq] once.
  .thumb_func
irq_common:
  push {r4, lr}
  mrs r4, ipsr
  movs r0, #1
  lsls r0, r0, #8
  orrs r0, r4
  bl log_put
  mov r0, r4
  subs r0, #16
  lsls r0, r0, #2
  ldr r1, =actions
  ldr r2, [r1, r0]
  cmp r2, #0
  beq 1f
  movs r3, #0
  str r3, [r1, r0]
  ldr r1, =0xE000E200
  str r2, [r1]
1:
  movs r0, #2
  lsls r0, r0, #8
  orrs r0, r4
  bl log_put
  pop {r4, pc}

  .thumb_func
systick_handler:
  ldr r0, =0xE000E018
  ldr r1, [r0]
  ldr r2, =st_cvr_seen
  str r1, [r2]
  ldr r0, =ticks
  ldr r1, [r0]
  adds r1, #1
  str r1, [r0]
  bx lr

  .thumb_func
svc_handler:
  mov r3, lr
  movs r0, #0x0B
  bl log_put
  bx r3

  .thumb_func
pendsv_handler:
  mov r0, sp
  ldr r1, =handler_sp
  str r0, [r1]
  ldr r1, [r0, #28]
  ldr r2, =fault_xpsr
  str r1, [r2]
  bx lr

  .thumb_func
nmi_handler:
  movs r0, #2
  b log_put

  .thumb_func
hardfault_handler:
  mrs r0, ipsr
  ldr r1, =fault_ipsr
  str r0, [r1]
  mov r0, sp
  ldr r1, [r0, #24]
  ldr r2, =fault_pc
  str r1, [r2]
  ldr r1, [r0, #28]
  ldr r2, =fault_xpsr
  str r1, [r2]
  cmp r7, #0xDE
  bne 1f
  udf #1                    @ a fault inside HardFault: lockup
1:
  bkpt #3

@ ---- scenarios ----
  .thumb_func
  .global sc_systick
sc_systick:
  ldr r0, =0xE000E010
  movs r1, #99
  str r1, [r0, #4]          @ RVR
  movs r1, #0
  str r1, [r0, #8]          @ CVR
  movs r1, #7
  str r1, [r0]              @ ENABLE | TICKINT | CLKSOURCE
1:
  wfi
  ldr r2, =ticks
  ldr r2, [r2]
  cmp r2, #3
  blo 1b
  movs r1, #0
  str r1, [r0]
  ldr r3, [r0]              @ COUNTFLAG still set from the last wrap
  ldr r4, [r0]              @ the first read cleared it
  bkpt #0

  .thumb_func
  .global sc_nest
sc_nest:
  ldr r0, =0xE000E400
  ldr r1, =0x80C04080       @ IRQ0 0x80, IRQ1 0x40, IRQ2 0xC0, IRQ3 0x80
  str r1, [r0]
  ldr r0, =actions
  movs r1, #6               @ IRQ0's handler pends IRQ1 and IRQ2
  str r1, [r0]
  ldr r0, =0xE000E100
  movs r1, #0xF
  str r1, [r0]
  ldr r0, =0xE000E200
  movs r1, #1
  str r1, [r0]
  bkpt #0

  .thumb_func
  .global sc_primask
sc_primask:
  cpsid i
  ldr r0, =0xE000E404
  ldr r1, =0x00004040       @ IRQ4, IRQ5 both 0x40
  str r1, [r0]
  ldr r0, =0xE000E100
  movs r1, #0x30
  str r1, [r0]
  ldr r0, =0xE000E200
  movs r1, #0x20
  str r1, [r0]              @ IRQ5 first
  movs r1, #0x10
  str r1, [r0]              @ then IRQ4
  movs r0, #0x77
  bl log_put
  cpsie i
  movs r0, #0x78
  bl log_put
  bkpt #0

  .thumb_func
  .global sc_unaligned, at_unaligned
sc_unaligned:
  ldr r1, =0x20000001
at_unaligned:
  ldr r0, [r1]
  bkpt #0

  .thumb_func
  .global sc_unmapped, at_unmapped
sc_unmapped:
  ldr r1, =0x30000000
at_unmapped:
  ldr r0, [r1]
  bkpt #0

  .thumb_func
  .global sc_udf, at_udf
sc_udf:
at_udf:
  udf #5
  bkpt #0

  .thumb_func
  .global sc_flash_write, at_flash_write
sc_flash_write:
  ldr r1, =0x08000100
at_flash_write:
  str r0, [r1]
  bkpt #0

  .thumb_func
  .global sc_lockup, at_lockup
sc_lockup:
  movs r7, #0xDE
  udf #0

  .thumb_func
  .global sc_svc
sc_svc:
  svc #3
  movs r0, #0x55
  bl log_put
  bkpt #0

  .thumb_func
  .global sc_svc_masked, at_svc_masked
sc_svc_masked:
  cpsid i
at_svc_masked:
  svc #4
  bkpt #0

  .thumb_func
  .global sc_align
sc_align:
  sub sp, #4                @ SP = 8n + 4 at entry
  mov r5, sp
  ldr r0, =0xE000ED04
  ldr r1, =0x10000000       @ PENDSVSET
  str r1, [r0]
  mov r6, sp
  bkpt #0

  .thumb_func
  .global sc_wfe
sc_wfe:
  sev
  wfe                       @ consumes the event, does not sleep
  movs r0, #1
  wfe                       @ sleeps: nothing will wake it
  movs r0, #2
  bkpt #0

  .thumb_func
  .global sc_reset
sc_reset:
  ldr r0, =0xE000ED0C
  ldr r1, =0x05FA0004
  str r1, [r0]
  bkpt #0

  .thumb_func
  .global sc_nmi
sc_nmi:
  ldr r0, =0xE000ED04
  ldr r1, =0x80000000       @ NMIPENDSET: NMI handler tail-calls log_put
  str r1, [r0]
  bkpt #0

  .thumb_func
  .global sc_thumb_bit, at_thumb_bit
sc_thumb_bit:
  ldr r0, =at_thumb_bit
  bx r0                     @ bit 0 clear: faults at the target
  .align 2
at_thumb_bit:
  bkpt #0
