// A pseudo-terminal standing in for the board's serial port: a terminal program opens its
// path and talks to the firmware.
#pragma once

#include <cstdint>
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
  // open, or when its buffer is full: a serial line keeps nothing for a listener to come.
  void write(std::uint8_t byte);
  // Bytes the terminal wrote since the last call; never blocks.
  std::vector<std::uint8_t> read();
  std::uint64_t dropped() const { return dropped_; }

 private:
  bool connected() const;  // some program has the terminal open

  int master_ = -1;
  std::string path_;
  std::uint64_t dropped_ = 0;
};

}  // namespace sim
