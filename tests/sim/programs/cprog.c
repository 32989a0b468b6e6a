// A C program for the core: runs the shared workload and parks its results for the test.
#include "workload.h"

unsigned results[WORKLOAD_RESULTS];
unsigned initialised = 0x1234ABCD;  // in .data: checks the start-up copy from flash

int main(void) {
  workload(results);
  results[WORKLOAD_RESULTS - 1] = initialised;
  return 0;
}
