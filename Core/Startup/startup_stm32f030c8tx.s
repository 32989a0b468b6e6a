/* Start-up of the firmware image: the 48-word exception vector table and the reset path
   that sets up the data sections and enters main. */

  .syntax unified
  .cpu cortex-m0
  .thumb

/* Reset: stack, initialised data, zeroed data, SystemInit, static initialisers, main. */
  .section .text.Reset_Handler,"ax",%progbits
  .global Reset_Handler
  .type Reset_Handler, %function
Reset_Handler:
  ldr   r0, =_estack
  mov   sp, r0

  ldr   r0, =_sdata
  ldr   r1, =_edata
  ldr   r2, =_sidata
  b     2f
1:
  ldr   r3, [r2]
  str   r3, [r0]
  adds  r0, r0, #4
  adds  r2, r2, #4
2:
  cmp   r0, r1
  blo   1b

  ldr   r0, =_sbss
  ldr   r1, =_ebss
  movs  r2, #0
  b     4f
3:
  str   r2, [r0]
  adds  r0, r0, #4
4:
  cmp   r0, r1
  blo   3b

  bl    SystemInit
  bl    __libc_init_array
  bl    main
5:
  b     5b
  .size Reset_Handler, .-Reset_Handler

/* The image links without the C runtime's start files; __libc_init_array ends with a call
   of _init, which then has nothing to do. */
  .section .text._init,"ax",%progbits
  .global _init
  .type _init, %function
_init:
  bx    lr
  .size _init, .-_init

/* Any exception or interrupt without a handler of its own stops here. */
  .section .text.Default_Handler,"ax",%progbits
  .global Default_Handler
  .type Default_Handler, %function
Default_Handler:
  b     Default_Handler
  .size Default_Handler, .-Default_Handler

/* Word n is the entry of exception n; interrupt k is word 16 + k; 0 where none exists. */
  .section .isr_vector,"a",%progbits
  .global g_pfnVectors
  .type g_pfnVectors, %object
g_pfnVectors:
  .word _estack                            /*  0 */
  .word Reset_Handler                      /*  1 */
  .word NMI_Handler                        /*  2 */
  .word HardFault_Handler                  /*  3 */
  .word 0                                  /*  4 */
  .word 0                                  /*  5 */
  .word 0                                  /*  6 */
  .word 0                                  /*  7 */
  .word 0                                  /*  8 */
  .word 0                                  /*  9 */
  .word 0                                  /* 10 */
  .word SVC_Handler                        /* 11 */
  .word 0                                  /* 12 */
  .word 0                                  /* 13 */
  .word PendSV_Handler                     /* 14 */
  .word SysTick_Handler                    /* 15 */
  .word WWDG_IRQHandler                    /* 16: interrupt 0 */
  .word 0                                  /* 17: interrupt 1 */
  .word RTC_IRQHandler                     /* 18: interrupt 2 */
  .word FLASH_IRQHandler                   /* 19: interrupt 3 */
  .word RCC_IRQHandler                     /* 20: interrupt 4 */
  .word EXTI0_1_IRQHandler                 /* 21: interrupt 5 */
  .word EXTI2_3_IRQHandler                 /* 22: interrupt 6 */
  .word EXTI4_15_IRQHandler                /* 23: interrupt 7 */
  .word 0                                  /* 24: interrupt 8 */
  .word DMA1_Channel1_IRQHandler           /* 25: interrupt 9 */
  .word DMA1_Channel2_3_IRQHandler         /* 26: interrupt 10 */
  .word DMA1_Channel4_5_IRQHandler         /* 27: interrupt 11 */
  .word ADC1_IRQHandler                    /* 28: interrupt 12 */
  .word TIM1_BRK_UP_TRG_COM_IRQHandler     /* 29: interrupt 13 */
  .word TIM1_CC_IRQHandler                 /* 30: interrupt 14 */
  .word 0                                  /* 31: interrupt 15 */
  .word TIM3_IRQHandler                    /* 32: interrupt 16 */
  .word TIM6_IRQHandler                    /* 33: interrupt 17 */
  .word 0                                  /* 34: interrupt 18 */
  .word TIM14_IRQHandler                   /* 35: interrupt 19 */
  .word TIM15_IRQHandler                   /* 36: interrupt 20 */
  .word TIM16_IRQHandler                   /* 37: interrupt 21 */
  .word TIM17_IRQHandler                   /* 38: interrupt 22 */
  .word I2C1_IRQHandler                    /* 39: interrupt 23 */
  .word I2C2_IRQHandler                    /* 40: interrupt 24 */
  .word SPI1_IRQHandler                    /* 41: interrupt 25 */
  .word SPI2_IRQHandler                    /* 42: interrupt 26 */
  .word USART1_IRQHandler                  /* 43: interrupt 27 */
  .word USART2_IRQHandler                  /* 44: interrupt 28 */
  .word 0                                  /* 45: interrupt 29 */
  .word 0                                  /* 46: interrupt 30 */
  .word 0                                  /* 47: interrupt 31 */
  .size g_pfnVectors, .-g_pfnVectors

/* Weak aliases: a handler of the same name elsewhere replaces Default_Handler. TIM6 and
   USART1 are not among them: the image must provide both. */
  .weak NMI_Handler
  .thumb_set NMI_Handler, Default_Handler
  .weak HardFault_Handler
  .thumb_set HardFault_Handler, Default_Handler
  .weak SVC_Handler
  .thumb_set SVC_Handler, Default_Handler
  .weak PendSV_Handler
  .thumb_set PendSV_Handler, Default_Handler
  .weak SysTick_Handler
  .thumb_set SysTick_Handler, Default_Handler
  .weak WWDG_IRQHandler
  .thumb_set WWDG_IRQHandler, Default_Handler
  .weak RTC_IRQHandler
  .thumb_set RTC_IRQHandler, Default_Handler
  .weak FLASH_IRQHandler
  .thumb_set FLASH_IRQHandler, Default_Handler
  .weak RCC_IRQHandler
  .thumb_set RCC_IRQHandler, Default_Handler
  .weak EXTI0_1_IRQHandler
  .thumb_set EXTI0_1_IRQHandler, Default_Handler
  .weak EXTI2_3_IRQHandler
  .thumb_set EXTI2_3_IRQHandler, Default_Handler
  .weak EXTI4_15_IRQHandler
  .thumb_set EXTI4_15_IRQHandler, Default_Handler
  .weak DMA1_Channel1_IRQHandler
  .thumb_set DMA1_Channel1_IRQHandler, Default_Handler
  .weak DMA1_Channel2_3_IRQHandler
  .thumb_set DMA1_Channel2_3_IRQHandler, Default_Handler
  .weak DMA1_Channel4_5_IRQHandler
  .thumb_set DMA1_Channel4_5_IRQHandler, Default_Handler
  .weak ADC1_IRQHandler
  .thumb_set ADC1_IRQHandler, Default_Handler
  .weak TIM1_BRK_UP_TRG_COM_IRQHandler
  .thumb_set TIM1_BRK_UP_TRG_COM_IRQHandler, Default_Handler
  .weak TIM1_CC_IRQHandler
  .thumb_set TIM1_CC_IRQHandler, Default_Handler
  .weak TIM3_IRQHandler
  .thumb_set TIM3_IRQHandler, Default_Handler
  .weak TIM14_IRQHandler
  .thumb_set TIM14_IRQHandler, Default_Handler
  .weak TIM15_IRQHandler
  .thumb_set TIM15_IRQHandler, Default_Handler
  .weak TIM16_IRQHandler
  .thumb_set TIM16_IRQHandler, Default_Handler
  .weak TIM17_IRQHandler
  .thumb_set TIM17_IRQHandler, Default_Handler
  .weak I2C1_IRQHandler
  .thumb_set I2C1_IRQHandler, Default_Handler
  .weak I2C2_IRQHandler
  .thumb_set I2C2_IRQHandler, Default_Handler
  .weak SPI1_IRQHandler
  .thumb_set SPI1_IRQHandler, Default_Handler
  .weak SPI2_IRQHandler
  .thumb_set SPI2_IRQHandler, Default_Handler
  .weak USART2_IRQHandler
  .thumb_set USART2_IRQHandler, Default_Handler
