// Pseudo-terminal for --uart-pty.
#include "app/uart_pty.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace boardsim {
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
    slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) fail(("open " + path_).c_str());
    termios t{};
    if (::tcgetattr(slave_, &t) != 0) fail("tcgetattr");
    ::cfmakeraw(&t);
    if (::tcsetattr(slave_, TCSANOW, &t) != 0) fail("tcsetattr");
  } catch (...) {
    if (slave_ >= 0) ::close(slave_);
    ::close(master_);
    throw;
  }
}

UartPty::~UartPty() {
  ::close(slave_);
  ::close(master_);
}

void UartPty::write(std::uint8_t byte) {
  while (true) {
    const ssize_t n = ::write(master_, &byte, 1);
    if (n == 1) return;
    if (n < 0 && errno == EINTR) continue;
    ++dropped_;
    return;
  }
}

std::vector<std::uint8_t> UartPty::read() {
  std::vector<std::uint8_t> bytes;
  std::uint8_t buf[256];
  while (true) {
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n > 0) {
      bytes.insert(bytes.end(), buf, buf + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return bytes;  // EAGAIN: nothing more for now
  }
}

}  // namespace boardsim
