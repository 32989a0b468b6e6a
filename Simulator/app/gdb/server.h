// The GDB server: serves one debugger at a time over TCP and drives a Target for it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/gdb/rsp.h"
#include "app/gdb/target.h"

namespace sim::gdb {

struct ListenAddress {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
};

// --gdb PORT or HOST:PORT (IPv4). Throws ParseError naming the bad text.
ListenAddress parse_listen_address(std::string_view text);

// How debugging ended: the run goes on to its end (Detached), stops now (Killed), or already
// reached its end under the debugger (Exited).
enum class End { Detached, Killed, Exited };

class Server {
 public:
  // Cycles the target runs between two looks at the socket for Ctrl-C.
  static constexpr std::uint64_t kDefaultSlice = 200'000;
  // Milliseconds between looks at the stop check while waiting for a debugger or a packet.
  static constexpr int kStopPollMs = 100;

  // Binds and listens; throws std::runtime_error naming the address when that fails. Progress
  // lines ("gdb: ...") go to `log`.
  Server(Target& target, const ListenAddress& where, std::ostream& log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The address it listens on, with the port actually bound ("127.0.0.1:3333").
  std::string address() const;
  std::uint16_t port() const { return port_; }
  void set_slice(std::uint64_t cycles) { slice_ = cycles; }
  // Asked between slices and when a signal interrupts a wait: true ends debugging as a kill
  // (the user stopped boardsim itself, with Ctrl-C or SIGTERM).
  void set_stop_check(std::function<bool()> f) { stop_check_ = std::move(f); }

  // Called between slices of a run (true) and about every kStopPollMs while halted waiting for
  // a packet (false): the front's live view and pacing go on while a debugger is attached.
  void set_on_slice(std::function<void(bool running)> f) { on_slice_ = std::move(f); }

  // Serves debuggers one after another until one detaches or kills, or the run ends. A
  // debugger that disconnects leaves the target halted for the next one.
  End run();
  // Between slices of a run that goes on without a debugger: nullopt when none is connecting;
  // otherwise the target stays halted and the debugger is served as by run().
  std::optional<End> poll_debugger();
  // Serves one connected socket and closes it; nullopt when the debugger went away.
  std::optional<End> serve(int fd);

 private:
  enum class After { Stay, Detach, Kill };

  End serve_until_end(int fd);
  // Drops what cannot matter while the target runs (acks, repeated Ctrl-Cs), so that a flood
  // of bytes holds no memory and a Ctrl-C behind it is seen at once.
  void drop_while_running();

  bool fill(int timeout_ms);
  std::optional<std::string> next_packet();
  bool send_packet(std::string_view payload);
  bool send_raw(std::string_view bytes);
  void refuse_client();
  bool interrupt_pending();
  StopReply run_target(bool single_step);
  std::string stop_reply(const StopReply& stop);
  std::string handle(std::string_view packet, After& after);
  std::string resume(std::string_view packet, bool single_step);
  std::string reverse(std::string_view args);
  std::string handle_query(std::string_view packet);
  std::string handle_v(std::string_view packet, After& after);
  std::string handle_point(std::string_view packet, bool insert);
  std::string read_memory(std::string_view args);
  std::string write_memory(std::string_view args, bool binary);
  std::string monitor(std::string_view hex);

  Target& target_;
  std::ostream& log_;
  std::string host_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int client_ = -1;
  // A debugger turned away while another is attached, read until it hangs up.
  struct Refused {
    int fd;
    PacketReader reader;
    bool answered;
  };
  static constexpr std::size_t kMaxRefused = 4;
  std::vector<Refused> refused_;
  bool connected_ = false;
  bool no_ack_ = false;
  bool no_ack_after_reply_ = false;
  bool exited_ = false;
  std::uint64_t slice_ = kDefaultSlice;
  PacketReader reader_;
  std::deque<PacketReader::Event> events_;
  StopReply last_stop_ = StopReply(StopReply::Kind::Stepped);
  std::uint64_t flash_bytes_ = 0;
  std::function<bool()> stop_check_;
  std::function<void(bool)> on_slice_;
  bool running_ = false;  // inside run_target: the debugger waits for a stop reply
  // Largest read from the debugger in one look while the target runs.
  static constexpr std::size_t kMaxDrainBytes = 64u << 20;
  bool stop_asked() const { return stop_check_ && stop_check_(); }
};

}  // namespace sim::gdb
