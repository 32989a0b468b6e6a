// C++ workload for the core and the host: virtual calls, templates, 64-bit arithmetic.
#pragma once

#include <stdint.h>

#include "workload.h"

#define SHAPES_RESULTS 6

struct Shape {
  virtual int32_t area() const { return 0; }
  virtual int32_t sides() const { return 0; }
};
struct Rect : Shape {
  int32_t w, h;
  Rect(int32_t w_, int32_t h_) : w(w_), h(h_) {}
  int32_t area() const override { return w * h; }
  int32_t sides() const override { return 4; }
};
struct Tri : Shape {
  int32_t b, h;
  Tri(int32_t b_, int32_t h_) : b(b_), h(h_) {}
  int32_t area() const override { return b * h / 2; }
  int32_t sides() const override { return 3; }
};

template <typename T, int N>
struct Ring {
  T items[N] = {};
  int head = 0;
  void push(T v) { items[head++ % N] = v; }
  T sum() const {
    T s = 0;
    for (int i = 0; i < N; ++i) s += items[i];
    return s;
  }
};

inline void shapes(unsigned* out) {
  Rect r1(3, 7), r2(-5, 11);
  Tri t1(9, 4), t2(13, -6);
  const Shape* all[4] = {&r1, &t1, &r2, &t2};
  int32_t area = 0, sides = 0;
  for (int round = 0; round < 10; ++round)
    for (const Shape* s : all) {
      area += s->area() * (round + 1);
      sides += s->sides();
    }
  out[0] = static_cast<uint32_t>(area);
  out[1] = static_cast<uint32_t>(sides);

  Ring<int64_t, 5> ring;
  for (int64_t i = 1; i < 40; ++i) ring.push(i * i * i * -7919);
  const int64_t s = ring.sum();
  out[2] = static_cast<uint32_t>(s);
  out[3] = static_cast<uint32_t>(static_cast<uint64_t>(s) >> 32);
  out[4] = static_cast<uint32_t>(static_cast<uint64_t>(s) / 12345u);

  unsigned w[WORKLOAD_RESULTS] = {};
  workload(w);
  uint32_t x = 0;
  for (unsigned v : w) x = (x << 5 | x >> 27) ^ v;
  out[5] = x;
}
