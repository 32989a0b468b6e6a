// Heap the serial peer holds per queued byte: queues a long stream, prints the bytes allocated
// per pending frame, then sends the stream and checks every frame went out.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "board/output_board.h"
#include "board/serial_peer.h"

namespace {
std::size_t g_live = 0;  // heap bytes in use, as malloc counts them
}

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  g_live += malloc_usable_size(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  g_live -= malloc_usable_size(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

int main(int argc, char** argv) {
  // Default: 60 s of input at the line rate, 1 667 frames a second.
  const std::uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  sim::Scheduler sched;
  std::uint64_t edges = 0, ins = 0;
  sim::SerialPeer peer(
      sched, sim::output_board().serial.baud, [&](sim::Level, sim::Time) { ++edges; },
      [&](const sim::BoardEvent&) { ++ins; });
  peer.start(0);

  const std::size_t before = g_live;
  for (std::uint64_t i = 0; i < n; ++i)
    peer.send(sim::kTicksPerSecond, static_cast<std::uint8_t>(i * 37), sim::RxMark::None);
  const std::size_t queued = g_live - before;

  while (sched.next_time() != sim::kNever) {
    sched.advance_to(sched.next_time());
    sched.fire_due();
  }
  std::printf("%llu bytes queued: %zu heap bytes, %.1f per byte; %llu sent, %llu edges driven\n",
              static_cast<unsigned long long>(n), queued, double(queued) / double(n),
              static_cast<unsigned long long>(ins), static_cast<unsigned long long>(edges));
  return ins == n ? 0 : 1;
}
