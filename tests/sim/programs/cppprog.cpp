// A C++ program for the core: virtual dispatch, templates and the shared workload.
#include "shapes.h"
#include "workload.h"

extern "C" {
unsigned cpp_results[SHAPES_RESULTS];
int main();
// The compiler clears local arrays through memset; there is no C library here.
void* memset(void* d, int c, unsigned n) {
  auto* p = static_cast<unsigned char*>(d);
  while (n--) *p++ = static_cast<unsigned char>(c);
  return d;
}
}

int main() {
  shapes(cpp_results);
  return 0;
}
