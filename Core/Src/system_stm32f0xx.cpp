// Core clock value and the prescaler shift tables the clock queries use.
#include <cstdint>

#include "hal.h"  // the extern "C" declarations give the tables external linkage

extern "C" {

// HCLK in Hz; the clock step rewrites it from the registers.
uint32_t SystemCoreClock = 8000000;

// Right shifts that the AHB (HPRE) and APB (PPRE) prescaler encodings stand for.
const uint8_t AHBPrescTable[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
const uint8_t APBPrescTable[8] = {0, 0, 0, 0, 1, 2, 3, 4};

// Runs before the data sections are set up. Nothing to do: the image keeps the reset
// clocks until the clock step and never moves its vector table.
void SystemInit(void) {}

}  // extern "C"
