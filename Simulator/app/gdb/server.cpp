// The GDB server: sockets, acks, the command set and the run loop with Ctrl-C between slices.
#include "app/gdb/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "app/gdb/description.h"
#include "app/gdb/monitor.h"
#include "app/options.h"

namespace sim::gdb {
namespace {

using Event = PacketReader::Event;

// Replies for a packet gdb sent wrongly (E01) and for an access the target refused (E02).
constexpr std::string_view kMalformed = "E01";
constexpr std::string_view kRefused = "E02";

std::string hex8(unsigned v) {
  constexpr char d[] = "0123456789abcdef";
  return {d[(v >> 4) & 15], d[v & 15]};
}

std::string hex_number(std::uint32_t v) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

// "ADDR,LEN" (hex) followed by nothing or, for the forms that carry data, ':' and the rest.
struct Range {
  std::uint32_t address = 0;
  std::uint32_t length = 0;
  std::string_view rest;
  bool has_rest = false;
};
std::optional<Range> parse_range(std::string_view s) {
  const std::size_t comma = s.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::size_t colon = s.find(':', comma);
  const auto a = parse_hex32(s.substr(0, comma));
  const auto n = parse_hex32(s.substr(
      comma + 1, colon == std::string_view::npos ? std::string_view::npos : colon - comma - 1));
  if (!a || !n) return std::nullopt;
  Range r{*a, *n, {}, colon != std::string_view::npos};
  if (r.has_rest) r.rest = s.substr(colon + 1);
  return r;
}

// The part of an XML document a qXfer read asks for: 'm' and more to come, or 'l' for last.
std::string xfer_chunk(const std::string& doc, std::string_view args) {
  const auto r = parse_range(args);
  if (!r || r->has_rest) return std::string(kMalformed);
  if (r->address >= doc.size()) return "l";
  const std::string chunk = doc.substr(r->address, r->length);
  return (r->address + chunk.size() >= doc.size() ? "l" : "m") + chunk;
}

// An 'O' packet: text for the debugger's console.
std::string console_packet(std::string_view text) {
  std::string p = "O";
  p += to_hex(text);
  return p;
}

std::string peer_name(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace

ListenAddress parse_listen_address(std::string_view text) {
  const auto fail = [&](const std::string& why) -> ListenAddress {
    throw ParseError("bad gdb address \"" + std::string(text) + "\": " + why);
  };
  ListenAddress where;
  std::string_view port = text;
  if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    where.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    if (where.host.empty()) where.host = "127.0.0.1";
    if (where.host == "localhost") where.host = "127.0.0.1";
    in_addr probe{};
    if (inet_pton(AF_INET, where.host.c_str(), &probe) != 1)
      fail("host \"" + where.host + "\" is not an IPv4 address such as 127.0.0.1");
  }
  unsigned value = 0;
  if (port.empty() || port.size() > 5) fail("expected PORT or HOST:PORT, e.g. 3333");
  for (char c : port) {
    if (c < '0' || c > '9') fail("port \"" + std::string(port) + "\" is not a number");
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) fail("port " + std::string(port) + " is above 65535");
  where.port = static_cast<std::uint16_t>(value);
  return where;
}

Server::Server(Target& target, const ListenAddress& where, std::ostream& log)
    : target_(target), log_(log), host_(where.host) {
  const std::string name = where.host + ":" + std::to_string(where.port);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(where.port);
  if (inet_pton(AF_INET, where.host.c_str(), &a.sin_addr) != 1)
    throw std::runtime_error("gdb: cannot listen on " + name + ": not an IPv4 address");
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("gdb: socket: " + std::string(strerror(errno)));
  const int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listen_fd_, 4) != 0) {
    const std::string why = strerror(errno);
    close(listen_fd_);
    throw std::runtime_error("gdb: cannot listen on " + name + ": " + why);
  }
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

Server::~Server() {
  if (client_ >= 0) close(client_);
  if (listen_fd_ >= 0) close(listen_fd_);
}

std::string Server::address() const {
  return host_ + ":" + std::to_string(port_);
}

End Server::run() {
  log_ << "gdb: listening on " << address() << "; waiting for a debugger" << std::endl;
  if (!host_.starts_with("127."))
    log_ << "gdb: warning: " << host_
         << " is not a loopback address; anyone who reaches it controls the simulator" << std::endl;
  return serve_until_end(-1);
}

std::optional<End> Server::poll_debugger() {
  pollfd pfd{listen_fd_, POLLIN, 0};
  if (poll(&pfd, 1, 0) <= 0 || !(pfd.revents & POLLIN)) return std::nullopt;
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  log_ << "gdb: debugger attached from " << peer_name(peer) << "; the run halts" << std::endl;
  last_stop_ = StopReply(StopReply::Kind::Interrupted);
  return serve_until_end(fd);
}

// Serves `fd` (or, when negative, the next debugger to connect) and those after it, until one
// detaches or kills or the run ends.
End Server::serve_until_end(int fd) {
  while (true) {
    if (fd < 0) {
      // Waits in short polls: a stop asked by a signal that came just before a wait is seen.
      pollfd pfd{listen_fd_, POLLIN, 0};
      int ready;
      while ((ready = poll(&pfd, 1, kStopPollMs)) <= 0) {
        if (ready < 0 && errno != EINTR)
          throw std::runtime_error("gdb: waiting on " + address() + ": " + strerror(errno));
        if (stop_asked()) {
          log_ << "gdb: stopped while waiting for a debugger" << std::endl;
          return End::Killed;
        }
        if (on_slice_) on_slice_(false);
      }
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        throw std::runtime_error("gdb: accept on " + address() + ": " + strerror(errno));
      }
      log_ << "gdb: debugger attached from " << peer_name(peer) << std::endl;
    }
    target_.attached();
    const auto end = serve(fd);
    fd = -1;
    target_.detached();
    if (end) return *end;
    if (exited_) return End::Exited;
    if (stop_asked()) return End::Killed;
    log_ << "gdb: the debugger went away; the core stays halted; waiting on " << address()
         << std::endl;
  }
}

std::optional<End> Server::serve(int fd) {
  client_ = fd;
  connected_ = true;
  // Packets and acks are tiny and go back and forth: no waiting to coalesce them.
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  no_ack_ = false;
  no_ack_after_reply_ = false;
  reader_ = PacketReader{};
  events_.clear();
  std::optional<End> end;
  while (!end) {
    const auto packet = next_packet();
    if (!packet) break;
    if (stop_asked()) {
      log_ << "gdb: stopped by a signal; ending the run" << std::endl;
      end = End::Killed;
      break;
    }
    After after = After::Stay;
    const std::string reply = handle(*packet, after);
    if (after == After::Kill) {
      if (*packet != "k") send_packet(reply);  // vKill has a reply, k none
      log_ << "gdb: killed by the debugger" << std::endl;
      end = End::Killed;
      break;
    }
    if (!send_packet(reply)) break;
    if (no_ack_after_reply_) {
      no_ack_ = true;
      no_ack_after_reply_ = false;
    }
    if (after == After::Detach) {
      log_ << "gdb: the debugger detached" << std::endl;
      end = exited_ ? End::Exited : End::Detached;
    }
  }
  if (reader_.mid_packet()) log_ << "gdb: connection closed inside a packet" << std::endl;
  for (const Refused& r : refused_) close(r.fd);
  refused_.clear();
  close(client_);
  client_ = -1;
  connected_ = false;
  return end;
}

// Waits up to `timeout_ms` (-1: for ever) for bytes from the debugger, turning away any other
// debugger that connects meanwhile. False once the connection is gone.
bool Server::fill(int timeout_ms) {
  if (!connected_) return false;
  std::vector<pollfd> fds{{client_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
  for (const Refused& r : refused_) fds.push_back({r.fd, POLLIN, 0});
  // Waiting for ever is waiting in short polls, with a look at the stop check between.
  const int slice = timeout_ms < 0 ? kStopPollMs : timeout_ms;
  int ready;
  while ((ready = poll(fds.data(), fds.size(), slice)) <= 0) {
    if (ready < 0 && errno != EINTR) return false;
    if (stop_asked()) {
      connected_ = false;  // boardsim is being stopped: the session ends here
      return false;
    }
    if (timeout_ms >= 0) return true;
    if (on_slice_) on_slice_(false);
  }
  if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
    // While the target runs, everything waiting is read at once (up to kMaxDrainBytes), each
    // piece reduced to what matters before the next: a Ctrl-C is seen behind any flood.
    std::size_t drained = 0;
    char buf[65536];
    do {
      const ssize_t got =
          recv(client_, buf, sizeof buf, drained == 0 ? 0 : static_cast<int>(MSG_DONTWAIT));
      if (got <= 0) {
        if (drained > 0 && got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (got < 0 && errno == EINTR) return true;
        connected_ = false;
        return false;
      }
      drained += static_cast<std::size_t>(got);
      std::vector<Event> out;
      reader_.feed({buf, static_cast<std::size_t>(got)}, out);
      for (auto& e : out) events_.push_back(std::move(e));
      if (running_) drop_while_running();
    } while (running_ && drained < kMaxDrainBytes);
  }
  // A turned-away debugger gets the refusal as the reply to its first packet (gdb drops
  // anything that comes before it asks), then the end of the stream; it is read until it
  // hangs up, so that it sees the message rather than a reset connection.
  for (std::size_t i = 2; i < fds.size(); ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    Refused& r = refused_[i - 2];
    char buf[512];
    const ssize_t got = recv(r.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (got <= 0) {
      close(r.fd);
      r.fd = -1;
      continue;
    }
    std::vector<Event> out;
    r.reader.feed({buf, static_cast<std::size_t>(got)}, out);
    for (const Event& e : out) {
      if (e.kind != Event::Kind::Packet || r.answered) continue;
      std::string msg = "+";
      msg += encode_packet("E.boardsim: another debugger is attached; detach it first");
      (void)!send(r.fd, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      shutdown(r.fd, SHUT_WR);
      r.answered = true;
    }
  }
  std::erase_if(refused_, [](const Refused& r) { return r.fd < 0; });
  // A debugger that hung up and reconnects is not turned away: its end of stream, queued
  // before the new connection, is read first.
  if (fds[1].revents & POLLIN) {
    char c;
    if (recv(client_, &c, 1, MSG_PEEK | MSG_DONTWAIT) != 0) refuse_client();
  }
  return true;
}

void Server::drop_while_running() {
  // gdb sends no packet while it waits for a stop; a few are kept for after it, no more.
  constexpr std::size_t kMaxPackets = 16;
  bool interrupt = false;
  std::size_t packets = 0;
  std::erase_if(events_, [&](const Event& e) {
    switch (e.kind) {
      case Event::Kind::Packet:
      case Event::Kind::BadPacket:
        return ++packets > kMaxPackets;
      case Event::Kind::Ack:
      case Event::Kind::Nack:
        return true;
      case Event::Kind::Interrupt: {
        const bool repeat = interrupt;
        interrupt = true;
        return repeat;
      }
      default:
        return false;
    }
  });
}

void Server::refuse_client() {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  if (fd < 0) return;
  log_ << "gdb: refused a second debugger from " << peer_name(peer) << ": one is attached already"
       << std::endl;
  if (refused_.size() == kMaxRefused) {
    close(refused_.front().fd);
    refused_.erase(refused_.begin());
  }
  refused_.push_back({fd, {}, false});
}

std::optional<std::string> Server::next_packet() {
  while (true) {
    while (events_.empty())
      if (!fill(-1)) return std::nullopt;
    Event e = std::move(events_.front());
    events_.pop_front();
    switch (e.kind) {
      case Event::Kind::Packet:
        if (!no_ack_ && !send_raw("+")) return std::nullopt;
        return std::move(e.payload);
      case Event::Kind::BadPacket:
        log_ << "gdb: dropped a packet with a bad checksum or framing" << std::endl;
        if (!no_ack_ && !send_raw("-")) return std::nullopt;
        break;
      default:  // stray acks; a Ctrl-C while halted has nothing to stop
        break;
    }
  }
}

bool Server::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      connected_ = false;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Server::send_packet(std::string_view payload) {
  const std::string frame = encode_packet(payload);
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (!send_raw(frame)) return false;
    if (no_ack_) return true;
    while (true) {
      while (events_.empty())
        if (!fill(-1)) return false;
      const Event::Kind k = events_.front().kind;
      if (k == Event::Kind::Ack) {
        events_.pop_front();
        return true;
      }
      if (k == Event::Kind::Nack) {
        events_.pop_front();
        break;
      }
      if (k == Event::Kind::Packet) return true;  // gdb moved on; the packet is served next
      events_.pop_front();
    }
  }
  log_ << "gdb: the debugger rejected a reply eight times; giving up on it" << std::endl;
  return true;
}

bool Server::interrupt_pending() {
  if (!fill(0)) return true;  // gone: stop running, the session ends
  for (auto it = events_.begin(); it != events_.end(); ++it) {
    if (it->kind == Event::Kind::Interrupt) {
      events_.erase(it);
      return true;
    }
  }
  return false;
}

StopReply Server::run_target(bool single_step) {
  if (single_step) return target_.step();
  running_ = true;
  struct Halted {
    bool& running;
    ~Halted() { running = false; }
  } halted{running_};
  while (true) {
    StopReply s = target_.resume(slice_);
    if (s.kind != StopReply::Kind::Running) return s;
    if (on_slice_) on_slice_(true);
    if (interrupt_pending() || stop_asked()) return StopReply{StopReply::Kind::Interrupted};
  }
}

std::string Server::stop_reply(const StopReply& stop) {
  if (stop.kind == StopReply::Kind::Exited)
    return std::string("W") + hex8(static_cast<unsigned>(stop.status));
  if (stop.kind == StopReply::Kind::NoHistory) return "E.boardsim: " + stop.note;
  std::string r = "T";
  switch (stop.kind) {
    case StopReply::Kind::Interrupted:
      r += "02";  // SIGINT
      break;
    case StopReply::Kind::Lockup:
      r += "0b";  // SIGSEGV: the core cannot go on
      break;
    default:
      r += "05";  // SIGTRAP
      break;
  }
  if (stop.kind == StopReply::Kind::HistoryBegin) r += "replaylog:begin;";
  if (stop.kind == StopReply::Kind::Watchpoint) {
    r += stop.watch == WatchKind::Write  ? "watch:"
         : stop.watch == WatchKind::Read ? "rwatch:"
                                         : "awatch:";
    r += hex_number(stop.address) + ";";
  }
  r += "thread:1;";
  r += hex8(static_cast<unsigned>(Reg::Sp)) + ":" + hex_le32(target_.read_register(Reg::Sp)) + ";";
  r += hex8(static_cast<unsigned>(Reg::Pc)) + ":" + hex_le32(target_.read_register(Reg::Pc)) + ";";
  return r;
}

std::string Server::resume(std::string_view args, bool single_step) {
  if (exited_) return stop_reply(last_stop_);
  if (!args.empty()) {  // c ADDR / s ADDR: resume there
    const auto a = parse_hex32(args);
    if (!a) return std::string(kMalformed);
    target_.write_register(Reg::Pc, *a);
  }
  StopReply s;
  try {
    s = run_target(single_step);
  } catch (const std::exception& e) {
    // The run cannot go on (a trace file that cannot be written): the debugger hears why and
    // that the run ended, then the error goes on to end boardsim.
    exited_ = true;
    send_packet(console_packet(std::string("boardsim: ") + e.what() + "; the run ends\n"));
    send_packet("W01");
    throw;
  }
  last_stop_ = s;
  if (!connected_) return {};  // halted for the next debugger, which asks with '?'

  if (!s.note.empty()) send_packet(console_packet(s.note + "\n"));
  if (s.kind == StopReply::Kind::Exited) {
    exited_ = true;
    log_ << "gdb: the run ended" << (s.note.empty() ? "" : ": " + s.note) << std::endl;
  }
  return stop_reply(s);
}

// bs / bc: one step back, or back to the previous stop.
std::string Server::reverse(std::string_view args) {
  if (exited_) return stop_reply(last_stop_);
  if (args != "s" && args != "c") return {};
  const StopReply s = args == "s" ? target_.reverse_step() : target_.reverse_resume();
  if (s.kind == StopReply::Kind::NoHistory) return stop_reply(s);  // the core has not moved
  last_stop_ = s;
  return stop_reply(s);
}

std::string Server::handle(std::string_view p, After& after) {
  if (p.empty()) return {};
  const char cmd = p[0];
  const std::string_view args = p.substr(1);
  switch (cmd) {
    case '?':
      return stop_reply(last_stop_);
    case 'g': {
      std::string r;
      for (unsigned i = 0; i < kRegCount; ++i) r += hex_le32(target_.read_register(Reg{i}));
      return r;
    }
    case 'G': {
      if (args.size() != kRegCount * 8) return std::string(kMalformed);
      std::array<std::uint32_t, kRegCount> v{};
      for (unsigned i = 0; i < kRegCount; ++i) {
        const auto x = parse_le32(args.substr(i * 8, 8));
        if (!x) return std::string(kMalformed);
        v[i] = *x;
      }
      for (unsigned i = 0; i < kRegCount; ++i) target_.write_register(Reg{i}, v[i]);
      return "OK";
    }
    case 'p': {
      const auto n = parse_hex32(args);
      if (!n || *n >= kRegCount) return std::string(kMalformed);
      return hex_le32(target_.read_register(Reg{*n}));
    }
    case 'P': {
      const std::size_t eq = args.find('=');
      const auto n = parse_hex32(args.substr(0, eq));
      if (eq == std::string_view::npos || !n || *n >= kRegCount) return std::string(kMalformed);
      const auto v = parse_le32(args.substr(eq + 1));
      if (!v) return std::string(kMalformed);
      target_.write_register(Reg{*n}, *v);
      return "OK";
    }
    case 'm':
      return read_memory(args);
    case 'M':
      return write_memory(args, false);
    case 'X':
      return write_memory(args, true);
    case 'c':
    case 's':
      return resume(args, cmd == 's');
    case 'C':
    case 'S': {  // with a signal, which a bare core has no use for
      const std::size_t semi = args.find(';');
      return resume(semi == std::string_view::npos ? std::string_view{} : args.substr(semi + 1),
                    cmd == 'S');
    }
    case 'Z':
    case 'z':
      return handle_point(args, cmd == 'Z');
    case 'b':
      return reverse(args);
    case 'D':
      after = After::Detach;
      return "OK";
    case 'k':
      after = After::Kill;
      return {};
    case 'H':  // one thread: every choice of thread is it
    case 'T':
      return "OK";
    case 'q':
    case 'Q':
      return handle_query(p);
    case 'v':
      return handle_v(p, after);
    default:
      return {};
  }
}

std::string Server::handle_query(std::string_view p) {
  if (p.starts_with("qSupported")) {
    return "PacketSize=" + hex_number(kPacketSize) +
           ";qXfer:features:read+;qXfer:memory-map:read+;vContSupported+;QStartNoAckMode+" +
           (target_.records_history() ? ";ReverseStep+;ReverseContinue+" : "");
  }
  if (p == "QStartNoAckMode") {
    // This reply is still acked; from the next packet on, neither side acks.
    no_ack_after_reply_ = true;
    return "OK";
  }
  if (p.starts_with("qXfer:features:read:")) {
    std::string_view rest = p.substr(20);
    if (!rest.starts_with("target.xml:")) return "E00";
    return xfer_chunk(target_xml(), rest.substr(11));
  }
  if (p.starts_with("qXfer:memory-map:read::")) return xfer_chunk(memory_map_xml(), p.substr(23));
  if (p == "qC") return "QC1";
  if (p == "qfThreadInfo") return "m1";
  if (p == "qsThreadInfo") return "l";
  if (p.starts_with("qAttached")) return "1";
  if (p.starts_with("qRcmd,")) return monitor(p.substr(6));
  if (p.starts_with("qSymbol")) return "OK";
  return {};
}

std::string Server::handle_v(std::string_view p, After& after) {
  if (p == "vCont?") return "vCont;c;C;s;S";
  if (p.starts_with("vCont;")) {
    // The first action for our one thread (no thread id, 1 or -1) decides.
    std::string_view rest = p.substr(6);
    while (!rest.empty()) {
      const std::size_t semi = rest.find(';');
      std::string_view action = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      const std::size_t colon = action.find(':');
      const std::string_view thread =
          colon == std::string_view::npos ? std::string_view{} : action.substr(colon + 1);
      action = action.substr(0, colon);
      if (!thread.empty() && thread != "1" && thread != "-1") continue;
      if (action == "c" || action.starts_with("C")) return resume({}, false);
      if (action == "s" || action.starts_with("S")) return resume({}, true);
      return std::string(kMalformed);
    }
    return std::string(kMalformed);
  }
  if (p.starts_with("vKill")) {
    after = After::Kill;
    return "OK";
  }
  if (p.starts_with("vFlashErase:")) {
    const auto r = parse_range(p.substr(12));
    if (!r || r->has_rest) return std::string(kMalformed);
    if (!flash_region(r->address, r->length)) return std::string(kRefused);
    const std::vector<std::uint8_t> erased(r->length, 0xFF);
    if (!target_.write_memory(r->address, erased)) return std::string(kRefused);
    return "OK";
  }
  if (p.starts_with("vFlashWrite:")) {
    const std::string_view rest = p.substr(12);
    const std::size_t colon = rest.find(':');
    const auto a = parse_hex32(rest.substr(0, colon));
    if (colon == std::string_view::npos || !a) return std::string(kMalformed);
    const auto data = unescape_binary(rest.substr(colon + 1));
    if (!data) return std::string(kMalformed);
    if (!flash_region(*a, static_cast<std::uint32_t>(data->size()))) return "E.memtype";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data->data());
    if (!target_.write_memory(*a, {bytes, data->size()})) return std::string(kRefused);
    flash_bytes_ += data->size();
    return "OK";
  }
  if (p == "vFlashDone") {
    log_ << "gdb: flash programmed, " << flash_bytes_ << " bytes" << std::endl;
    flash_bytes_ = 0;
    return "OK";
  }
  return {};
}

std::string Server::handle_point(std::string_view args, bool insert) {
  // TYPE,ADDR,KIND[;conditions]: conditions are gdb's business here.
  const std::size_t comma = args.find(',');
  if (comma != 1) return std::string(kMalformed);
  const auto r = parse_range(args.substr(
      2, args.find(';') == std::string_view::npos ? std::string_view::npos : args.find(';') - 2));
  if (!r || r->has_rest) return std::string(kMalformed);
  bool ok = false;
  switch (args[0]) {
    case '0':
    case '1': {
      const bool hardware = args[0] == '1';
      ok = insert ? target_.insert_breakpoint(r->address, hardware)
                  : target_.remove_breakpoint(r->address, hardware);
      break;
    }
    case '2':
    case '3':
    case '4': {
      if (r->length == 0) return std::string(kMalformed);
      const WatchKind k = args[0] == '2'   ? WatchKind::Write
                          : args[0] == '3' ? WatchKind::Read
                                           : WatchKind::Access;
      ok = insert ? target_.insert_watchpoint(k, r->address, r->length)
                  : target_.remove_watchpoint(k, r->address, r->length);
      break;
    }
    default:
      return {};
  }
  return ok ? "OK" : std::string(kRefused);
}

std::string Server::read_memory(std::string_view args) {
  const auto r = parse_range(args);
  if (!r || r->has_rest || r->length > kPacketSize / 2) return std::string(kMalformed);
  std::vector<std::uint8_t> buf(r->length);
  if (!target_.read_memory(r->address, buf)) return std::string(kRefused);
  return to_hex({reinterpret_cast<const char*>(buf.data()), buf.size()});
}

std::string Server::write_memory(std::string_view args, bool binary) {
  const auto r = parse_range(args);
  if (!r || !r->has_rest) return std::string(kMalformed);
  const auto data = binary ? unescape_binary(r->rest) : from_hex(r->rest);
  if (!data || data->size() != r->length) return std::string(kMalformed);
  if (r->length == 0) return "OK";  // gdb probing for X
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data->data());
  return target_.write_memory(r->address, {bytes, data->size()}) ? "OK" : std::string(kRefused);
}

std::string Server::monitor(std::string_view hex) {
  const auto line = from_hex(hex);
  if (!line) return std::string(kMalformed);
  const MonitorResult res = run_monitor(target_, *line);
  // Console output in pieces well inside gdb's packet size (a long peek runs to many KiB).
  constexpr std::size_t kPiece = 1024;
  for (std::size_t at = 0; at < res.output.size(); at += kPiece)
    if (!send_packet(console_packet(std::string_view(res.output).substr(at, kPiece)))) return {};
  return res.ok ? "OK" : "E03";
}

}  // namespace sim::gdb
