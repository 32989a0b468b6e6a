// The debugger's side of the wire for the server tests: a loopback socket speaking packets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/gdb/rsp.h"

namespace sim::gdb::testing {

class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void send_raw(std::string_view bytes) {
    (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // As gdb frames: no run lengths; binary data comes escaped already.
  void send(std::string_view payload) {
    constexpr char digits[] = "0123456789abcdef";
    const std::uint8_t sum = checksum(payload);
    std::string frame = "$";
    frame.append(payload).append(1, '#').append(1, digits[sum >> 4]).append(1, digits[sum & 15]);
    send_raw(frame);
  }

  // The next event from the server within five seconds; Kind::BadPacket stands for a
  // timeout or a closed connection (then `closed` is set).
  PacketReader::Event next_event() {
    while (events_.empty()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return {PacketReader::Event::Kind::BadPacket, "<timeout>"};
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        return {PacketReader::Event::Kind::BadPacket, "<closed>"};
      }
      reader_.feed({buf, static_cast<std::size_t>(n)}, events_);
    }
    auto e = std::move(events_.front());
    events_.erase(events_.begin());
    return e;
  }

  // The next reply packet, decoded; acks it unless in no-ack mode. "O" console output on the
  // way is collected in `console`; acks from the server are counted.
  std::string reply() {
    while (true) {
      auto e = next_event();
      using K = PacketReader::Event::Kind;
      if (e.kind == K::Ack) {
        ++acks_seen;
        continue;
      }
      if (e.kind != K::Packet) return e.payload.empty() ? "<bad packet>" : e.payload;
      if (acks) send_raw("+");
      const std::string p = decode_reply(e.payload).value_or("<undecodable>");
      if (p.size() > 1 && p[0] == 'O' && p != "OK") {
        console += from_hex(p.substr(1)).value_or("<bad hex>");
        continue;
      }
      return p;
    }
  }

  std::string command(std::string_view payload) {
    send(payload);
    return reply();
  }

  // True once the server closes the connection (within five seconds).
  bool wait_closed() {
    while (!closed)
      if (next_event().payload == "<timeout>") return false;
    return true;
  }

  bool acks = true;
  bool closed = false;
  int acks_seen = 0;
  std::string console;

 private:
  int fd_ = -1;
  bool connected_ = false;
  PacketReader reader_;
  std::vector<PacketReader::Event> events_;
};

}  // namespace sim::gdb::testing
