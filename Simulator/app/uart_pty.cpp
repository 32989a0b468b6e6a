// Pseudo-terminal for --uart-pty.
#include "app/uart_pty.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace sim {
namespace {

[[noreturn]] void fail(const char* step) {
  throw std::runtime_error(std::string("--uart-pty: ") + step + ": " + std::strerror(errno));
}

}  // namespace

UartPty::UartPty() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master_ < 0) fail("posix_openpt");
  try {
    if (::grantpt(master_) != 0) fail("grantpt");
    if (::unlockpt(master_) != 0) fail("unlockpt");
    const char* name = ::ptsname(master_);
    if (name == nullptr) fail("ptsname");
    path_ = name;
    // Raw mode is set on the terminal side once; it stays while the master is open, through
    // programs opening and closing the terminal.
    const int slave = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) fail(("open " + path_).c_str());
    termios t{};
    bool ok = ::tcgetattr(slave, &t) == 0;
    if (ok) {
      ::cfmakeraw(&t);
      ok = ::tcsetattr(slave, TCSANOW, &t) == 0;
    }
    const int saved = errno;
    ::close(slave);
    errno = saved;
    if (!ok) fail("raw mode");
  } catch (...) {
    ::close(master_);
    throw;
  }
}

UartPty::~UartPty() {
  ::close(master_);
}

bool UartPty::connected() const {
  pollfd p{master_, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && !(p.revents & POLLHUP);
}

void UartPty::write(std::uint8_t byte) {
  if (!connected()) {
    ++dropped_;
    return;
  }
  while (true) {
    const ssize_t n = ::write(master_, &byte, 1);
    if (n == 1) return;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !(give_up_ && give_up_())) {
      // The reader's buffer is full: wait for room (in short polls, to see a stop).
      pollfd p{master_, POLLOUT, 0};
      ::poll(&p, 1, 50);
      if (p.revents & POLLHUP) break;  // it closed the terminal meanwhile
      continue;
    }
    break;
  }
  ++dropped_;
}

std::vector<std::uint8_t> UartPty::read(std::size_t max) {
  std::vector<std::uint8_t> bytes;
  std::uint8_t buf[256];
  while (bytes.size() < max) {
    const ssize_t n = ::read(master_, buf, std::min(sizeof buf, max - bytes.size()));
    if (n > 0) {
      bytes.insert(bytes.end(), buf, buf + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EAGAIN: nothing more for now; EIO: no program has the terminal open
  }
  return bytes;
}

std::size_t UartPty::discard_unsent() {
  return read().size();
}

}  // namespace sim
