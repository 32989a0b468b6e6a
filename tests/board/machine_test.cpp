// Machine construction and its API on bad input: clear errors naming what and where.
#include "board/machine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lamp_board.h"

namespace sim {
namespace {

std::string error_of(const MachineConfig& cfg) {
  try {
    Machine m(cfg);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(BoardMachine, RejectsImagesThatCannotBeLoaded) {
  const auto dir = std::filesystem::temp_directory_path() / "board_machine_test";
  std::filesystem::create_directories(dir);
  const std::string junk = (dir / "junk.elf").string();
  std::ofstream(junk) << "not an ELF file at all";
  const std::string missing = (dir / "missing.elf").string();

  struct Case {
    std::vector<std::string> images;
    const char* names;  // what the message must contain
  };
  const Case cases[] = {{{}, "no image"}, {{missing}, "missing.elf"}, {{junk}, "junk.elf"}};
  for (const Case& c : cases) {
    MachineConfig cfg;
    cfg.images = c.images;
    const std::string msg = error_of(cfg);
    EXPECT_NE(msg.find(c.names), std::string::npos) << "message: '" << msg << "'";
  }
  std::filesystem::remove_all(dir);
}

// A one-segment ELF for flash at 0x08000000 made of the given halfwords (vector table included).
std::string write_image(const std::string& name, const std::vector<std::uint16_t>& halves) {
  std::vector<std::uint8_t> f(52 + 32);
  auto put16 = [&](std::size_t o, std::uint32_t v) { f[o] = v & 0xFF, f[o + 1] = (v >> 8) & 0xFF; };
  auto put32 = [&](std::size_t o, std::uint32_t v) { put16(o, v & 0xFFFF), put16(o + 2, v >> 16); };
  f[0] = 0x7F, f[1] = 'E', f[2] = 'L', f[3] = 'F', f[4] = 1, f[5] = 1, f[6] = 1;
  put16(16, 2), put16(18, 40), put32(20, 1), put32(24, 0x080000C1), put32(28, 52);
  put16(40, 52), put16(42, 32), put16(44, 1);
  put32(52, 1), put32(56, 84), put32(60, 0x08000000), put32(64, 0x08000000);
  put32(68, std::uint32_t(halves.size() * 2)), put32(72, std::uint32_t(halves.size() * 2)),
      put32(76, 5);
  for (std::uint16_t h : halves) f.push_back(h & 0xFF), f.push_back(h >> 8);
  const auto path = (std::filesystem::temp_directory_path() / name).string();
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
  return path;
}

// Code that never returns to the loop ends the run: a fault handler spinning on itself, an
// interrupt that lands in a spinning default handler, a fault inside the fault handler.
TEST(BoardMachine, StopsWhenTheCoreCanNeverComeBack) {
  constexpr std::uint16_t kSpin = 0xE7FE, kUdf = 0xDE00, kBkpt = 0xBE00;
  struct Case {
    const char* name;
    std::vector<std::uint16_t> reset;  // code at 0x080000C0, after the 48-word vector table
    std::uint16_t hardfault;           // handler at 0x080000E0
    const char* stop;
    std::uint32_t pc;
  };
  const Case cases[] = {
      {"undefined", {kUdf}, kSpin, "hardfault-loop", 0x080000E0},
      {"bkpt without debugger", {kBkpt}, kSpin, "hardfault-loop", 0x080000E0},
      {"fault in the handler", {kUdf}, kUdf, "lockup", 0},
      // Enable and pend interrupt 0 through the NVIC; its vector leads to a spinning handler.
      {"unexpected interrupt",
       {0x4802, 0x2101, 0x6001, 0x4802, 0x6001, kSpin, 0xE100, 0xE000, 0xE200, 0xE000},
       kUdf,
       "handler-loop",
       0x080000F0},
  };
  for (const Case& c : cases) {
    std::vector<std::uint16_t> img(0x100 / 2, 0);
    auto vec = [&](unsigned n, std::uint32_t v) {
      img[2 * n] = v & 0xFFFF, img[2 * n + 1] = v >> 16;
    };
    vec(0, 0x20002000), vec(1, 0x080000C1), vec(3, 0x080000E1), vec(16, 0x080000F1);
    for (std::size_t i = 0; i < c.reset.size(); ++i) img[0x60 + i] = c.reset[i];
    img[0x70] = c.hardfault;
    img[0x78] = kSpin;
    MachineConfig cfg;
    cfg.images = {write_image("board_machine_stop.elf", img)};
    Machine m(cfg);
    std::vector<CoreStopEvent> stops;
    m.on_event([&](const BoardEvent& e) {
      if (const auto* s = std::get_if<CoreStopEvent>(&e)) stops.push_back(*s);
    });
    m.run_until(10 * kTicksPerMs);
    EXPECT_TRUE(m.stopped()) << c.name;
    EXPECT_LT(m.now(), 10 * kTicksPerMs) << c.name;
    EXPECT_EQ(m.stats().stop, c.stop) << c.name;
    ASSERT_EQ(stops.size(), 1u) << c.name;
    EXPECT_EQ(stops[0].reason, c.stop) << c.name;
    if (c.pc) {
      EXPECT_EQ(stops[0].pc, c.pc) << c.name;
      EXPECT_TRUE(stops[0].instruction.starts_with("b")) << c.name << ": " << stops[0].instruction;
    }
    m.run_until(20 * kTicksPerMs);  // stays stopped, reports once
    EXPECT_EQ(stops.size(), 1u) << c.name;
  }
}

TEST(BoardMachine, RejectsAnImpossibleBootPll) {
  MachineConfig cfg;
  cfg.images = {"unused.elf"};
  cfg.pll_running = true;
  cfg.pll_running_mul = 17;
  EXPECT_NE(error_of(cfg).find("17"), std::string::npos);
}

// Machine builds any described board around the chip: its signals, its serial receive pin
// idling high from the peer, its switches for hold_pin.
TEST(BoardMachine, RunsTheBoardItIsGiven) {
  std::vector<std::uint16_t> img(0x100 / 2, 0);
  img[0] = 0x2000, img[1] = 0x2000, img[2] = 0x00C1, img[3] = 0x0800;
  img[0x60] = 0xE7FE;  // reset: b .
  MachineConfig cfg;
  cfg.images = {write_image("board_machine_lamp.elf", img)};
  cfg.board = testing_boards::lamp_board();
  Machine m(cfg);
  EXPECT_EQ(m.board().name, "lamp");
  ASSERT_EQ(m.signals().size(), 6u);
  const auto rxd = m.signals().find("RXD");
  ASSERT_TRUE(rxd.has_value());
  EXPECT_EQ(m.signals().value(*rxd), Level::High);
  EXPECT_FALSE(m.signals().find("Gate01").has_value());

  EXPECT_NO_THROW(m.hold_pin("BUTTON", true, 0, 1 * kTicksPerMs));
  EXPECT_NO_THROW(m.hold_pin("PA5", true, 0, std::nullopt));
  try {
    m.hold_pin("PC13", true, 0, std::nullopt);
    ADD_FAILURE() << "PC13 has no switch on this board";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("'PC13'"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("BUTTON/PA5"), std::string::npos) << e.what();
  }
  m.run_until(2 * kTicksPerMs);
  EXPECT_FALSE(m.stopped());

  // A description Board rejects, or a serial rate out of range, is bad input.
  cfg.board.leds[0].cathode = 0;
  EXPECT_NE(error_of(cfg).find("LED 'Lamp'"), std::string::npos) << error_of(cfg);
  cfg.board = testing_boards::lamp_board();
  cfg.board.serial.baud = 100;
  EXPECT_NE(error_of(cfg).find("100 Bd"), std::string::npos) << error_of(cfg);
}

}  // namespace
}  // namespace sim
