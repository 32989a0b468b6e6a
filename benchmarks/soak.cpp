// Soak run: the firmware for a long stretch (60 s) under a continuous serial stream at the full
// line rate, with VCD and event log, reporting wall time, peak memory, the heap the queued
// stream takes, what became of every byte sent, and whether the gates kept their rhythm.
//
//   soak STARTER.elf FIRMWARE.elf [SECONDS] [OUT_DIR]
//
// Every byte is accounted twice: by the board's events (each uart_in followed by a usart_rx,
// into RDR or lost to an overrun; docs/events.md) and by the firmware's own state: the stream
// never repeats a byte within 256, and when the USART samples the stop bit of byte k + 1 (byte k
// has had a whole frame time to be taken, byte k + 1 is not yet) the firmware's RxD_Byte holds
// byte k if and only if the firmware took it.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "board/machine.h"
#include "board/serial_peer.h"
#include "trace/events.h"
#include "trace/vcd.h"

namespace {

using sim::Time;

double ms(Time t) {
  return static_cast<double>(t) / static_cast<double>(sim::kTicksPerMs);
}

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

std::uint8_t stream_byte(std::uint64_t k) {
  return static_cast<std::uint8_t>(k * 37 + 11);  // 37 is odd: 256 bytes before a repeat
}

// Gate on-times: odd gates 80 ms, even ones 96 ms (the first Gate01 of a run 68 ms, as the
// scan starts with it); within 50 us.
struct GateRhythm {
  std::vector<Time> rise = std::vector<Time>(33, sim::kNever);
  std::uint64_t steps = 0, off_beat = 0;
  bool first = true;
  void on(const sim::GateEvent& g) {
    if (g.gate < 1 || g.gate > 32) return;
    if (g.high) {
      rise[g.gate] = g.time;
      ++steps;
      return;
    }
    if (rise[g.gate] == sim::kNever) return;
    const double want = first && g.gate == 1 ? 68.0 : g.gate % 2 ? 80.0 : 96.0;
    first = false;
    if (std::fabs(ms(g.time - rise[g.gate]) - want) > 0.05) {
      if (off_beat < 5)
        std::printf("  off the beat: %s on %.3f ms\n", g.name.c_str(), ms(g.time - rise[g.gate]));
      ++off_beat;
    }
    rise[g.gate] = sim::kNever;
  }
};

int soak(const std::string& starter, const std::string& firmware, double seconds,
         const std::filesystem::path& out_dir) {
  std::filesystem::create_directories(out_dir);
  const std::string vcd_path = (out_dir / "soak.vcd").string();
  const std::string log_path = (out_dir / "soak.jsonl").string();
  const long rss_start = peak_rss_kib();

  sim::MachineConfig cfg;
  cfg.images = {starter, firmware};
  sim::Machine m(cfg);
  const auto rx_byte = m.symbol("RxD_Byte");
  if (!rx_byte) {
    std::fprintf(stderr, "soak: no symbol RxD_Byte in %s\n", firmware.c_str());
    return 1;
  }
  sim::trace::VcdWriter vcd(vcd_path, m.signals(), m.now());
  sim::trace::EventLog log(log_path);
  GateRhythm rhythm;
  std::uint64_t uart_in = 0, into_rdr = 0, overrun = 0, misread = 0, events = 0;
  std::uint64_t taken = 0, not_taken = 0, first_not_taken = 0;
  const auto check_taken = [&](std::uint64_t k) {
    const std::uint32_t word = m.peek32(*rx_byte & ~3u).value_or(0);
    if (static_cast<std::uint8_t>(word >> 8 * (*rx_byte & 3)) == stream_byte(k)) {
      ++taken;
    } else {
      if (not_taken++ == 0) first_not_taken = k;
    }
  };
  m.on_event([&](const sim::BoardEvent& e) {
    ++events;
    log.write(e);
    if (const auto* g = std::get_if<sim::GateEvent>(&e)) rhythm.on(*g);
    if (std::holds_alternative<sim::UartInEvent>(e)) ++uart_in;
    if (const auto* r = std::get_if<sim::UsartRxEvent>(&e)) {
      // The USART samples the stop bit of the frame on the line: the last one started.
      const std::uint64_t k = uart_in - 1;
      if (r->byte != stream_byte(k) || r->framing_error || r->noise) ++misread;
      if (k > 0) check_taken(k - 1);
      ++(r->overrun ? overrun : into_rdr);
    }
  });

  // The stream: one burst from 100 ms on (the firmware is up and listening by then), back to
  // back, as many frames as fit before the end.
  const Time end = static_cast<Time>(seconds * static_cast<double>(sim::kTicksPerSecond));
  const Time t0 = 100 * sim::kTicksPerMs;
  const Time frame = 10 * sim::period_of(m.board().serial.baud);
  const std::uint64_t n = end > t0 + 2 * frame ? (end - t0) / frame - 1 : 0;
  const auto heap = [] {
    const auto mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;  // small blocks and mmapped ones
  };
  const std::size_t heap_before = heap();
  for (std::uint64_t k = 0; k < n; ++k) m.uart_send(t0, stream_byte(k), sim::RxMark::None);
  const std::size_t queue_heap = heap() - heap_before;

  const auto wall_start = std::chrono::steady_clock::now();
  m.run_until(end);
  if (n > 0) check_taken(n - 1);  // a whole frame time has passed since its stop bit
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  vcd.finish(m.now());
  log.close();

  const sim::Stats st = m.stats();
  const double sim_s = static_cast<double>(st.sim_time) / static_cast<double>(sim::kTicksPerSecond);
  std::printf("soak: %.3f s of firmware, stream of %" PRIu64 " bytes at %u Bd from %.0f ms\n",
              sim_s, n, m.board().serial.baud, ms(t0));
  std::printf("wall time        %.3f s (%.2fx real time), stopped by %s\n", wall, sim_s / wall,
              st.stop.c_str());
  std::printf("cycles           %" PRIu64 ", instructions %" PRIu64 "\n", st.cycles,
              st.instructions);
  std::printf("peak memory      %ld KiB (%ld KiB at start)\n", peak_rss_kib(), rss_start);
  std::printf("queued stream    %zu heap bytes, %.1f per byte\n", queue_heap,
              n ? static_cast<double>(queue_heap) / static_cast<double>(n) : 0.0);
  std::printf("bytes            %" PRIu64 " queued, %" PRIu64 " sent (%" PRIu64
              " uart_in events)\n",
              n, st.bytes_in, uart_in);
  std::printf("  USART          %" PRIu64 " into RDR, %" PRIu64 " lost to overrun, %" PRIu64
              " not received, %" PRIu64 " misread\n",
              into_rdr, overrun, uart_in - into_rdr - overrun, misread);
  std::printf("  firmware       %" PRIu64 " taken into RxD_Byte, %" PRIu64 " not taken", taken,
              not_taken);
  if (not_taken)
    std::printf(" (the first: byte %" PRIu64 "; %" PRIu64 " of them reached RDR)", first_not_taken,
                into_rdr - std::min(into_rdr, taken));
  std::printf("\n");
  std::printf("gates            %" PRIu64 " steps, %" PRIu64 " off the 80/96 ms beat\n",
              rhythm.steps, rhythm.off_beat);
  std::printf("traces           %s %.1f MB, %s %.1f MB (%" PRIu64 " events)\n", vcd_path.c_str(),
              static_cast<double>(std::filesystem::file_size(vcd_path)) / 1e6, log_path.c_str(),
              static_cast<double>(std::filesystem::file_size(log_path)) / 1e6, events);
  // Every byte went out and the USART read right what it received; the firmware took only bytes
  // that reached RDR. Losses are reported above, not failures.
  const bool accounted = st.bytes_in == n && uart_in == n && misread == 0 && taken <= into_rdr &&
                         taken + not_taken <= n;
  if (!accounted) std::printf("soak: bytes not accounted for\n");
  return accounted && rhythm.off_beat == 0 && !m.stopped() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: soak STARTER.elf FIRMWARE.elf [SECONDS (60)] [OUT_DIR]\n");
    return 2;
  }
  char* rest = nullptr;
  const double seconds = argc > 3 ? std::strtod(argv[3], &rest) : 60.0;
  if (argc > 3 && (*rest != '\0' || !(seconds > 0.2) || seconds > 86400)) {
    std::fprintf(stderr, "soak: SECONDS '%s' is not a number between 0.2 and 86400\n", argv[3]);
    return 2;
  }
  const std::filesystem::path out =
      argc > 4 ? std::filesystem::path(argv[4]) : std::filesystem::temp_directory_path() / "soak";
  try {
    return soak(argv[1], argv[2], seconds, out);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "soak: %s\n", e.what());
    return 1;
  }
}
