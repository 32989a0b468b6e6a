/* The CPU benchmark on the host: prints the checksum the core must return, as 8 hex digits.
   usage: cpu_host ITERATIONS */
#include <stdio.h>
#include <stdlib.h>

#include "cpu.h"

int main(int argc, char** argv) {
  char* end = NULL;
  const unsigned long n = argc == 2 ? strtoul(argv[1], &end, 10) : 0;
  if (argc != 2 || !end || *end || n == 0 || n > 0xFFFFFFFFul) {
    fprintf(stderr, "usage: cpu_host ITERATIONS   (1 to 2^32 - 1)\n");
    return 2;
  }
  printf("%08x\n", (unsigned)cpu_bench((uint32_t)n));
  return 0;
}
