// A pseudo-terminal standing in for the board's serial port: a terminal program opens its
// path and talks to the firmware.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

class UartPty {
 public:
  // Opens a pseudo-terminal in raw mode (no echo, no line editing, 8-bit bytes). Throws
  // std::runtime_error naming the step that failed.
  UartPty();
  ~UartPty();
  UartPty(const UartPty&) = delete;
  UartPty& operator=(const UartPty&) = delete;

  // The path a terminal program opens (/dev/pts/N).
  const std::string& path() const { return path_; }
  // A byte the firmware sent, for the terminal. Dropped while no program has the terminal
  // open: a serial line keeps nothing for a listener to come. With one that has it open but
  // does not read, its buffer fills and the call waits (the run with it) until there is room,
  // or `give_up` says so (a stop asked), dropping the byte then.
  void write(std::uint8_t byte);
  void set_give_up(std::function<bool()> f) { give_up_ = std::move(f); }
  // At most `max` bytes the terminal wrote; never blocks. The rest stays in the terminal's
  // buffer: a writer that outruns the line blocks there, as on a real one.
  std::vector<std::uint8_t> read(std::size_t max = ~std::size_t{0});
  // Bytes written to the terminal that were never sent (read and dropped at the end).
  std::size_t discard_unsent();
  std::uint64_t dropped() const { return dropped_; }
  // True once some program has the terminal open.
  bool connected() const;

 private:
  int master_ = -1;
  std::string path_;
  std::uint64_t dropped_ = 0;
  std::function<bool()> give_up_;
};

}  // namespace sim
