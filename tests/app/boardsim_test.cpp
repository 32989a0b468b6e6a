// The boardsim binary end to end: bad input exits cleanly, a run on the real images leaves
// a summary and complete traces, Ctrl-C stops a run without losing them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "soc/elf.h"

namespace {

namespace fs = std::filesystem;

const std::string kStarter = std::string(FIRMWARE_BUILD_DIR) + "/starter.elf";
const std::string kFirmware = std::string(FIRMWARE_BUILD_DIR) + "/firmware.elf";

using testsupport::slurp;

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

struct Result {
  int status = -1;  // exit status; -1 when killed by a signal
  std::string out, err;
};

class CliRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("boardsim_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static bool have_images() { return fs::exists(kStarter) && fs::exists(kFirmware); }
  std::string file(const std::string& name) const { return (dir_ / name).string(); }
  // Runs 10 s at once with `inputs`, and 4 s saved with `saving` then 6 s resumed with
  // `resumed`; the two must agree from 4 s on.
  void run_resumed_against_whole(const std::vector<std::string>& inputs,
                                 const std::vector<std::string>& saving,
                                 const std::vector<std::string>& resumed,
                                 std::size_t switch_events);

  // Starts boardsim with stdout and stderr in files (SIGINT ignored, as for a background
  // job, when asked); returns its pid.
  pid_t start(const std::vector<std::string>& args, bool ignore_sigint = false) {
    // Truncated before the fork: a look at stderr must never see the previous run's text.
    const int o = ::open(file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int e = ::open(file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (ignore_sigint) ::signal(SIGINT, SIG_IGN);
      ::dup2(o, 1);
      ::dup2(e, 2);
      std::vector<char*> argv{const_cast<char*>(BOARDSIM_EXE)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(BOARDSIM_EXE, argv.data());
      ::_exit(127);
    }
    ::close(o);
    ::close(e);
    return pid;
  }
  Result wait(pid_t pid) {
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    Result r;
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    r.out = slurp(file("stdout"));
    r.err = slurp(file("stderr"));
    return r;
  }
  Result run(const std::vector<std::string>& args) { return wait(start(args)); }
  // Waits until boardsim says it is running (its handlers are in place by then).
  void await_running(pid_t pid) {
    while (slurp(file("stderr")).find("running until interrupted") == std::string::npos) {
      int ws = 0;
      ASSERT_EQ(::waitpid(pid, &ws, WNOHANG), 0)
          << "boardsim ended on its own: " << slurp(file("stderr"));
      ::usleep(1000);
    }
  }
  // Both traces end where a finished run ends them.
  void expect_complete_traces() {
    const std::string vcd = slurp(file("w.vcd"));
    EXPECT_NE(vcd.find("$enddefinitions $end"), std::string::npos) << "waveform empty";
    EXPECT_TRUE(vcd.ends_with("\n")) << "waveform cut short";
    const std::string log = slurp(file("e.jsonl"));
    EXPECT_NE(log.find("\"type\":\"gate\""), std::string::npos) << "event log empty";
    EXPECT_TRUE(log.ends_with("}\n")) << "event log cut short";
  }

 private:
  fs::path dir_;
};

struct BadRun {
  std::vector<std::string> args;
  int status;
  std::string error_part;
  bool needs_images;
};

TEST_F(CliRun, BadInputExitsWithAMessage) {
  { std::ofstream(file("not.elf")) << "plain text\n"; }
  const std::string dir = file("dir");
  fs::create_directories(dir);
  const std::vector<BadRun> cases = {
      {{"--bogus", "a.elf"}, 2, "--bogus", false},
      {{"--time", "5x", "a.elf"}, 2, "\"5x\"", false},
      {{"--uart-rx", "1s:4", "a.elf"}, 2, "--uart-rx", false},
      {{"--time", "1ms", "/nonexistent/image.elf"}, 1, "/nonexistent/image.elf", false},
      {{"--time", "1ms", file("not.elf")}, 1, "not.elf", false},
      {{"--time", "1ms", "/dev/zero"}, 1, "/dev/zero: file is larger than any image", false},
      {{"--time", "1ms", "/"}, 1, "/: is a directory", false},
      {{"--time", "1ms", "--vcd", "/dev/stdout", kStarter, kFirmware},
       2,
       "--vcd: /dev/stdout is standard output",
       true},
      {{"--time", "1ms", "--events", file("stdout"), kStarter, kFirmware},
       2,
       "is standard output",
       true},
      {{"--time", "1ms", "--peek", "No_Such_Symbol", kStarter, kFirmware},
       2,
       "No_Such_Symbol",
       true},
      {{"--time", "1ms", "--peek", "USART1.IRS", kStarter, kFirmware},
       2,
       "boardsim: --peek: USART1 has no register \"IRS\"; its registers are CR1, CR2, CR3, BRR",
       true},
      {{"--time", "1ms", "--vcd", "/nonexistent/w.vcd", kStarter, kFirmware},
       1,
       "/nonexistent/w.vcd",
       true},
      {{"--time", "1ms", "--events", "/nonexistent/e.jsonl", kStarter, kFirmware},
       1,
       "/nonexistent/e.jsonl",
       true},
      {{"--time", "1ms", "--uart-out", "/nonexistent/u.bin", kStarter, kFirmware},
       1,
       "/nonexistent/u.bin",
       true},
      {{"--time", "1ms", "--uart-rx", "1ms:@/nonexistent/in.bin", kStarter, kFirmware},
       1,
       "--uart-rx: /nonexistent/in.bin: cannot open: No such file or directory",
       true},
      // Traces and serial input name the option, the file and the reason.
      {{"--time", "1ms", "--events", dir, kStarter, kFirmware},
       1,
       "boardsim: --events: cannot write " + dir + ": Is a directory\n",
       true},
      {{"--time", "1ms", "--vcd", dir, kStarter, kFirmware},
       1,
       "boardsim: --vcd: cannot write " + dir + ": Is a directory\n",
       true},
      {{"--time", "1ms", "--uart-rx", "1ms:@" + dir, "a.elf"},
       1,
       "boardsim: --uart-rx: " + dir + ": is a directory\n",
       false},
      {{"--time", "1ms", "--uart-rx", "1ms:@/dev/zero", "a.elf"},
       1,
       "boardsim: --uart-rx: /dev/zero: more than 16 MiB, the most a serial input sends\n",
       false},
  };
  for (const BadRun& c : cases) {
    if (c.needs_images && !have_images()) continue;
    const Result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " ... " << c.args.back() << "\n" << r.err;
    EXPECT_NE(r.err.find(c.error_part), std::string::npos) << r.err;
  }
}

TEST_F(CliRun, OneSecondOnTheBoardLeavesSummaryAndTraces) {
  if (!have_images()) GTEST_SKIP() << "no images in " << FIRMWARE_BUILD_DIR;
  const Result r =
      run({"--time", "1s", "--events", file("e.jsonl"), "--vcd", file("w.vcd"), "--peek", "OUT_Reg",
           "--peek", "LED_Cd", "--peek", "USART1.ISR", kStarter, kFirmware});
  ASSERT_EQ(r.status, 0) << r.err;
  // Standard output is a file: plain summary, no live view.
  EXPECT_EQ(r.out.find("\x1b["), std::string::npos);
  for (const char* part :
       {"simulated time  1.000000 s", "cycles ", "instructions ", "wall time ", "x real time",
        "gate steps ", "bytes out       1\n", "bytes in        0\n", "stopped by      time",
        "core clock      48 MHz\n", "peek OUT_Reg (4 bytes)\n  0x",
        "peek USART1.ISR\n  0x4001381C: 0x"})
    EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;

  // A byte variable is read at its own address and size, not as the word around it.
  const auto cd = sim::read_elf(kFirmware).symbol_info("LED_Cd");
  ASSERT_TRUE(cd && cd->size == 1);
  char peek[64];
  std::snprintf(peek, sizeof peek, "peek LED_Cd (1 byte)\n  0x%08X: 0x", cd->value);
  const std::size_t at_peek = r.out.find(peek);
  ASSERT_NE(at_peek, std::string::npos) << peek << "\n" << r.out;
  EXPECT_EQ(r.out.find('\n', at_peek + std::strlen(peek)), at_peek + std::strlen(peek) + 2)
      << "one byte, two hex digits";

  // Event log: well-formed lines in time order, the heartbeat, the walking gate.
  const auto events = lines_of(slurp(file("e.jsonl")));
  ASSERT_FALSE(events.empty());
  unsigned long long last = 0;
  int heartbeats = 0, gates_up = 0;
  for (const std::string& l : events) {
    ASSERT_TRUE(l.starts_with("{\"t_ns\":") && l.ends_with("}")) << l;
    const unsigned long long t = std::stoull(l.substr(8));
    EXPECT_GE(t, last) << l;
    last = t;
    if (l.find("\"type\":\"uart_out\"") != std::string::npos) {
      EXPECT_NE(l.find("\"byte\":10,\"start_ns\":"), std::string::npos) << l;
      EXPECT_GT(t, 700'000'000u) << l;  // the first heartbeat comes about 0.79 s in
      ++heartbeats;
    }
    if (l.find("\"type\":\"gate\"") != std::string::npos &&
        l.find("\"value\":1") != std::string::npos)
      ++gates_up;
  }
  EXPECT_EQ(heartbeats, 1);
  EXPECT_GE(gates_up, 10);  // 80/96 ms steps
  EXPECT_LE(last, 1'000'000'000u);

  // Waveform: the board's wires in order, ending at the end of the run.
  const std::string vcd = slurp(file("w.vcd"));
  EXPECT_NE(vcd.find("$timescale 1 ns $end"), std::string::npos);
  std::size_t at = 0;
  std::vector<std::string> names;
  for (int g = 1; g <= 32; ++g) names.push_back((g < 10 ? "Gate0" : "Gate") + std::to_string(g));
  for (const char* n : {"LED_1__3_", "LED_2__4_", "LED_COM", "LED_Ar", "LED_Noise", "LED_RTxD",
                        "LED_Cd", "USART1_TX", "USART1_RX"})
    names.push_back(n);
  for (const std::string& n : names) {
    const std::size_t p = vcd.find(" " + n + " $end\n", at);
    ASSERT_NE(p, std::string::npos) << n << " missing or out of order";
    at = p;
  }
  EXPECT_TRUE(vcd.ends_with("\n#1000000000\n")) << vcd.substr(vcd.size() - 64);
}

TEST_F(CliRun, SerialBurstsGoOutInTimeOrder) {
  if (!have_images()) GTEST_SKIP() << "no images in " << FIRMWARE_BUILD_DIR;
  // Given last, the 1 s burst still goes first; the one at 1.0001 s finds the line busy.
  const Result r = run({"--time", "2.5s", "--events", file("e.jsonl"), "--uart-rx", "2s:41",
                        "--uart-rx", "1.0001s:43", "--uart-rx", "1s:42", kStarter, kFirmware});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> in;
  for (const std::string& l : lines_of(slurp(file("e.jsonl"))))
    if (l.find("\"type\":\"uart_in\"") != std::string::npos) in.push_back(l);
  const std::vector<std::string> want = {
      R"({"t_ns":1000000000,"type":"uart_in","byte":66})",
      R"({"t_ns":1000599988,"type":"uart_in","byte":67,"requested_ns":1000100000})",
      R"({"t_ns":2000000000,"type":"uart_in","byte":65})",
  };
  EXPECT_EQ(in, want);
}

// Timed after the run's end, an input cannot take effect: a warning names it. At the end
// itself it still does (the line or the switch changes at that instant).
TEST_F(CliRun, InputsAfterTheEndOfTheRunAreNamed) {
  if (!have_images()) GTEST_SKIP() << "no images in " << FIRMWARE_BUILD_DIR;
  const Result r =
      run({"--fast", "--time", "100ms", "--uart-rx", "100ms:41", "--uart-rx", "101ms:42", "--pin",
           "PC13=low@100ms", "--pin", "PC14=low@2s", kStarter, kFirmware});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "boardsim: warning: the --uart-rx burst at 0.101000 s comes after the end of the run "
            "(--time 0.100000 s): it is not sent\n"
            "boardsim: warning: the --pin LED_2__4_ hold at 2.000000 s comes after the end of the "
            "run (--time 0.100000 s): it has no effect\n");
  EXPECT_NE(r.out.find("bytes in        1\n"), std::string::npos) << r.out;
}

std::vector<std::string> events_of(const std::string& log, const char* type) {
  std::vector<std::string> v;
  for (const std::string& l : lines_of(log))
    if (l.find(std::string("\"type\":\"") + type + "\"") != std::string::npos) v.push_back(l);
  return v;
}

TEST_F(CliRun, SerialBytesFromAFileAreAccountedOneByOne) {
  if (!have_images()) GTEST_SKIP() << "no images in " << FIRMWARE_BUILD_DIR;
  { std::ofstream(file("in.bin"), std::ios::binary) << std::string("A\0\xFF", 3); }
  const Result r =
      run({"--fast", "--time", "1s", "--events", file("e.jsonl"), "--uart-rx",
           "500ms:@" + file("in.bin"), "--uart-out", file("out.bin"), kStarter, kFirmware});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(file("out.bin")), "\n");  // the one heartbeat, raw
  const std::string log = slurp(file("e.jsonl"));
  const auto in = events_of(log, "uart_in"), rx = events_of(log, "usart_rx");
  ASSERT_EQ(in.size(), 3u) << log;
  ASSERT_EQ(rx.size(), 3u) << log;
  const char* bytes[] = {"\"byte\":65", "\"byte\":0", "\"byte\":255"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(in[i].find(bytes[i]), std::string::npos) << in[i];
    EXPECT_NE(rx[i].find(bytes[i]), std::string::npos) << rx[i];
    EXPECT_NE(rx[i].find("\"into\":\"rdr\""), std::string::npos)
        << rx[i];  // the firmware reads each
  }
  EXPECT_NE(in[0].find("\"t_ns\":500000000,"), std::string::npos) << in[0];
  EXPECT_NE(r.out.find("bytes in        3\n"), std::string::npos) << r.out;

  // To standard output the bytes come alone; the summary goes to standard error.
  const Result s = run({"--time", "1s", "--uart-out", "-", kStarter, kFirmware});
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.out, "\n");
  EXPECT_NE(s.err.find("bytes out       1\n"), std::string::npos) << s.err;
}

TEST_F(CliRun, PinHoldsAreLoggedAsTheyTakeEffect) {
  if (!have_images()) GTEST_SKIP() << "no images in " << FIRMWARE_BUILD_DIR;
  const Result r = run({"--fast", "--time", "300ms", "--events", file("e.jsonl"), "--pin",
                        "PC14=low@100ms-200ms", kStarter, kFirmware});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto sw = events_of(slurp(file("e.jsonl")), "switch");
  ASSERT_EQ(sw.size(), 2u);
  // Stamped where the switch took effect: at the end of the instruction in progress then.
  const unsigned long long want_ns[] = {100'000'000, 200'000'000};
  for (int i = 0; i < 2; ++i) {
    const unsigned long long t = std::stoull(sw[i].substr(8));
    EXPECT_GE(t, want_ns[i]) << sw[i];
    EXPECT_LT(t, want_ns[i] + 1000) << sw[i];
    EXPECT_TRUE(sw[i].ends_with(
        std::string(R"(,"type":"switch","name":"LED_2__4_","pin":"PC14","closed":)") +
        (i == 0 ? "1}" : "0}")))
        << sw[i];
  }
}

TEST_F(CliRun, PseudoTerminalCarriesTheSerialLine) {
  if (!have_images()) GTEST_SKIP() << "no images in " << FIRMWARE_BUILD_DIR;
  // Paced to real time: the heartbeat comes about 0.79 s in, the byte written back after it.
  const pid_t pid =
      start({"--uart-pty", "--time", "1.5s", "--events", file("e.jsonl"), kStarter, kFirmware});
  std::string path;
  for (int i = 0; i < 5000 && path.empty(); ++i) {
    const std::string err = slurp(file("stderr"));
    const std::size_t at = err.find("/dev/pts/");
    if (at != std::string::npos && err.find(' ', at) != std::string::npos)
      path = err.substr(at, err.find(' ', at) - at);
    else
      ::usleep(1000);
  }
  ASSERT_FALSE(path.empty()) << slurp(file("stderr"));
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0) << path;
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 3000), 1) << "no byte from the firmware";
  unsigned char byte = 0;
  ASSERT_EQ(::read(fd, &byte, 1), 1);
  EXPECT_EQ(byte, 0x0A);
  ASSERT_EQ(::write(fd, "Z", 1), 1);
  const Result r = wait(pid);
  ::close(fd);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string log = slurp(file("e.jsonl"));
  const auto rx = events_of(log, "usart_rx");
  ASSERT_EQ(rx.size(), 1u) << log;
  EXPECT_NE(rx[0].find("\"byte\":90,\"into\":\"rdr\""), std::string::npos) << rx[0];
  EXPECT_NE(r.err.find(" s simulated, "), std::string::npos) << "no progress line\n" << r.err;
}

TEST_F(CliRun, LiveViewRestoresTheCursor) {
  if (!have_images()) GTEST_SKIP() << "no images in " << FIRMWARE_BUILD_DIR;
  const Result r = run({"--live", "--fast", "--time", "300ms", kStarter, kFirmware});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::size_t hide = r.out.find("\x1b[?25l"), show = r.out.rfind("\x1b[?25h");
  ASSERT_NE(hide, std::string::npos);
  ASSERT_NE(show, std::string::npos);
  EXPECT_LT(hide, show);
  EXPECT_GT(r.out.find("stopped by      time"), show);  // the summary comes below the view
  EXPECT_NE(r.out.find("done"), std::string::npos);
}

// A one-segment ELF at the start of flash: reset runs UDF, the HardFault handler is `b .`.
void write_faulting_image(const std::string& path) {
  std::vector<std::uint8_t> f(16, 0);
  f[0] = 0x7F, f[1] = 'E', f[2] = 'L', f[3] = 'F';
  f[4] = f[5] = f[6] = 1;  // 32-bit, little-endian, version 1
  const auto u16 = [&](std::uint32_t v) { f.push_back(v & 0xFF), f.push_back((v >> 8) & 0xFF); };
  const auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  constexpr std::uint32_t kFlash = 0x08000000, kCode = 0x40, kSize = 0x48;
  u16(2), u16(40), u32(1), u32(kFlash + kCode + 1), u32(52), u32(0), u32(0x05000000);  // EXEC, ARM
  u16(52), u16(32), u16(1), u16(40), u16(0), u16(0);
  u32(1), u32(84), u32(kFlash), u32(kFlash), u32(kSize), u32(kSize), u32(5), u32(4);  // PT_LOAD
  std::vector<std::uint32_t> vectors(kCode / 4, kFlash + kCode + 4 + 1);  // every handler: the loop
  vectors[0] = 0x20002000;
  vectors[1] = kFlash + kCode + 1;
  for (std::uint32_t v : vectors) u32(v);
  u16(0xDE00), u16(0xBF00), u16(0xE7FE), u16(0xBF00);  // udf #0; nop; b .; nop
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
}

TEST_F(CliRun, CoreStoppingForGoodIsReportedAndExitsThree) {
  write_faulting_image(file("fault.elf"));
  const Result r = run({"--time", "1s", "--events", file("e.jsonl"), file("fault.elf")});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.out.find("stopped by      hardfault-loop"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("simulated time  1.000000 s"), std::string::npos) << "ran on after the stop";
  const std::string log = slurp(file("e.jsonl"));
  EXPECT_NE(log.find("\"type\":\"stop\",\"reason\":\"hardfault-loop\",\"pc\":\"0x08000044\""),
            std::string::npos)
      << log;
}

TEST_F(CliRun, OutputLinkedToAnImageIsRefusedAndTheImageKept) {
  if (!have_images()) GTEST_SKIP() << "no images in " << FIRMWARE_BUILD_DIR;
  fs::copy_file(kFirmware, file("fw.elf"));
  fs::create_hard_link(file("fw.elf"), file("h"));
  const Result r =
      run({"--time", "10ms", "--no-live", "--vcd", file("h"), kStarter, file("fw.elf")});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("is an input image"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(file("fw.elf")), slurp(kFirmware)) << "the image was overwritten";
}

// An option whose value is missing takes the next argument, here an image: that image is kept.
TEST_F(CliRun, AnOutputNamingAnElfImageLeavesItUntouched) {
  write_faulting_image(file("st.elf"));
  const std::string image = slurp(file("st.elf"));
  for (const char* option : {"--vcd", "--events", "--uart-out"}) {
    const Result r = run({"--time", "1ms", option, file("st.elf"), file("fw.elf")});
    EXPECT_EQ(r.status, 2) << option;
    EXPECT_NE(r.err.find(std::string(option) + ": " + file("st.elf") +
                         " is an ELF image; refusing to overwrite it (an option value missing?)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(slurp(file("st.elf")), image) << option << " overwrote the image";
  }
}

// Hang-up and termination stop the run like Ctrl-C: summary, complete traces.
TEST_F(CliRun, HangUpAndTerminateEndTheRunCleanly) {
  if (!have_images()) GTEST_SKIP() << "no images in " << FIRMWARE_BUILD_DIR;
  for (const int sig : {SIGHUP, SIGTERM}) {
    SCOPED_TRACE(::strsignal(sig));
    std::remove(file("stderr").c_str());  // the last round's "running" line is no sign of this one
    const pid_t pid =
        start({"--events", file("e.jsonl"), "--vcd", file("w.vcd"), kStarter, kFirmware});
    await_running(pid);
    ::usleep(20'000);  // some gate steps into the log
    ::kill(pid, sig);
    const Result r = wait(pid);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("stopped by      interrupt"), std::string::npos) << r.out;
    expect_complete_traces();
  }
}

// A second Ctrl-C ends the run at once, still with complete traces, and says so in its status.
TEST_F(CliRun, SecondInterruptStopsAtOnceAndKeepsTheTraces) {
  if (!have_images()) GTEST_SKIP() << "no images in " << FIRMWARE_BUILD_DIR;
  const pid_t pid =
      start({"--events", file("e.jsonl"), "--vcd", file("w.vcd"), kStarter, kFirmware});
  await_running(pid);
  ::usleep(20'000);
  ::kill(pid, SIGINT);
  ::usleep(100);  // delivered apart, so the second is not merged into the first
  ::kill(pid, SIGINT);
  const Result r = wait(pid);
  ASSERT_NE(r.status, -1) << "killed by the signal";
  // The first may already have ended the run by the time the second arrives.
  EXPECT_TRUE(r.status == 130 || r.status == 0) << r.status << " " << r.err;
  expect_complete_traces();
}

// Started with SIGINT ignored (a background job, nohup), boardsim leaves it so.
TEST_F(CliRun, InterruptInheritedAsIgnoredStaysIgnored) {
  if (!have_images()) GTEST_SKIP() << "no images in " << FIRMWARE_BUILD_DIR;
  const pid_t pid = start({"--events", file("e.jsonl"), kStarter, kFirmware}, true);
  await_running(pid);
  ::kill(pid, SIGINT);
  ::usleep(200'000);
  int ws = 0;
  EXPECT_EQ(::waitpid(pid, &ws, WNOHANG), 0) << "SIGINT ended the run";
  ::kill(pid, SIGTERM);
  const Result r = wait(pid);
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(CliRun, InterruptEndsTheRunCleanly) {
  if (!have_images()) GTEST_SKIP() << "no images in " << FIRMWARE_BUILD_DIR;
  const pid_t pid =
      start({"--events", file("e.jsonl"), "--vcd", file("w.vcd"), kStarter, kFirmware});
  // Interrupt once boardsim says it is running (its handler is in place by then).
  while (slurp(file("stderr")).find("running until interrupted") == std::string::npos) {
    int ws = 0;
    ASSERT_EQ(::waitpid(pid, &ws, WNOHANG), 0)
        << "boardsim ended on its own: " << slurp(file("stderr"));
    ::usleep(1000);
  }
  ::kill(pid, SIGINT);
  const Result r = wait(pid);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("stopped by      interrupt"), std::string::npos) << r.out;
  const std::string vcd = slurp(file("w.vcd"));
  EXPECT_NE(vcd.find("$enddefinitions $end"), std::string::npos);
  EXPECT_TRUE(vcd.ends_with("\n")) << "waveform cut short";
  const std::string log = slurp(file("e.jsonl"));
  EXPECT_TRUE(log.empty() || log.ends_with("}\n")) << "event log cut short";
}

}  // namespace

namespace state {

// A waveform as data: each signal's level at the start and its changes after, by name.
struct Wave {
  unsigned long long start = 0, end = 0;
  std::map<std::string, char> initial;
  std::map<std::string, std::vector<std::pair<unsigned long long, char>>> changes;
};

Wave read_vcd(const std::string& text) {
  Wave w;
  std::map<std::string, std::string> names;  // identifier -> signal
  std::istringstream in(text);
  bool dumping = false, started = false;
  unsigned long long t = 0;
  for (std::string l; std::getline(in, l);) {
    if (l.starts_with("$var ")) {
      std::istringstream v(l);
      std::string var, type, width, id, name;
      v >> var >> type >> width >> id >> name;
      names[id] = name;
    } else if (l == "$dumpvars") {
      dumping = true;
    } else if (l == "$end") {
      dumping = false;
    } else if (l.starts_with("#")) {
      t = std::stoull(l.substr(1));
      if (!started) w.start = t;
      started = true;
      w.end = t;
    } else if (!l.empty() && names.count(l.substr(1))) {
      const std::string& n = names[l.substr(1)];
      if (dumping) {
        w.initial[n] = l[0];
      } else {
        w.changes[n].push_back({t, l[0]});
      }
    }
  }
  return w;
}

// The summary lines that count from reset.
std::vector<std::string> counts(const std::string& summary) {
  std::vector<std::string> v;
  for (const std::string& l : lines_of(summary))
    for (const char* k : {"simulated time", "cycles ", "instructions ", "core clock", "gate steps",
                          "bytes out", "bytes in", "stopped by"})
      if (l.starts_with(k)) v.push_back(l);
  return v;
}

}  // namespace state

// Saved after 4 s and resumed for 6 s, the run is the 10 s run: the same counts from reset,
// the same events and waveform from the resume point on. Inputs timed from reset take effect
// whether given to the resumed run or to the saving one, whose state carries what is still to
// come (bytes queued for later, a switch held across the save).
TEST_F(CliRun, FourSecondsSavedAndSixResumedAreTenSecondsAtOnce) {
  if (!have_images()) GTEST_SKIP() << "no images in " << FIRMWARE_BUILD_DIR;
  struct Case {
    const char* name;
    std::vector<std::string> saving, resumed;  // the inputs each run is given
    std::size_t switch_events;                 // in the resumed run's log
  };
  const std::vector<std::string> later = {"--uart-rx", "5s:41,42", "--pin", "PC14=low@6s-7s"};
  const Case cases[] = {
      {"given on resume", {}, later, 2},
      {"carried by the state", {"--uart-rx", "5s:41,42", "--pin", "PC14=low@3s-7s"}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string>& inputs = c.saving.empty() ? c.resumed : c.saving;
    run_resumed_against_whole(inputs, c.saving, c.resumed, c.switch_events);
  }
}

void CliRun::run_resumed_against_whole(const std::vector<std::string>& inputs,
                                       const std::vector<std::string>& saving,
                                       const std::vector<std::string>& resumed_inputs,
                                       std::size_t switch_events) {
  std::vector<std::string> whole = {
      "--fast", "--time", "10s", "--vcd", file("whole.vcd"), "--events", file("whole.jsonl")};
  whole.insert(whole.end(), inputs.begin(), inputs.end());
  whole.insert(whole.end(), {kStarter, kFirmware});
  const Result w = run(whole);
  ASSERT_EQ(w.status, 0) << w.err;
  std::vector<std::string> head = {"--fast", "--time", "4s", "--save-state", file("4s.state")};
  head.insert(head.end(), saving.begin(), saving.end());
  head.insert(head.end(), {kStarter, kFirmware});
  const Result first = run(head);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "") << "an input after the end of a saving run is no mistake";
  std::vector<std::string> rest = {"--fast",         "--time",         "6s",
                                   "--load-state",   file("4s.state"), "--vcd",
                                   file("rest.vcd"), "--events",       file("rest.jsonl")};
  rest.insert(rest.end(), resumed_inputs.begin(), resumed_inputs.end());
  rest.insert(rest.end(), {kStarter, kFirmware});
  const Result r = run(rest);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(state::counts(r.out), state::counts(w.out)) << r.out << "\n" << w.out;
  EXPECT_NE(r.out.find("bytes in        2\n"), std::string::npos) << r.out;

  // The event log from 4 s on, line for line (the resumed one holds the switch and the bytes).
  std::vector<std::string> tail;
  for (const std::string& l : lines_of(slurp(file("whole.jsonl"))))
    if (std::stoull(l.substr(8)) >= 4'000'000'000ull) tail.push_back(l);
  const std::vector<std::string> resumed = lines_of(slurp(file("rest.jsonl")));
  EXPECT_EQ(resumed.size(), tail.size());
  EXPECT_TRUE(resumed == tail);
  EXPECT_EQ(events_of(slurp(file("rest.jsonl")), "switch").size(), switch_events);

  // The resumed waveform starts where the state was saved, every signal at its level then, and
  // changes as the whole one does after it, to the same end.
  const state::Wave a = state::read_vcd(slurp(file("whole.vcd")));
  const state::Wave b = state::read_vcd(slurp(file("rest.vcd")));
  EXPECT_GE(b.start, 4'000'000'000ull);
  EXPECT_LT(b.start, 4'000'001'000ull);
  EXPECT_EQ(b.end, a.end);
  ASSERT_EQ(b.initial.size(), a.initial.size());
  for (const auto& [name, level] : a.initial) {
    char at_resume = level;
    std::vector<std::pair<unsigned long long, char>> after;
    for (const auto& [t, v] : a.changes.count(name) ? a.changes.at(name) : decltype(after){}) {
      if (t <= b.start) {
        at_resume = v;
      } else {
        after.push_back({t, v});
      }
    }
    ASSERT_TRUE(b.initial.count(name)) << name;
    EXPECT_EQ(b.initial.at(name), at_resume) << name;
    const auto got = b.changes.count(name) ? b.changes.at(name) : decltype(after){};
    EXPECT_TRUE(got == after) << name << ": " << got.size() << " changes, " << after.size()
                              << " in the whole run";
  }
}

// A state that cannot be used stops the run before anything is written: a file that cannot be
// read exits 1, anything else 2, and the message names the file and what is wrong with it.
TEST_F(CliRun, AStateThatCannotBeLoadedIsRefusedNamingTheFile) {
  if (!have_images()) GTEST_SKIP() << "no images in " << FIRMWARE_BUILD_DIR;
  ASSERT_EQ(run({"--time", "10ms", "--save-state", file("good"), kStarter, kFirmware}).status, 0);
  const std::string good = slurp(file("good"));
  { std::ofstream(file("text")) << "not a state at all\n"; }
  { std::ofstream(file("cut"), std::ios::binary) << good.substr(0, good.size() / 2); }
  write_faulting_image(file("other.elf"));
  ASSERT_EQ(run({"--time", "10ms", "--save-state", file("other"), file("other.elf")}).status, 3);
  struct Case {
    std::string file;
    std::vector<std::string> images;
    int status;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {file("missing"), {kStarter, kFirmware}, 1, "missing: cannot open"},
      {file("text"), {kStarter, kFirmware}, 2, "text: not a boardsim state"},
      {file("cut"), {kStarter, kFirmware}, 2, "cut: section 'boardsim-session': truncated"},
      {file("other"), {kFirmware}, 2, "other: image 1 (firmware.elf): its hash"},
      {file("good"), {kFirmware}, 2, "good: section 'header'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--time",      "10ms",         "--vcd",
                                     file("w.vcd"), "--load-state", c.file};
    args.insert(args.end(), c.images.begin(), c.images.end());
    const Result r = run(args);
    EXPECT_EQ(r.status, c.status) << c.file << "\n" << r.err;
    EXPECT_TRUE(r.err.starts_with("boardsim: --load-state: " + c.file)) << r.err;
    EXPECT_NE(r.err.find(c.error_part), std::string::npos) << c.error_part << "\n" << r.err;
    EXPECT_EQ(r.out, "") << "nothing ran";
    EXPECT_FALSE(fs::exists(file("w.vcd"))) << "nothing written";
  }
}

// What acts at reset has nothing to act on in a loaded state: refused, saying why; a state
// that cannot be written fails the run.
TEST_F(CliRun, ResetOptionsWithALoadedStateAndAnUnwritableStateAreErrors) {
  if (!have_images()) GTEST_SKIP() << "no images in " << FIRMWARE_BUILD_DIR;
  ASSERT_EQ(run({"--time", "10ms", "--save-state", file("s"), kStarter, kFirmware}).status, 0);
  const BadRun cases[] = {
      {{"--load-state", file("s"), "--seed", "7", kStarter, kFirmware},
       2,
       "--seed has no effect with --load-state: it fills SRAM at reset",
       true},
      {{"--load-state", file("s"), "--fault", "pll-no-lock", kStarter, kFirmware},
       2,
       "--fault has no effect with --load-state: it sets up the clock at reset",
       true},
      {{"--time", "10ms", "--save-state", "/nonexistent/dir/s", kStarter, kFirmware},
       1,
       "--save-state: /nonexistent/dir/s: cannot create",
       true},
      {{"--time", "10ms", "--save-state", file("s"), "--vcd", file("s"), kStarter, kFirmware},
       2,
       "are the same file",
       true},
  };
  for (const BadRun& c : cases) {
    const Result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.error_part), std::string::npos) << c.error_part << "\n" << r.err;
  }
}

// An input timed before the loaded state cannot take effect: named, like one after the end.
TEST_F(CliRun, InputsBeforeTheLoadedStateAreNamed) {
  if (!have_images()) GTEST_SKIP() << "no images in " << FIRMWARE_BUILD_DIR;
  ASSERT_EQ(run({"--fast", "--time", "1s", "--save-state", file("s"), kStarter, kFirmware}).status,
            0);
  const Result r =
      run({"--fast", "--time", "100ms", "--load-state", file("s"), "--uart-rx", "999ms:41",
           "--uart-rx", "1s:42", "--pin", "PC13=low@500ms", kStarter, kFirmware});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "boardsim: warning: the --uart-rx burst at 0.999000 s comes before the loaded "
            "state's time (1.000000 s, --load-state " +
                file("s") +
                "): it is not sent\n"
                "boardsim: warning: the --pin LED_1__3_ hold at 0.500000 s comes before the "
                "loaded state's time (1.000000 s, --load-state " +
                file("s") + "): it has no effect\n");
  EXPECT_NE(r.out.find("bytes in        1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("simulated time  1.100000 s\n"), std::string::npos) << r.out;
}

// A board file is the board that runs: its signals, its switches; --pin knows only its labels,
// and a broken file is refused naming the field.
TEST_F(CliRun, BoardFileIsTheBoardThatRuns) {
  if (!have_images()) GTEST_SKIP() << "no images in " << FIRMWARE_BUILD_DIR;
  const std::string board = R"({"name": "relay2",
 "gates": [{"name": "Relay1", "pin": "PA0"}, {"name": "Relay2", "pin": "PA1"}],
 "switches": [{"label": "Button", "pin": "PC14"}],
 "serial": {"tx": {"name": "Ser_TX", "pin": "PA9"}, "rx": {"name": "Ser_RX", "pin": "PA10"},
            "baud": 16667}})";
  { std::ofstream(file("relay2.json")) << board; }
  const Result r =
      run({"--fast", "--time", "300ms", "--board", file("relay2.json"), "--vcd", file("w.vcd"),
           "--events", file("e.jsonl"), "--pin", "Button=low@100ms-200ms", kStarter, kFirmware});
  ASSERT_EQ(r.status, 0) << r.err;
  const state::Wave w = state::read_vcd(slurp(file("w.vcd")));
  std::vector<std::string> names;
  for (const auto& [name, level] : w.initial) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Relay1", "Relay2", "Ser_RX", "Ser_TX"}));
  EXPECT_FALSE(w.changes.at("Relay2").empty()) << "the firmware walks its gates";
  const auto sw = events_of(slurp(file("e.jsonl")), "switch");
  ASSERT_EQ(sw.size(), 2u);
  EXPECT_NE(sw[0].find(R"("name":"Button","pin":"PC14","closed":1)"), std::string::npos) << sw[0];

  std::string broken = board;
  broken.replace(broken.find("\"PA1\""), 5, "\"PZ9\"");
  { std::ofstream(file("broken.json")) << broken; }
  const BadRun cases[] = {
      {{"--board", file("relay2.json"), "--pin", "LED_2__4_=low@1s", kStarter, kFirmware},
       2,
       "--pin: bad pin hold \"LED_2__4_=low@1s\": unknown label \"LED_2__4_\" (inputs of board "
       "'relay2' are Button / PC14)",
       true},
      {{"--board", file("broken.json"), kStarter, kFirmware},
       2,
       "--board: " + file("broken.json") + ": gates[1].pin: \"PZ9\"",
       true},
      {{"--board", file("missing.json"), kStarter, kFirmware}, 2, "missing.json", true},
  };
  for (const BadRun& c : cases) {
    const Result b = run(c.args);
    EXPECT_EQ(b.status, c.status) << b.err;
    EXPECT_NE(b.err.find(c.error_part), std::string::npos) << c.error_part << "\n" << b.err;
    EXPECT_EQ(b.out, "");
  }
}
