// Integer workload built for both the core and the host; results must agree word for word.
#ifndef WORKLOAD_H
#define WORKLOAD_H

#include <stdint.h>

#define WORKLOAD_RESULTS 12

static inline uint32_t wl_crc32(const uint8_t* p, unsigned n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned i = 0; i < n; ++i) {
    crc ^= p[i];
    // Subtracting the low bit from 0 gives a mask of all ones for 1 and zero for 0, so the
    // polynomial is applied without a branch.
    for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

struct wl_rec {
  int16_t a;
  uint8_t b;
  int8_t c;
  uint32_t d;
};

static inline void workload(unsigned* out) {
  uint8_t buf[200];
  uint32_t x = 12345;
  for (unsigned i = 0; i < sizeof buf; ++i) {
    x = x * 1103515245u + 12345u;
    buf[i] = (uint8_t)(x >> 16);
  }
  out[0] = wl_crc32(buf, sizeof buf);

  int32_t v[24];
  // Unsigned multiplication wraps modulo 2^32, and the cast then gives values of both signs: byte
  // 1 becomes 0x9E3779B1, which is negative.
  for (int i = 0; i < 24; ++i) v[i] = (int32_t)((uint32_t)buf[i] * 2654435761u);
  for (int i = 1; i < 24; ++i) {  // insertion sort, signed
    int32_t k = v[i];
    int j = i - 1;
    while (j >= 0 && v[j] > k) {
      v[j + 1] = v[j];
      --j;
    }
    v[j + 1] = k;
  }
  out[1] = (uint32_t)v[0];
  out[2] = (uint32_t)v[23];

  uint64_t big = 0x0123456789ABCDEFull;
  out[3] = (uint32_t)(big / 1000003u);
  out[4] = (uint32_t)(big % 1000003u);
  int64_t neg = -(int64_t)big;
  out[5] = (uint32_t)(neg / 77) ^ (uint32_t)((uint64_t)(neg / 77) >> 32);
  // Signed division truncates toward zero: -142857 plus 789 gives -142068, stored modulo 2^32.
  out[6] = (uint32_t)((int32_t)-1000000 / 7) + (uint32_t)(123456789u % 1000u);

  struct wl_rec r[4];
  for (int i = 0; i < 4; ++i) {
    r[i].a = (int16_t)(-300 * i);
    r[i].b = (uint8_t)(200 + i);
    r[i].c = (int8_t)(-100 - i);
    r[i].d = (uint32_t)i << 28;
  }
  struct wl_rec s = r[3];
  // For r[3] the narrow fields promote to int as -900 + 203 - 103 = -800, or 0xFFFFFCE0; xor with
  // 0x30000000 gives 0xCFFFFCE0.
  out[7] = (uint32_t)(s.a + s.b + s.c) ^ s.d;

  uint32_t sh = 0;
  // Both shift counts must stay below 32, since a wider shift is undefined in C; i runs to 39.
  for (unsigned i = 0; i < 40; ++i) sh += (0x80000001u >> (i & 31)) ^ (0x12345u << (i % 29));
  out[8] = sh;

  uint32_t acc = 0;
  for (unsigned i = 0; i < 50; ++i) {
    switch (buf[i] & 7) {
      case 0:
        acc += 3;
        break;
      case 1:
        acc ^= 0x55;
        break;
      case 2:
        acc = acc * 5;
        break;
      case 3:
        acc -= 17;
        break;
      case 4:
        acc = (acc << 3) | (acc >> 29);
        break;
      case 5:
        acc += buf[i];
        break;
      default:
        acc = ~acc;
        break;
    }
  }
  out[9] = acc;
  // Both parts are sign-extended before the sum: acc 0x0000FF80 gives -128 + -1 = -129.
  out[10] = (uint32_t)(int32_t)(int16_t)(acc & 0xFFFF) + (uint32_t)(int8_t)(acc >> 8);
}

#endif
