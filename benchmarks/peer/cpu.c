/* CPU benchmark of compiled C: linked lists (build, find, reverse, merge sort), an 8x8 integer
   matrix multiply with add and scale passes, a lexer's state machine over a byte stream, CRC-16
   (bitwise) and CRC-32 (table). Every iteration perturbs the inputs with its number, so nothing
   folds at compile time; cpu_bench returns one 32-bit checksum of all results.

   Freestanding and deterministic: the same source built for the host gives the same checksum
   (fixed-width types only, no value depends on pointer size or the sign of plain char). The
   data stays under 2 KiB for the 8 KiB SRAM.

   Built for a core with -DITERATIONS=n, it has a main that returns the checksum (r0 at the
   stop); with -DSEMIHOSTING too, main also writes it as 8 hex digits and a newline through
   semihosting SYS_WRITE0. Without ITERATIONS, only cpu_bench is defined (the host's build). */
#include "cpu.h"

#include <stddef.h>
#include <stdint.h>

#if !__STDC_HOSTED__
/* gcc may turn the clearing and copy loops into these calls; there is no libc on the core. */
void* memset(void* dst, int c, size_t n) {
  uint8_t* d = dst;
  while (n--) *d++ = (uint8_t)c;
  return dst;
}

void* memcpy(void* dst, const void* src, size_t n) {
  uint8_t* d = dst;
  const uint8_t* s = src;
  while (n--) *d++ = *s++;
  return dst;
}
#endif

static uint32_t lcg(uint32_t* state) {
  *state = *state * 1664525u + 1013904223u;
  return *state;
}

/* ---- CRC-16 (CCITT, polynomial 0x1021, MSB first, bit by bit) and CRC-32 (reflected,
   0xEDB88320, one table lookup per byte). ---- */

static uint16_t crc16_byte(uint16_t crc, uint8_t byte) {
  crc ^= (uint16_t)(byte << 8);
  for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x1021) : crc << 1;
  return crc;
}

static uint16_t crc16_u16(uint16_t crc, uint16_t v) {
  return crc16_byte(crc16_byte(crc, (uint8_t)v), (uint8_t)(v >> 8));
}

static uint32_t crc32_table[256];

static void crc32_init(void) {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    crc32_table[i] = c;
  }
}

static uint32_t crc32_bytes(uint32_t crc, const uint8_t* p, size_t n) {
  crc = ~crc;
  while (n--) crc = crc32_table[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

static uint32_t crc32_u32(uint32_t crc, uint32_t v) {
  const uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
  return crc32_bytes(crc, b, 4);
}

/* ---- Linked list in a static pool. ---- */

enum { kNodes = 40 };

struct node {
  struct node* next;
  int16_t key;  /* signed halfwords: ldrsh */
  uint16_t tag; /* unsigned: ldrh */
  int8_t bias;  /* ldrsb */
  uint8_t hits; /* ldrb, strb */
};

static struct node pool[kNodes];

static struct node* list_build(uint32_t seed) {
  struct node* head = NULL;
  for (int i = 0; i < kNodes; ++i) {
    struct node* n = &pool[i];
    const uint32_t r = lcg(&seed);
    n->key = (int16_t)(r >> 16);
    n->tag = (uint16_t)i;
    n->bias = (int8_t)(r >> 8);
    n->hits = 0;
    n->next = head;
    head = n;
  }
  return head;
}

static struct node* list_find(struct node* head, int16_t key, uint16_t tag) {
  for (; head; head = head->next) {
    if (head->key == key || head->tag == tag) {
      ++head->hits;
      return head;
    }
  }
  return NULL;
}

static struct node* list_reverse(struct node* head) {
  struct node* prev = NULL;
  while (head) {
    struct node* next = head->next;
    head->next = prev;
    prev = head;
    head = next;
  }
  return prev;
}

/* Sort keys: by key (bias breaking ties), or by tag. */
static int by_key(const struct node* a, const struct node* b) {
  if (a->key != b->key) return a->key < b->key ? -1 : 1;
  return a->bias - b->bias;
}

static int by_tag(const struct node* a, const struct node* b) {
  return (int)a->tag - b->tag;
}

static struct node* list_merge(struct node* a, struct node* b,
                               int (*less)(const struct node*, const struct node*)) {
  struct node head;
  struct node* tail = &head;
  while (a && b) {
    if (less(a, b) <= 0) {
      tail->next = a;
      a = a->next;
    } else {
      tail->next = b;
      b = b->next;
    }
    tail = tail->next;
  }
  tail->next = a ? a : b;
  return head.next;
}

/* Top-down merge sort: split at the middle (slow and fast pointers), sort halves, merge. */
static struct node* list_sort(struct node* head,
                              int (*less)(const struct node*, const struct node*)) {
  if (!head || !head->next) return head;
  struct node* slow = head;
  struct node* fast = head->next;
  while (fast && fast->next) {
    slow = slow->next;
    fast = fast->next->next;
  }
  struct node* second = slow->next;
  slow->next = NULL;
  return list_merge(list_sort(head, less), list_sort(second, less), less);
}

static uint16_t list_fold(const struct node* head, uint16_t crc) {
  for (; head; head = head->next) {
    crc = crc16_u16(crc, (uint16_t)head->key);
    crc = crc16_u16(crc, (uint16_t)(head->tag + head->bias + head->hits));
  }
  return crc;
}

static uint32_t bench_list(uint32_t seed) {
  struct node* head = list_build(seed);
  uint32_t found = 0;
  uint32_t r = seed ^ 0x5A5A5A5Au;
  for (int i = 0; i < 8; ++i) {
    /* Keys present (taken from the pool) and absent ones, tags in and out of range. */
    const uint32_t x = lcg(&r);
    const int16_t key = (x & 1) ? pool[(x >> 8) % kNodes].key : (int16_t)(x >> 16);
    const struct node* n = list_find(head, key, (uint16_t)((x >> 4) & 63));
    found = found * 3 + (n ? n->tag + 1u : 0u);
  }
  head = list_reverse(head);
  uint16_t crc = list_fold(head, 0xFFFF);
  head = list_sort(head, by_key);
  crc = list_fold(head, crc);
  int32_t prev = INT16_MIN - 1;
  uint32_t ordered = 1;
  for (const struct node* n = head; n; n = n->next) {
    ordered &= n->key >= prev;
    prev = n->key;
  }
  head = list_sort(head, by_tag);
  crc = list_fold(head, crc);
  return ((uint32_t)crc << 16) ^ (found << 1) ^ ordered;
}

/* ---- Matrix: int16 in, int32 accumulate. ---- */

enum { kDim = 8 };

static int16_t mat_a[kDim][kDim], mat_b[kDim][kDim];
static int32_t mat_c[kDim][kDim];
static const int8_t scale_steps[kDim] = {3, -2, 5, -7, 1, 4, -1, 2};

static void matrix_fill(uint32_t seed) {
  for (int i = 0; i < kDim; ++i) {
    for (int j = 0; j < kDim; ++j) {
      const uint32_t r = lcg(&seed);
      mat_a[i][j] = (int16_t)((int32_t)(r >> 20) - 2048); /* -2048 .. 2047 */
      mat_b[i][j] = (int16_t)((int32_t)((r >> 4) & 0xFFF) - 2048);
    }
  }
}

static void matrix_add_const(int16_t m[kDim][kDim], int16_t v) {
  for (int i = 0; i < kDim; ++i)
    for (int j = 0; j < kDim; ++j) m[i][j] = (int16_t)(m[i][j] + v);
}

/* C = A * B, or C += A * B. */
static void matrix_multiply(int accumulate) {
  for (int i = 0; i < kDim; ++i) {
    for (int j = 0; j < kDim; ++j) {
      int32_t sum = accumulate ? mat_c[i][j] : 0;
      for (int k = 0; k < kDim; ++k) sum += (int32_t)mat_a[i][k] * mat_b[k][j];
      mat_c[i][j] = sum;
    }
  }
}

/* C = (C >> 4) * step of its column: products stay far from int32 overflow. */
static void matrix_scale(void) {
  for (int i = 0; i < kDim; ++i)
    for (int j = 0; j < kDim; ++j) mat_c[i][j] = (mat_c[i][j] >> 4) * scale_steps[j];
}

static uint32_t matrix_fold(void) {
  uint32_t crc = 0;
  int32_t max = INT32_MIN;
  for (int i = 0; i < kDim; ++i) {
    for (int j = 0; j < kDim; ++j) {
      const int32_t v = mat_c[i][j];
      crc = crc32_u32(crc, (uint32_t)v);
      if (v > max) max = v;
    }
  }
  /* A signed division and remainder: libgcc's helpers on the core. */
  return crc ^ (uint32_t)(max / 1000) ^ ((uint32_t)(max % 97) << 24);
}

static uint32_t bench_matrix(uint32_t seed) {
  matrix_fill(seed);
  matrix_add_const(mat_a, (int16_t)(seed & 15));
  matrix_multiply(0);
  matrix_scale();
  matrix_add_const(mat_b, -3);
  matrix_multiply(1);
  return matrix_fold();
}

/* ---- Lexer: a state machine classifying tokens of a byte stream. ---- */

enum token_kind { kInteger, kHex, kFloat, kInvalid, kKinds };

enum lex_state {
  kStart,
  kSign,
  kInt,
  kZero,
  kHexPrefix,
  kHexDigits,
  kPoint,
  kFraction,
  kExp,
  kExpSign,
  kExpDigits,
  kBad
};

static const char* const samples[] = {
    "42",   "-17",  "0x1F", "3.25", "1e5",     "-2.5e-3", "12a",   "0xg", "+8",   "0",
    "7.",   ".5",   "0xAB", "1e+",  "65535",   "-0x3",    "9.9.9", "e2",  "00",   "0x",
    "-1.0", "4E10", "x12",  "123",  "0xdead9", "1.5e+2",  "--4",   "8b",  "0.125"};
static uint8_t stream[192];
static uint8_t stream_len;

static void stream_fill(void) {
  size_t n = 0;
  const size_t count = sizeof samples / sizeof samples[0];
  for (size_t i = 0; i < count; ++i) {
    for (const char* p = samples[i]; *p; ++p) stream[n++] = (uint8_t)*p;
    stream[n++] = (uint8_t)((i % 3) ? ',' : ' ');
  }
  stream_len = (uint8_t)n;
}

static int is_digit(uint8_t c) {
  return c >= '0' && c <= '9';
}

static int is_hex(uint8_t c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

static enum lex_state lex_step(enum lex_state s, uint8_t c) {
  switch (s) {
    case kStart:
      if (c == '+' || c == '-') return kSign;
      if (c == '0') return kZero;
      if (is_digit(c)) return kInt;
      if (c == '.') return kPoint;
      return kBad;
    case kSign:
      if (c == '0') return kZero;
      if (is_digit(c)) return kInt;
      if (c == '.') return kPoint;
      return kBad;
    case kZero:
      if (c == 'x' || c == 'X') return kHexPrefix;
      /* fall through */
    case kInt:
      if (is_digit(c)) return kInt;
      if (c == '.') return kFraction;
      if (c == 'e' || c == 'E') return kExp;
      return kBad;
    case kHexPrefix:
    case kHexDigits:
      return is_hex(c) ? kHexDigits : kBad;
    case kPoint:
      return is_digit(c) ? kFraction : kBad;
    case kFraction:
      if (is_digit(c)) return kFraction;
      if (c == 'e' || c == 'E') return kExp;
      return kBad;
    case kExp:
      if (c == '+' || c == '-') return kExpSign;
      /* fall through */
    case kExpSign:
    case kExpDigits:
      return is_digit(c) ? kExpDigits : kBad;
    case kBad:
      break;
  }
  return kBad;
}

static enum token_kind lex_kind(enum lex_state s) {
  switch (s) {
    case kInt:
    case kZero:
      return kInteger;
    case kHexDigits:
      return kHex;
    case kFraction:
    case kExpDigits:
      return kFloat;
    default:
      return kInvalid;
  }
}

static uint32_t bench_lexer(uint32_t seed) {
  /* Perturb a few bytes (and put them back after): some tokens change class. */
  uint8_t saved[4];
  uint8_t where[4];
  uint32_t r = seed;
  for (int i = 0; i < 4; ++i) {
    where[i] = (uint8_t)(lcg(&r) % stream_len);
    saved[i] = stream[where[i]];
    const int8_t delta = (int8_t)((r >> 24) % 5) - 2;
    stream[where[i]] = (uint8_t)(stream[where[i]] + delta);
  }
  uint16_t counts[kKinds] = {0};
  uint32_t value_sum = 0;
  enum lex_state s = kStart;
  uint32_t value = 0;
  int length = 0;
  for (uint8_t i = 0; i <= stream_len; ++i) {
    const uint8_t c = i < stream_len ? stream[i] : ',';
    if (c == ',' || c == ' ') {
      if (length) {
        const enum token_kind k = lex_kind(s);
        ++counts[k];
        if (k == kInteger) value_sum += value;
      }
      s = kStart;
      value = 0;
      length = 0;
    } else {
      s = lex_step(s, c);
      if (is_digit(c)) value = value * 10 + (uint32_t)(c - '0');
      ++length;
    }
  }
  uint16_t crc = 0;
  for (int k = 0; k < kKinds; ++k) crc = crc16_u16(crc, counts[k]);
  for (uint8_t i = 0; i < stream_len; ++i) crc = crc16_byte(crc, stream[i]);
  for (int i = 3; i >= 0; --i) stream[where[i]] = saved[i];
  return ((uint32_t)crc << 16) ^ value_sum;
}

uint32_t cpu_bench(uint32_t iterations) {
  crc32_init();
  stream_fill();
  uint32_t sum = 0;
  for (uint32_t i = 0; i < iterations; ++i) {
    const uint32_t seed = i * 0x9E3779B9u + 1;
    sum = crc32_u32(sum, bench_list(seed));
    sum = crc32_u32(sum, bench_matrix(seed));
    sum = crc32_u32(sum, bench_lexer(seed));
  }
  return sum;
}

#ifdef ITERATIONS
#ifdef SEMIHOSTING
static void semihost_write0(const char* text) {
  register uint32_t op __asm__("r0") = 0x04; /* SYS_WRITE0 */
  register const char* arg __asm__("r1") = text;
  __asm__ volatile("bkpt 0xab" : "+r"(op) : "r"(arg) : "memory");
}
#endif

int main(void) {
  const uint32_t sum = cpu_bench(ITERATIONS);
#ifdef SEMIHOSTING
  char text[10];
  for (int i = 0; i < 8; ++i) text[i] = "0123456789abcdef"[(sum >> (28 - 4 * i)) & 15];
  text[8] = '\n';
  text[9] = 0;
  semihost_write0(text);
#endif
  return (int)sum;
}
#endif
