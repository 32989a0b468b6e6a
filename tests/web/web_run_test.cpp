// boardsim --web end to end over HTTP: a page's inputs give the traces of the same inputs on
// the command line, bad requests are refused while the run goes on, several pages follow one
// run and steer it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::slurp;

const std::string kStarter = std::string(FIRMWARE_BUILD_DIR) + "/starter.elf";
const std::string kFirmware = std::string(FIRMWARE_BUILD_DIR) + "/firmware.elf";

// Gives the lines in their order in the text, without their newlines; the part is matched as plain
// text, not as a pattern.
std::vector<std::string> lines_matching(const std::string& text, const std::string& part) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l.find(part) != std::string::npos) found.push_back(l);
  return found;
}

// Sends raw bytes to the server and returns what it answers first (a request the HTTP
// client would not make).
std::string raw_request(int port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // A failed connection leaves the answer empty. MSG_NOSIGNAL keeps a connection closed by the
  // server during the send from killing the test with SIGPIPE, and the result of the send is
  // dropped because a refusal may come before all bytes are read.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char buf[512];
    // One recv may return just the start of the answer, which is where the status line is that
    // callers look for.
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) answer.assign(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// Frames from a page's stream, read on a thread of their own until `enough` says so or the
// stream ends.
class Stream {
 public:
  Stream(int port, std::function<bool(const std::vector<json>&)> enough)
      : thread_([this, port, enough] {
          httplib::Client c("127.0.0.1", port);
          // Ends the request when nothing arrives for 10 s, so that joining the thread on a silent
          // stream does not block for good.
          c.set_read_timeout(10);
          // Chunks need not end where events end, so an incomplete event waits here for the next
          // chunk.
          std::string pending;
          c.Get("/events", [&](const char* data, std::size_t n) {
            pending.append(data, n);
            std::size_t end;
            std::lock_guard lock(mutex_);
            // A blank line ends an event. One chunk may complete several of them, and what follows
            // the last blank line stays in pending.
            while ((end = pending.find("\n\n")) != std::string::npos) {
              const std::string event = pending.substr(0, end);
              pending.erase(0, end + 2);
              if (event.starts_with("data: ")) frames_.push_back(json::parse(event.substr(6)));
            }
            // Returning false makes the client drop the connection, which ends the thread. The
            // predicate runs with the mutex held, so it must not call back into this object.
            return !enough(frames_);
          });
        }) {}
  // Destroying a thread that is still joinable would terminate the process, for example after an
  // ASSERT has left the test early.
  ~Stream() {
    if (thread_.joinable()) thread_.join();
  }
  // Blocks until the stream is over, so the result is complete.
  std::vector<json> frames() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return frames_;
  }
  // Copies what has arrived so far under the lock while the thread goes on reading.
  std::vector<json> now() {
    std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  std::mutex mutex_;
  std::vector<json> frames_;
  // Declared last so that the mutex and the frames are constructed before the thread that uses
  // them starts.
  std::thread thread_;
};

class WebRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kStarter) || !fs::exists(kFirmware))
      GTEST_SKIP() << "no images in " << FIRMWARE_BUILD_DIR;
    // The process id and the test name keep cases that run in parallel out of each other's files.
    dir_ = fs::temp_directory_path() /
           ("web_run_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // A positive pid_ means a child that nobody has collected yet. The check matters because kill
    // with -1 would signal every process it is permitted to reach.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // The path is still empty when SetUp skipped the test.
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string file(const std::string& name) const { return (dir_ / name).string(); }

  // Starts boardsim with `args` and the images, stderr into a file; returns the port it serves
  // the page on (0 when it did not say).
  int start(std::vector<std::string> args) {
    args.insert(args.begin(), BOARDSIM_EXE);
    args.push_back(kStarter);
    args.push_back(kFirmware);
    // The close-on-exec flag drops this descriptor in the new program; the copy that dup2 makes as
    // descriptor 2 does not inherit the flag and stays open.
    const int e = ::open(file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(e, 2);
      // The pointers refer to the strings in args, which live until execv replaces the process,
      // and execv needs the null at the end. If it fails, _exit leaves without running the test's
      // own exit handlers.
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(e);
    const std::regex url(R"(web view on http://127\.0\.0\.1:(\d+)/)");
    // Polls for at least 10 s in steps of 2 ms, and stops early when the child has ended without
    // printing its address.
    for (int i = 0; i < 5000; ++i) {
      std::smatch m;
      const std::string err = slurp(file("stderr"));
      if (std::regex_search(err, m, url)) return std::stoi(m[1]);
      // Zeroed because waitid with WNOHANG also returns 0 when the child is still running; a
      // matching si_pid is what shows that it has ended.
      siginfo_t ended{};  // left for wait() to collect
      if (::waitid(P_PID, static_cast<id_t>(pid_), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          ended.si_pid == pid_)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
  }
  // The exit status of the run started last.
  int wait() {
    int ws = 0;
    ::waitpid(pid_, &ws, 0);
    // Tells TearDown that there is no child left to kill.
    pid_ = -1;
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  }
  // Runs the same program to its end through the shell. The arguments are put in single quotes, so
  // none may contain one. Its messages go to a file of their own and leave those of start()
  // intact.
  int run(std::vector<std::string> args) {
    args.insert(args.begin(), BOARDSIM_EXE);
    args.push_back(kStarter);
    args.push_back(kFirmware);
    std::string cmd;
    for (const std::string& a : args) cmd += "'" + a + "' ";
    const int ws = std::system((cmd + ">/dev/null 2>" + file("cli.err")).c_str());
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  }

  fs::path dir_;
  pid_t pid_ = -1;
};

TEST_F(WebRun, PageInputsGiveTheTracesOfTheSameInputsOnTheCommandLine) {
  const int port = start({"--web", "127.0.0.1:0", "--time", "1500ms", "--vcd", file("web.vcd"),
                          "--events", file("web.jsonl")});
  ASSERT_NE(port, 0) << slurp(file("stderr"));
  httplib::Client c("127.0.0.1", port);
  // A request without an answer gives -1, which fails the comparison instead of dereferencing an
  // empty result.
  const auto post = [&](const std::string& body) {
    const auto res = c.Post("/command", body, "application/json");
    return res ? res->status : -1;
  };
  // Lets the run get under way, so that the inputs land in the middle of it; the two waits take
  // 350 ms together, against a run of 1500 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(post(R"({"send":"A\\x00\\\\"})"), 204);
  EXPECT_EQ(post(R"({"switch":"LED_2__4_","closed":true})"), 204);
  // Bad requests in between: refused, logged, and the run goes on as if they were not there.
  EXPECT_EQ(post(R"({"jump":1})"), 400);
  EXPECT_EQ(post("not json at all"), 400);
  EXPECT_EQ(c.Get("/nope")->status, 404);
  EXPECT_NE(
      raw_request(port, "GET /../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n").find("HTTP/1.1 400"),
      std::string::npos);
  const std::string huge =
      "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n";
  EXPECT_NE(raw_request(port, huge).find("HTTP/1.1 4"), std::string::npos);
  // Spaces alone would be refused with 400 as not JSON, so 413 shows that the size is judged
  // first.
  EXPECT_EQ(c.Post("/command", std::string(100'000, ' '), "application/json")->status, 413);
  EXPECT_EQ(c.Get("/")->status, 200) << "the page is still served";
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(post(R"({"switch":"PC14","closed":false})"), 204);
  // The traces are read after the exit, when they have been written out in full.
  ASSERT_EQ(wait(), 0) << slurp(file("stderr"));

  const std::string err = slurp(file("stderr"));
  for (const char* refused : {"web: 400 POST /command from 127.0.0.1: unknown command",
                              "web: 404 GET /nope", "web: 400 GET /../../etc/passwd",
                              "web: 413 POST /command", "(request too large or malformed)"})
    EXPECT_NE(err.find(refused), std::string::npos) << refused << "\n" << err;

  // Each input of the page, as the option that gives it.
  std::vector<std::string> replay = {"--time",        "1500ms",   "--vcd",
                                     file("cli.vcd"), "--events", file("cli.jsonl")};
  const std::regex option(R"(boardsim: web: (--uart-rx|--pin) (\S+))");
  for (const std::string& line : lines_matching(err, "boardsim: web: --")) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, option)) << line;
    replay.push_back(m[1]);
    replay.push_back(m[2]);
  }
  // Six fixed arguments plus an option and a value for each of three inputs: the send, the press
  // and the release. A refused request that had been logged as an input would raise the count.
  ASSERT_EQ(replay.size(), 12u) << err;
  // Six free decimals and then 075, because an input takes effect 75 ns after a whole microsecond.
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(--uart-rx \d\.\d{6}075s:41,00,5C\n)"))) << err;
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(--pin LED_2__4_=low@\d\.\d{9}s\n)"))) << err;
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(--pin LED_2__4_=open@\d\.\d{9}s\n)"))) << err;

  const std::string log = slurp(file("web.jsonl"));
  EXPECT_EQ(lines_matching(log, R"("type":"uart_in")").size(), 3u) << "the bytes sent, in";
  EXPECT_EQ(lines_matching(log, R"("type":"switch")").size(), 2u) << "pressed and released";
  ASSERT_EQ(run(replay), 0) << slurp(file("cli.err"));
  // Comparing inside EXPECT_TRUE keeps a failure from printing both waveform files.
  EXPECT_TRUE(slurp(file("web.vcd")) == slurp(file("cli.vcd"))) << "the waveforms differ";
  EXPECT_EQ(log, slurp(file("cli.jsonl")));
}

TEST_F(WebRun, SeveralPagesFollowOneRunAndSteerIt) {
  const int port = start({"--web", "127.0.0.1:0", "--time", "20s"});
  ASSERT_NE(port, 0) << slurp(file("stderr"));
  httplib::Client c("127.0.0.1", port);
  const auto board = json::parse(c.Get("/board")->body);
  EXPECT_EQ(board["board"], "output-board");
  ASSERT_EQ(board["gates"].size(), 32u);
  EXPECT_EQ(board["gates"][0], "Gate01");
  EXPECT_EQ(board["leds"], json({"LED_Ar", "LED_Noise", "LED_RTxD", "LED_Cd"}));
  EXPECT_EQ(board["switches"][1]["label"], "LED_2__4_");
  for (const char* path : {"/", "/index.html", "/app.js", "/style.css"})
    EXPECT_EQ(c.Get(path)->status, 200) << path;

  // Two pages at once, each until the run has ended; the first also steers it.
  const auto ended = [](const std::vector<json>& f) {
    return !f.empty() && f.back()["state"] == "done";
  };
  // Both pages connect early in the run, since each is later expected to have received every
  // heartbeat.
  Stream one(port, ended), two(port, ended);
  // Polls the first page's latest frame for at least 10 s; a null result means that the condition
  // was not met in that time.
  const auto wait_for = [&](auto ok) {
    for (int i = 0; i < 2000; ++i) {
      const auto frames = one.now();
      if (!frames.empty() && ok(frames.back())) return frames.back();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return json();
  };
  const json running = wait_for([](const json& f) { return f["t"].get<double>() > 0.3; });
  ASSERT_FALSE(running.is_null());
  const std::string gates = running["gates"];
  EXPECT_EQ(gates.size(), 32u);
  EXPECT_EQ(std::count(gates.begin(), gates.end(), '1'), 1) << "one gate lit at a time: " << gates;
  EXPECT_EQ(running["leds"].size(), 4u);
  EXPECT_EQ(running["choice"], "1");

  ASSERT_EQ(c.Post("/command", R"({"run":false})", "application/json")->status, 204);
  // The 204 does not show that the pause is in effect, so a frame that says so is awaited before
  // its time is taken as the reference.
  const json paused = wait_for([](const json& f) { return f["paused"] == true; });
  ASSERT_FALSE(paused.is_null());
  EXPECT_EQ(paused["state"], "paused");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(one.now().back()["t"], paused["t"]) << "time stands still while paused";

  // Set while paused, so that the rest of the run is unpaced from its first step.
  ASSERT_EQ(c.Post("/command", R"({"speed":"fast"})", "application/json")->status, 204);
  ASSERT_EQ(c.Post("/command", R"({"run":true})", "application/json")->status, 204);
  ASSERT_EQ(wait(), 0) << slurp(file("stderr"));  // 20 s, unpaced from here

  for (Stream* s : {&one, &two}) {
    const std::vector<json> frames = s->frames();
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames.back()["state"], "done");
    EXPECT_EQ(frames.back()["choice"], "fast");
    EXPECT_GE(frames.back()["t"].get<double>(), 20.0);
    // The 22nd heartbeat falls at 0.79 + 21 * 0.88 = 19.27 s, and the next would come at 20.15 s,
    // after the end of the run.
    std::size_t heartbeats = 0;
    for (std::size_t i = 1; i < frames.size(); ++i) {
      EXPECT_GE(frames[i]["t"], frames[i - 1]["t"]);
      for (const json& b : frames[i]["serial"]) heartbeats += b[1] == 0x0A && b[2] == 0;
    }
    // Every byte sent reaches every page once: a heartbeat each 880 ms from 0.79 s on.
    EXPECT_EQ(heartbeats, 22u);
    EXPECT_EQ(frames.back()["out"], 22);
  }
}

// The page is drawn from the board that runs: a board file's gates, LEDs and switches.
TEST_F(WebRun, ThePageIsTheBoardFilesBoard) {
  {
    // The temporary stream closes the file at the end of this statement, before boardsim opens it.
    std::ofstream(file("relay2.json")) << R"({"name": "relay2",
 "gates": [{"name": "Relay1", "pin": "PA0"}, {"name": "Relay2", "pin": "PA1"}],
 "switches": [{"label": "Button", "pin": "PC14"}],
 "serial": {"tx": {"name": "Ser_TX", "pin": "PA9"}, "rx": {"name": "Ser_RX", "pin": "PA10"},
            "baud": 16667}})";
  }
  const int port = start({"--web", "127.0.0.1:0", "--board", file("relay2.json")});
  ASSERT_NE(port, 0) << slurp(file("stderr"));
  httplib::Client c("127.0.0.1", port);
  const auto board = json::parse(c.Get("/board")->body);
  EXPECT_EQ(board["board"], "relay2");
  EXPECT_EQ(board["gates"], json({"Relay1", "Relay2"}));
  // The board file lists no LEDs, so the four of the output board must not appear.
  EXPECT_TRUE(board["leds"].empty());
  EXPECT_EQ(board["switches"], json::parse(R"([{"label":"Button","pin":"PC14"}])"));
  EXPECT_EQ(
      c.Post("/command", R"({"switch":"LED_2__4_","closed":true})", "application/json")->status,
      400)
      << "a switch of another board";
  EXPECT_EQ(c.Post("/command", R"({"switch":"Button","closed":true})", "application/json")->status,
            204);
  ::kill(pid_, SIGINT);
  // No --time was given, so the run is ended by SIGINT, and that counts as a normal exit.
  EXPECT_EQ(wait(), 0) << slurp(file("stderr"));
}

TEST_F(WebRun, AnAddressInUseIsAnErrorBeforeAnythingRuns) {
  // Binding to port 0 lets the system choose a free port, which stays taken while this socket is
  // open; getsockname then tells which one it is.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  // The returned port is ignored: start() notices that the child has ended and leaves its status
  // for wait().
  start({"--web", std::to_string(port), "--time", "1s", "--vcd", file("w.vcd")});
  EXPECT_EQ(wait(), 1);
  const std::string err = slurp(file("stderr"));
  EXPECT_NE(err.find("--web: web: cannot listen on 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << err;
  // The waveform file must not even have been created, so the address has to be claimed before the
  // outputs are opened.
  EXPECT_FALSE(fs::exists(file("w.vcd"))) << "nothing ran";
  ::close(holder);
}

}  // namespace
