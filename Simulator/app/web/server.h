// The browser view's HTTP server: serves the page, streams frames to every open page as
// server-sent events and takes the pages' commands, on threads of its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/gdb/server.h"
#include "app/web/page.h"
#include "board/board_spec.h"

namespace httplib {
class Server;
}

namespace sim::web {

class Server {
 public:
  // Serial bytes kept for a page that opens later (or falls behind).
  static constexpr std::size_t kSerialKept = 16384;
  // Bytes of a request the server reads at most (a command is a few dozen).
  static constexpr std::size_t kMaxBody = 64 * 1024;

  // Listens on `where` (port 0: any free port) and serves `board`'s page from then on;
  // throws std::runtime_error naming the address when it cannot listen. Requests refused
  // and commands ignored get a line each on `log` (a few a second at most).
  Server(const BoardSpec& board, const gdb::ListenAddress& where, std::FILE* log);
  // Ends the open streams and stops serving.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string url() const;  // "http://127.0.0.1:8080/"
  std::uint16_t port() const { return port_; }

  // From the run's thread. A new frame for every page, with the serial bytes since the last.
  void publish(const Frame& f, std::vector<SerialByte> serial);
  // The commands pages sent since the last call, in the order they came.
  std::vector<Command> take_commands();
  // Pages with their stream open now.
  std::size_t pages() const;

 private:
  // The latest frame and the serial bytes kept, shared by the stream threads.
  struct Hub {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t seq = 0;  // frames published
    Frame frame;
    std::deque<SerialByte> serial;
    std::uint64_t serial_first = 0;  // the index, since the start, of serial.front()
    bool closing = false;
    std::size_t pages = 0;
  };

  void routes();
  bool stream(std::uint64_t& seen, std::uint64_t& cursor, std::string& out);
  void refuse(const std::string& what);

  BoardSpec board_;
  std::string layout_;
  std::FILE* log_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  Hub hub_;
  std::mutex commands_mutex_;
  std::vector<Command> commands_;
  // At most a few log lines a second, so that a flood of bad requests cannot hold up the
  // output that the run itself writes.
  std::mutex log_mutex_;
  double log_window_ = 0;
  unsigned logged_ = 0, unlogged_ = 0;
};

}  // namespace sim::web
