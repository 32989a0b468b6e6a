// The browser view's HTTP server on cpp-httplib: the page's files, the board's layout, a stream
// of frames (server-sent events) per page, and commands by POST.
#include "app/web/server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "app/web/assets.h"

namespace sim::web {
namespace {

// Threads serving requests: every open page holds one for its stream.
constexpr std::size_t kThreads = 24;
// Commands waiting for the run at most; more are refused (503) until it takes them.
constexpr std::size_t kMaxPending = 4096;
// A stream with no new frame for this long gets a comment line, which finds dead pages.
constexpr auto kIdle = std::chrono::seconds(1);
// How long the end waits for the pages to get the last frame.
constexpr auto kDrain = std::chrono::milliseconds(300);
constexpr unsigned kLogPerSecond = 20;
// Frames are made 30 times a second; a page may ask for fewer.
constexpr double kMaxFps = 30;

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Server::Server(const BoardSpec& board, const gdb::ListenAddress& where, std::FILE* log)
    : board_(board),
      layout_(layout_json(board)),
      log_(log),
      host_(where.host),
      http_(std::make_unique<httplib::Server>()) {
  httplib::Server& h = *http_;
  h.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  // An idle connection holds a thread, and stopping waits for it: one kept open for the next
  // request waits 10 ms at most, one that sends nothing 1 s.
  h.set_keep_alive_timeout(0);
  h.set_read_timeout(1);
  h.set_write_timeout(2);  // a page that stops reading is dropped, not waited for
  h.set_payload_max_length(kMaxBody);
  // The library's default adds SO_REUSEPORT, with which a second boardsim on the same port
  // would share it silently; an address in use must be an error instead.
  h.set_socket_options([](int sock) {
    const int one = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  });
  routes();
  errno = 0;
  int port = where.port;
  const bool bound =
      where.port == 0 ? (port = h.bind_to_any_port(host_)) > 0 : h.bind_to_port(host_, where.port);
  if (!bound) {
    const int e = errno;
    throw std::runtime_error("web: cannot listen on " + host_ + ":" + std::to_string(where.port) +
                             (e ? std::string(": ") + std::strerror(e) : std::string()));
  }
  port_ = static_cast<std::uint16_t>(port);
  thread_ = std::thread([this] { http_->listen_after_bind(); });
}

Server::~Server() {
  {
    std::unique_lock lock(hub_.mutex);
    hub_.closing = true;
    hub_.changed.notify_all();
    // The streams send what was published last, then end.
    hub_.changed.wait_for(lock, kDrain, [&] { return hub_.pages == 0; });
  }
  http_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string Server::url() const {
  return "http://" + host_ + ":" + std::to_string(port_) + "/";
}

void Server::refuse(const std::string& what) {
  std::lock_guard lock(log_mutex_);
  const double now = wall_seconds();
  if (now - log_window_ >= 1) {
    if (unlogged_ > 0)
      std::fprintf(log_, "boardsim: web: %u more requests refused or ignored\n", unlogged_);
    log_window_ = now;
    logged_ = unlogged_ = 0;
  }
  if (logged_ < kLogPerSecond) {
    std::fprintf(log_, "boardsim: web: %s\n", what.c_str());
    std::fflush(log_);
    ++logged_;
  } else {
    ++unlogged_;
  }
}

void Server::routes() {
  httplib::Server& h = *http_;
  // Nothing is served from the file system, so ".." reaches nothing; it is refused all the
  // same, as a request no page makes.
  h.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (req.path.find("..") == std::string::npos)
      return httplib::Server::HandlerResponse::Unhandled;
    res.status = 400;
    res.set_content("bad path\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  h.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    if (res.status < 400) return;
    std::string line = std::to_string(res.status) + " " + req.method + " " +
                       req.path.substr(0, 120) +
                       (req.remote_addr.empty() ? " (request too large or malformed)"
                                                : " from " + req.remote_addr);
    if (res.status == 400 && req.path == "/command") line += ": " + res.body.substr(0, 200);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    refuse(line);
  });
  h.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty())
      res.set_content(res.status == 404 ? "not found\n" : "refused\n", "text/plain");
  });

  for (const Asset& a : assets()) {
    const auto serve = [&a](const httplib::Request&, httplib::Response& res) {
      res.set_content(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size(),
                      std::string(content_type(a.path)).c_str());
      res.set_header("Cache-Control", "no-cache");
    };
    h.Get(std::string(a.path), serve);
    if (a.path == "/index.html") h.Get("/", serve);
  }
  h.Get("/board", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(layout_, "application/json");
  });
  h.Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
    // ?fps=N: at most N frames a second (1 to the rate frames are made at); the serial bytes
    // of the frames left out come with the next.
    double fps = kMaxFps;
    if (req.has_param("fps")) {
      try {
        fps = std::clamp(std::stod(req.get_param_value("fps")), 1.0, kMaxFps);
      } catch (const std::exception&) {
        res.status = 400;
        res.set_content("fps: expected a number\n", "text/plain");
        return;
      }
    }
    {
      std::lock_guard lock(hub_.mutex);
      ++hub_.pages;
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, seen = std::uint64_t{0}, cursor = std::uint64_t{0},
         gap = std::chrono::duration<double>(1 / fps),
         last = std::chrono::steady_clock::time_point{}](std::size_t,
                                                         httplib::DataSink& sink) mutable {
          const auto due =
              last + std::chrono::duration_cast<std::chrono::steady_clock::duration>(gap);
          if (std::chrono::steady_clock::now() < due) std::this_thread::sleep_until(due);
          last = std::chrono::steady_clock::now();
          std::string out;
          if (!stream(seen, cursor, out)) {
            sink.done();
            return true;
          }
          return sink.write(out.data(), out.size());
        },
        [this](bool) {
          std::lock_guard lock(hub_.mutex);
          --hub_.pages;
          hub_.changed.notify_all();
        });
  });
  h.Post("/command", [this](const httplib::Request& req, httplib::Response& res) {
    try {
      Command c = parse_command(req.body, board_);
      std::lock_guard lock(commands_mutex_);
      if (commands_.size() >= kMaxPending) {
        res.status = 503;
        res.set_content("too many commands waiting\n", "text/plain");
        return;
      }
      commands_.push_back(std::move(c));
      res.status = 204;
    } catch (const CommandError& e) {
      res.status = 400;
      res.set_content(std::string(e.what()) + "\n", "text/plain");
    }
  });
}

bool Server::stream(std::uint64_t& seen, std::uint64_t& cursor, std::string& out) {
  std::unique_lock lock(hub_.mutex);
  if (!hub_.changed.wait_for(lock, kIdle, [&] { return hub_.closing || hub_.seq != seen; })) {
    out = ": idle\n\n";
    return true;
  }
  if (hub_.seq == seen) return false;  // closing, and the last frame went out
  seen = hub_.seq;
  const Frame frame = hub_.frame;
  cursor = std::max(cursor, hub_.serial_first);
  const auto from = hub_.serial.begin() + static_cast<std::ptrdiff_t>(cursor - hub_.serial_first);
  const std::vector<SerialByte> serial(from, hub_.serial.end());
  cursor = hub_.serial_first + hub_.serial.size();
  lock.unlock();
  out = "data: " + frame_json(frame, serial) + "\n\n";
  return true;
}

void Server::publish(const Frame& f, std::vector<SerialByte> serial) {
  {
    std::lock_guard lock(hub_.mutex);
    hub_.frame = f;
    for (const SerialByte& b : serial) hub_.serial.push_back(b);
    while (hub_.serial.size() > kSerialKept) {
      hub_.serial.pop_front();
      ++hub_.serial_first;
    }
    ++hub_.seq;
  }
  hub_.changed.notify_all();
}

std::vector<Command> Server::take_commands() {
  std::vector<Command> taken;
  std::lock_guard lock(commands_mutex_);
  taken.swap(commands_);
  return taken;
}

std::size_t Server::pages() const {
  std::lock_guard lock(hub_.mutex);
  return hub_.pages;
}

std::string_view content_type(std::string_view path) {
  const auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  return "application/octet-stream";
}

}  // namespace sim::web
