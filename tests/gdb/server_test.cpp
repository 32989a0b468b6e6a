// The server over loopback against the fake machine: each packet family, stops, flash, monitor,
// and what happens with bad packets, dropped connections and a second debugger.
#include "app/gdb/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <thread>

#include "app/gdb/description.h"
#include "client.h"
#include "fake_target.h"

namespace sim::gdb {
namespace {

using testing::Client;
using testing::FakeTarget;

// Vectors, then: movs r0,#0; movs r1,#0x20; lsls r1,r1,#24;
// loop (0x0800000e): adds r0,#1; str r0,[r1,#16]; ldr r2,[r1,#20]; b loop.
constexpr std::uint32_t kLoop = 0x0800'000E, kStore = 0x0800'0010, kLoad = 0x0800'0012;
// The program shifts 0x20 left by 24 to get r1 = 0x20000000, and the store at offset 16 lands
// here. The load reads the word after it, so a watch on one does not catch the other.
constexpr std::uint32_t kCounter = 0x2000'0010;

// Runs the server on a thread of its own over a new fake machine, while the test body plays the
// debugger through a Client. Tests also reach into target directly, which works because the core
// is halted between a stop reply and the next command that runs it.
class GdbServer : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // The default run length is the largest 64-bit value, so the default program loops without an
  // end of its own.
  void start(std::uint64_t run_length = ~std::uint64_t{0},
             std::vector<std::uint16_t> code = {0x2000, 0x2120, 0x0609, 0x3001, 0x6108, 0x694A,
                                                0xE7FB}) {
    target = std::make_unique<FakeTarget>(run_length);
    // Vectors come before reset(), which loads sp and pc from them. The second has bit 0 set for
    // Thumb, so the core starts at 0x08000008, where the code is placed.
    target->write_word(FakeTarget::kFlash, 0x2000'2000);
    target->write_word(FakeTarget::kFlash + 4, 0x0800'0009);
    target->load_code(FakeTarget::kFlash + 8, code);
    target->symbols["counter"] = kCounter;
    target->reset();
    // The constructor already takes the port, so port() can be used as soon as start() returns,
    // even if the thread has not reached run().
    server = std::make_unique<Server>(*target, ListenAddress{}, log);
    server->set_slice(100);
    // After a restart this is still true from the previous server. Left so, stop() would send no
    // killer and wait in join() for a server that nobody ends.
    done = false;
    thread = std::thread([this] {
      end = server->run();
      done = true;
    });
  }

  void restart(std::uint64_t run_length, std::vector<std::uint16_t> code) {
    // The old thread must be joined first: it still uses the server and target that start()
    // replaces, and assigning to a joinable std::thread ends the program.
    stop();
    start(run_length, std::move(code));
  }

  // Ends the server if the test has not: a fresh debugger kills it.
  void stop() {
    // A killer that comes before the server has seen the test's debugger go is turned away.
    for (int attempt = 0; attempt < 50 && !done; ++attempt) {
      Client killer(server->port());
      killer.send("k");
      killer.wait_closed();
      // The connection can close shortly before run() returns; the pause gives done time to become
      // true before another killer is sent.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    thread.join();
  }
  void TearDown() override { stop(); }

  // For tests that end the session themselves. The empty thread takes the old one's place because
  // TearDown() joins again, and joining a thread that is not joinable throws.
  End finish() {
    thread.join();
    thread = std::thread([] {});
    return end;
  }

  std::unique_ptr<FakeTarget> target;
  std::ostringstream log;
  std::unique_ptr<Server> server;
  std::thread thread;
  // Atomic because the server thread sets it while stop() polls it. end needs no such care, as
  // finish() reads it after the join.
  std::atomic<bool> done = false;
  End end = End::Killed;
};

// Builds the pc part of a stop reply: register 15 as hex 0f, then the value low byte first, so
// 0x0800000E becomes "0f:0e000008;".
std::string pc_field(std::uint32_t pc) {
  return "0f:" + hex_le32(pc) + ";";
}

TEST_F(GdbServer, AnnouncesFeaturesAndStopsAcking) {
  Client c(server->port());
  const std::string features = c.command("qSupported:multiprocess+;swbreak+;xmlRegisters=i386");
  for (const char* f : {"PacketSize=4000", "qXfer:features:read+", "qXfer:memory-map:read+",
                        "vContSupported+", "QStartNoAckMode+"})
    EXPECT_NE(features.find(f), std::string::npos) << f << " in " << features;
  EXPECT_EQ(c.command("QStartNoAckMode"), "OK");
  const int acks = c.acks_seen;
  // Two commands have been sent so far, each acknowledged once. The count must stay there after
  // the switch to no-ack mode.
  EXPECT_EQ(c.acks_seen, 2);
  c.acks = false;
  EXPECT_EQ(c.command("qC"), "QC1");
  // T05 is signal 5, SIGTRAP. Register 0d is sp, with 0x20002000 written low byte first.
  EXPECT_EQ(c.command("?"), "T05thread:1;0d:00200020;" + pc_field(0x0800'0008));
  EXPECT_EQ(c.acks_seen, acks);
  EXPECT_EQ(c.command("qAttached"), "1");
  EXPECT_EQ(c.command("vMustReplyEmpty"), "");
  EXPECT_EQ(c.command("qTStatus"), "");
}

TEST_F(GdbServer, ATargetWithoutHistoryRefusesToGoBack) {
  Client c(server->port());
  EXPECT_EQ(c.command("qSupported").find("Reverse"), std::string::npos);
  for (const char* p : {"bs", "bc"}) {
    const std::string reply = c.command(p);
    EXPECT_TRUE(reply.starts_with("E.")) << p << ": " << reply;
    EXPECT_NE(reply.find("no history"), std::string::npos) << reply;
  }
  EXPECT_EQ(c.command("bx"), "");  // no such packet
  EXPECT_EQ(c.command("?"), "T05thread:1;0d:00200020;" + pc_field(0x0800'0008)) << "not moved";
}

TEST_F(GdbServer, ReadsAndWritesRegisters) {
  Client c(server->port());
  const std::string g = c.command("g");
  // Each register takes 8 hex digits, so register n starts at n * 8 in the reply.
  ASSERT_EQ(g.size(), kRegCount * 8);
  EXPECT_EQ(g.substr(13 * 8, 8), "00200020");  // sp
  EXPECT_EQ(g.substr(15 * 8, 8), "08000008");  // pc
  EXPECT_EQ(g.substr(16 * 8, 8), "00000001");  // xpsr: T
  std::string all;
  for (unsigned i = 0; i < kRegCount; ++i) all += hex_le32(0x1000 + i * 4);
  EXPECT_EQ(c.command("G" + all), "OK");
  // Register i was given 0x1000 + i * 4, so control, number 20, must hold 0x1050. Distinct values
  // show up any register that lands in the wrong place.
  EXPECT_EQ(target->read_register(Reg::Control), 0x1000u + 20 * 4);
  EXPECT_EQ(c.command("P13=" + hex_le32(1)), "OK");  // primask is register 0x13
  EXPECT_EQ(target->read_register(Reg::Primask), 1u);
  EXPECT_EQ(c.command("p13"), "01000000");
  // Register numbers are hex, so p15 asks for number 21, one past control.
  for (const char* bad : {"p15", "p", "Pf", "P0=123", "G00"})
    EXPECT_EQ(c.command(bad), "E01") << bad;
}

TEST_F(GdbServer, ReadsAndWritesMemory) {
  Client c(server->port());
  // Both vectors, low byte first: 0x20002000 and then 0x08000009.
  EXPECT_EQ(c.command("m8000000,8"), "0020002009000008");
  EXPECT_EQ(c.command("m0,4"), "00200020");  // the boot alias
  EXPECT_EQ(c.command("M20000100,4:78563412"), "OK");
  EXPECT_EQ(target->word(0x2000'0100), 0x1234'5678u);
  // Binary data with every byte that needs an escape.
  EXPECT_EQ(c.command("X20000200,4:}\x04}\x03}]}\x0a"), "OK");
  // The length of 4 in the write counts decoded bytes, not the 8 sent. XOR with 0x20 turns 04, 03,
  // 5d and 0a into 24, 23, 7d and 2a.
  EXPECT_EQ(c.command("m20000200,4"), "24237d2a");
  EXPECT_EQ(c.command("X20000200,0:"), "OK");
  EXPECT_EQ(c.command("m30000000,4"), "E02");
  EXPECT_EQ(c.command("M20001ffe,4:00000000"), "E02");  // runs off the end of SRAM
  // E01 answers packets refused for their form or size, while E02 above answers ranges the target
  // would not accept.
  for (const char* bad : {"m8000000", "mzz,4", "m0,8001", "M20000000,4:0000", "X20000000,2:}"})
    EXPECT_EQ(c.command(bad), "E01") << bad;
}

TEST_F(GdbServer, StepsAndStopsAtBreakpoints) {
  Client c(server->port());
  EXPECT_EQ(c.command("vCont?"), "vCont;c;C;s;S");
  EXPECT_NE(c.command("s").find(pc_field(0x0800'000A)), std::string::npos);
  EXPECT_NE(c.command("vCont;s:1").find(pc_field(0x0800'000C)), std::string::npos);
  EXPECT_EQ(c.command("Z0,800000e,2"), "OK");
  EXPECT_EQ(c.command("vCont;c"), "T05thread:1;0d:00200020;" + pc_field(kLoop));
  // Continuing from the breakpoint runs one loop and stops there again.
  EXPECT_EQ(c.command("c"), "T05thread:1;0d:00200020;" + pc_field(kLoop));
  // The first stop came before the add at the loop's start had run, so one full pass leaves r0 at
  // 1.
  EXPECT_EQ(target->read_register(Reg::R0), 1u);
  EXPECT_EQ(c.command("z0,800000e,2"), "OK");
  EXPECT_EQ(c.command("Z1,8000012,2"), "OK");
  EXPECT_NE(c.command("c").find(pc_field(kLoad)), std::string::npos);
  // The software breakpoint is gone and the hardware one remains.
  EXPECT_EQ(target->breakpoints.size(), 1u);
  EXPECT_EQ(c.command("Z0,800000e"), "E01");
  // An empty reply is the protocol's way of saying a packet is not supported, in contrast to E01
  // for a malformed one.
  EXPECT_EQ(c.command("Z9,800000e,2"), "");
}

TEST_F(GdbServer, ReportsEachKindOfWatchpoint) {
  struct Case {
    char type;
    std::uint32_t address;
    std::string reply;  // stop reason
    std::uint32_t pc;   // the accessing instruction, not yet run
  };
  const Case cases[] = {
      {'2', kCounter, "watch:20000010;", kStore},
      {'3', kCounter + 4, "rwatch:20000014;", kLoad},
      {'4', kCounter + 4, "awatch:20000014;", kLoad},
      {'4', kCounter, "awatch:20000010;", kStore},
  };
  Client c(server->port());
  for (const Case& w : cases) {
    SCOPED_TRACE(w.reply);
    char z[32];
    std::snprintf(z, sizeof z, "%c,%x,4", w.type, w.address);
    EXPECT_EQ(c.command(std::string("Z") + z), "OK");
    EXPECT_EQ(c.command("c"), "T05" + w.reply + "thread:1;0d:00200020;" + pc_field(w.pc));
    // The watch is removed before the step because the fake machine tests watchpoints on the first
    // instruction too; with it still set, the step would stop ahead of the access again.
    EXPECT_EQ(c.command(std::string("z") + z), "OK");
    c.command("s");  // over the access, as gdb does
  }
  // Two kinds on the same address count as two entries, which fills the set and leaves no room for
  // the third.
  EXPECT_EQ(c.command("Z2,20000000,4"), "OK");
  EXPECT_EQ(c.command("Z3,20000000,4"), "OK");
  EXPECT_EQ(c.command("Z4,20000000,4"), "E02");  // the target has two comparators
  EXPECT_EQ(c.command("Z2,20000000,0"), "E01");
}

TEST_F(GdbServer, CtrlCStopsARun) {
  Client c(server->port());
  c.send("c");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the loop never ends anyway
  {
    Client second(server->port());  // turned away while the run goes on
    EXPECT_EQ(second.command("qSupported"),
              "E.boardsim: another debugger is attached; detach it first");
  }
  // The interrupt is a bare byte 03 outside any frame, so it goes out raw and not as a command.
  c.send_raw("\x03");
  // Signal 2 is SIGINT. The query after it has to repeat the same stop.
  EXPECT_EQ(c.reply().substr(0, 3), "T02");
  EXPECT_EQ(c.command("?").substr(0, 3), "T02");
}

TEST_F(GdbServer, HaltsWhenTheDebuggerGoesAwayMidRun) {
  {
    Client c(server->port());
    c.send("c");
    // Leaving the block drops the connection while the core is still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Client c(server->port());
  EXPECT_EQ(c.command("?").substr(0, 3), "T02");
  const std::uint64_t halted_at = target->instructions;
  EXPECT_EQ(c.command("qC"), "QC1");
  // An unchanged count across another command shows that the core really stands still.
  EXPECT_EQ(target->instructions, halted_at);
}

TEST_F(GdbServer, ReportsBkptLockupAndTheEndOfTheRun) {
  // The last halfword is neither a known instruction nor BKPT, so executing it locks the fake core
  // up.
  restart(~std::uint64_t{0}, {0x2000, 0xBE01, 0xDEFE});
  {
    // This client lives in its own block so that it is gone before the next restart(), whose
    // killer would be turned away while it is attached.
    Client c(server->port());
    EXPECT_EQ(c.command("c"), "T05thread:1;0d:00200020;" + pc_field(0x0800'000A));
    // BKPT leaves pc on itself, and continuing would hit it again, so the test moves pc past it by
    // hand.
    target->write_register(Reg::Pc, 0x0800'000C);
    EXPECT_EQ(c.command("c"), "T0bthread:1;0d:00200020;" + pc_field(0x0800'000C));
    EXPECT_EQ(c.console, "fake core: unknown instruction\n");
  }
  // The branch goes back to the add: 0xE7FD encodes -6, and with the 4 added to pc that is 2 bytes
  // back. The loop therefore ends at the limit of 50 and nowhere else.
  restart(50, {0x2000, 0x3001, 0xE7FD});
  Client c(server->port());
  EXPECT_EQ(c.command("c"), "W00");
  EXPECT_EQ(c.console, "the run ended after 50 instructions\n");
  // Once the run has ended, continuing or asking again gives the same answer.
  EXPECT_EQ(c.command("c"), "W00");
  EXPECT_EQ(c.command("?"), "W00");
  EXPECT_EQ(c.command("D"), "OK");
  EXPECT_TRUE(c.wait_closed());
  EXPECT_EQ(finish(), End::Exited);
}

TEST_F(GdbServer, ServesTheDescriptionsInChunks) {
  Client c(server->port());
  struct Doc {
    std::string query;
    std::string text;
  };
  for (const Doc& d : {Doc{"qXfer:features:read:target.xml:", target_xml()},
                       Doc{"qXfer:memory-map:read::", memory_map_xml()}}) {
    std::string got;
    for (std::size_t off = 0;; off += 100) {
      char args[32];
      // Offset and length are hex, so 64 asks for 100 bytes, the amount off grows by each time.
      std::snprintf(args, sizeof args, "%zx,64", off);
      const std::string r = c.command(d.query + args);
      ASSERT_FALSE(r.empty());
      // The first character is a marker, 'l' for the last chunk and 'm' for more to come; the text
      // starts after it.
      got += r.substr(1);
      if (r[0] == 'l') break;
      ASSERT_EQ(r[0], 'm');
    }
    EXPECT_EQ(got, d.text);
  }
  EXPECT_EQ(c.command("qXfer:features:read:other.xml:0,100"), "E00");
  EXPECT_NE(target_xml().find("<feature name=\"org.gnu.gdb.arm.m-profile\">"), std::string::npos);
  EXPECT_NE(memory_map_xml().find("<memory type=\"flash\" start=\"0x08000000\" length=\"0x10000\">"
                                  "<property name=\"blocksize\">0x400</property>"),
            std::string::npos);
  EXPECT_NE(memory_map_xml().find("<memory type=\"ram\" start=\"0x20000000\" length=\"0x2000\"/>"),
            std::string::npos);
}

TEST_F(GdbServer, ProgramsFlash) {
  Client c(server->port());
  EXPECT_EQ(c.command("vFlashErase:08000000,400"), "OK");
  // Erased flash reads as all ones.
  EXPECT_EQ(target->word(FakeTarget::kFlash), 0xFFFF'FFFFu);
  EXPECT_EQ(c.command("vFlashWrite:8000100:}\x04"
                      "ab}]"),
            "OK");
  // The four written bytes come back decoded, and the fifth is still in the erased state.
  EXPECT_EQ(c.command("m8000100,5"), "2461627dff");
  EXPECT_EQ(c.command("vFlashDone"), "OK");
  EXPECT_EQ(c.command("vFlashErase:20000000,400"), "E02");
  EXPECT_EQ(c.command("vFlashErase:0800fc00,800"), "E02");  // past the end of flash
  EXPECT_EQ(c.command("vFlashWrite:20000000:ab"), "E.memtype");
  EXPECT_EQ(c.command("vFlashWrite:8000100"), "E01");
  c.command("k");
  // Counts the 4 decoded bytes, not the 6 sent; the refused writes add nothing.
  EXPECT_NE(log.str().find("flash programmed, 4 bytes"), std::string::npos) << log.str();
}

TEST_F(GdbServer, RunsMonitorCommands) {
  struct Case {
    std::string command;
    std::string reply;
    std::string output;  // a part of it
  };
  // Set before a client connects, while the server has no command to work on.
  target->write_word(kCounter, 0x1234);
  target->write_word(kCounter + 4, 0xABCD);
  // The cases share one machine and run in order. The peek of 2048 words covers all 0x2000 bytes
  // of SRAM at four words a row, so its last row starts at 0x20001ff0. In "41,42f" the f marks the
  // second byte with a framing error, which the check on uart_sent confirms.
  const Case cases[] = {
      {"help", "OK", "uart-rx BYTES"},
      {"", "OK", "peek ADDR|SYMBOL"},
      {"time", "OK", "simulated time 0.000000 s, 0 cycles, 0 instructions"},
      {"peek counter", "OK", "0x20000010: 0x00001234\n"},
      {"peek 0x20000010:2", "OK", "0x20000010: 0x00001234 0x0000abcd\n"},
      {"peek 0x20000000:2048", "OK", "0x20001ff0: 0x00000000 0x00000000 0x00000000 0x00000000\n"},
      {"peek nothing", "E03", "no symbol \"nothing\""},
      {"peek 0x20000011", "E03", "not word-aligned"},
      {"peek 0x30000000", "E03", "0x30000000 is not mapped"},
      {"uart-rx 41,42f", "OK", "sends 2 bytes"},
      {"uart-rx 4g", "E03", "byte \"4g\" is not two hex digits"},
      {"uart-rx", "E03", "expected BYTES"},
      {"frobnicate 1", "E03", "unknown monitor command \"frobnicate\""},
      {"reset", "OK", "pc 0x08000008"},
  };
  Client c(server->port());
  for (const Case& m : cases) {
    SCOPED_TRACE(m.command);
    c.console.clear();
    EXPECT_EQ(c.command("qRcmd," + to_hex(m.command)), m.reply);
    EXPECT_NE(c.console.find(m.output), std::string::npos) << c.console;
    EXPECT_EQ(c.console.find("0s:"), std::string::npos) << c.console;
  }
  ASSERT_EQ(target->uart_sent.size(), 2u);
  EXPECT_EQ(target->uart_sent[1], (RxByte{0x42, sim::RxMark::Framing}));
  // One reset comes from start() and the other from the monitor command.
  EXPECT_EQ(target->resets, 2);
  target->has_serial = false;
  c.console.clear();
  // Without a serial peer uart_rx() throws, and the exception's text must reach the debugger's
  // console behind the command's name.
  EXPECT_EQ(c.command("qRcmd," + to_hex("uart-rx 41")), "E03");
  EXPECT_EQ(c.console, "uart-rx: this machine has no serial peer\n");
  EXPECT_EQ(c.command("qRcmd,4"), "E01");
}

TEST_F(GdbServer, AsksForABadPacketAgain) {
  Client c(server->port());
  // The checksum of "g" is 67, so 00 is wrong and the server must answer with a Nack and then go
  // on as usual.
  c.send_raw("$g#00");
  EXPECT_EQ(c.next_event().kind, PacketReader::Event::Kind::Nack);
  EXPECT_EQ(c.command("qC"), "QC1");
  EXPECT_EQ(c.command("qNothing"), "");
}

TEST_F(GdbServer, KeepsTheTargetForTheNextDebugger) {
  {
    Client c(server->port());
    EXPECT_EQ(c.command("P0=" + hex_le32(0xCAFE)), "OK");
    c.send_raw("$m0800");  // cut off by the disconnect
  }
  Client c(server->port());
  // The value written over the first connection is still there, so a dropped connection does not
  // reset the machine.
  EXPECT_EQ(c.command("p0"), hex_le32(0xCAFE));
  {
    Client second(server->port());
    EXPECT_EQ(second.command("qSupported"),
              "E.boardsim: another debugger is attached; detach it first");
    EXPECT_TRUE(second.wait_closed());
  }
  EXPECT_EQ(c.command("p0"), hex_le32(0xCAFE));
  EXPECT_EQ(c.command("D"), "OK");
  // run() returns on the detach although this program would loop for ever.
  EXPECT_EQ(finish(), End::Detached);
  EXPECT_NE(log.str().find("connection closed inside a packet"), std::string::npos);
  EXPECT_NE(log.str().find("refused a second debugger"), std::string::npos);
  EXPECT_NE(log.str().find("the debugger went away; the core stays halted"), std::string::npos);
}

TEST_F(GdbServer, KillEndsTheSession) {
  Client c(server->port());
  EXPECT_EQ(c.command("vKill;1"), "OK");
  EXPECT_TRUE(c.wait_closed());
  EXPECT_EQ(finish(), End::Killed);
}

TEST(GdbServerSetUp, NamesAnAddressItCannotTake) {
  FakeTarget target;
  std::ostringstream log;
  // Neither server is run here: taking the port is the constructor's work, so the second one must
  // throw while it is being built.
  Server first(target, ListenAddress{}, log);
  try {
    Server second(target, ListenAddress{"127.0.0.1", first.port()}, log);
    ADD_FAILURE() << "bound a port in use";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(first.address()), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace sim::gdb
