// Event log: one object per event kind.
#include "trace/events.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace sim::trace {
namespace {

// Checks the JSON text of board events and the log file they are written to. The first test turns
// one event after another into text with event_json and compares it whole, so field order and
// left-out fields count too. The other two write events through an EventLog into a file in the
// temp directory, close the log, read the file back line by line and delete it. The log must be
// closed before the file is read, which is why each log lives in its own inner block.
TEST(Events, EachKindCarriesItsFields) {
  using Op = AccessEvent::Op;
  // The first tick of that nanosecond (from_ns rounds down, which can land in the one before).
  const Time t = (788'004'321ull * (kTicksPerSecond / 1'000'000) + 999) / 1000;
  // 570,000 ns is a whole number of ticks, so this subtraction loses nothing: 788004321 - 570000
  // gives the 787434321 expected as start_ns.
  const Time start = t - 570'000ull * (kTicksPerSecond / 1'000'000) / 1000;  // 570 us before
  // Optional fields appear only when they say something: no "error" on a good byte, no "mark" for
  // RxMark::None, no "count" on a single access. An overrun byte has "lost" in place of "into",
  // and a fault has no "op". Bytes print in decimal (0x5A as 90), addresses as eight upper-case
  // hex digits.
  const std::vector<std::pair<BoardEvent, std::string>> cases = {
      {UartOutEvent{t, 10, false, start},
       R"({"t_ns":788004321,"type":"uart_out","byte":10,"start_ns":787434321})"},
      {UartOutEvent{t, 10, true, start},
       R"({"t_ns":788004321,"type":"uart_out","byte":10,"error":"framing","start_ns":787434321})"},
      {UsartRxEvent{t, 65}, R"({"t_ns":788004321,"type":"usart_rx","byte":65,"into":"rdr"})"},
      {UsartRxEvent{t, 66, true},
       R"({"t_ns":788004321,"type":"usart_rx","byte":66,"lost":"overrun"})"},
      {UsartRxEvent{t, 0, false, true, true, true},
       R"({"t_ns":788004321,"type":"usart_rx","byte":0,"into":"rdr","error":"framing","parity_error":1,"noise":1})"},
      {SwitchEvent{t, "LED_2__4_", "PC14", true},
       R"({"t_ns":788004321,"type":"switch","name":"LED_2__4_","pin":"PC14","closed":1})"},
      {UartInEvent{t, 0, RxMark::Break},
       R"({"t_ns":788004321,"type":"uart_in","byte":0,"mark":"break"})"},
      {UartInEvent{t, 0x5A, RxMark::Framing},
       R"({"t_ns":788004321,"type":"uart_in","byte":90,"mark":"framing"})"},
      {UartInEvent{t, 0xC3, RxMark::Noise},
       R"({"t_ns":788004321,"type":"uart_in","byte":195,"mark":"noise"})"},
      {UartInEvent{t, 65, RxMark::None}, R"({"t_ns":788004321,"type":"uart_in","byte":65})"},
      {GateEvent{t, "Gate05", 5, true},
       R"({"t_ns":788004321,"type":"gate","name":"Gate05","value":1})"},
      {LedEvent{t, "LED_RTxD", 2, false},
       R"({"t_ns":788004321,"type":"led","name":"LED_RTxD","lit":0})"},
      {AccessEvent{t, "TIM6", Op::Write, 0x40001000, "\"reserved\" bits"},
       R"({"t_ns":788004321,"type":"access","name":"TIM6","op":"write","address":"0x40001000","detail":"\"reserved\" bits"})"},
      {AccessEvent{t, "GPIOC", Op::Read, 0x48000830, "no register"},
       R"({"t_ns":788004321,"type":"access","name":"GPIOC","op":"read","address":"0x48000830","detail":"no register"})"},
      {AccessEvent{t, "core", Op::Fault, 0x08004010, "HardFault"},
       R"({"t_ns":788004321,"type":"access","name":"core","address":"0x08004010","detail":"HardFault"})"},
      {AccessEvent{t, "core", Op::Fault, 0x08004010, "HardFault", 7, t + from_ns(1000)},
       R"({"t_ns":788004321,"type":"access","name":"core","address":"0x08004010","detail":"HardFault","count":7,"last_ns":788005321})"},
      {CoreStopEvent{t, "lockup", 0x080041A2, "", ""},
       R"({"t_ns":788004321,"type":"stop","reason":"lockup","pc":"0x080041A2"})"},
      {CoreStopEvent{t, "hardfault-loop", 0x08000044, "b 0x08000044", "exception 3 spins"},
       R"({"t_ns":788004321,"type":"stop","reason":"hardfault-loop","pc":"0x08000044","instruction":"b 0x08000044","detail":"exception 3 spins"})"},
  };
  // EXPECT rather than ASSERT, so one wrong kind does not hide the results of those after it.
  for (const auto& [e, want] : cases) EXPECT_EQ(event_json(e), want);
}

TEST(Events, LogWritesOneLinePerEvent) {
  const auto path = std::filesystem::temp_directory_path() / "events_test_log.jsonl";
  {
    EventLog log(path.string());
    // Each event gets its own name, TIM1 to TIM3. With equal names they would be repeats, and the
    // log would fold them into fewer lines.
    for (int i = 0; i < 3; ++i)
      log.write(AccessEvent{from_ns(1000u * i), "TIM" + std::to_string(i + 1),
                            AccessEvent::Op::Read, 0, "x\ny"});
    log.close();
  }
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::filesystem::remove(path);
  // ASSERT, because lines[2] below would read past the end of a shorter vector.
  ASSERT_EQ(lines.size(), 3u);  // the newline in the detail did not split a record
  // In this raw string \n is a backslash and an n, the escaped form of the real newline passed in
  // above.
  EXPECT_EQ(
      lines[2],
      R"({"t_ns":2000,"type":"access","name":"TIM3","op":"read","address":"0x00000000","detail":"x\ny"})");
}

// Repeats of the last access event are held and written as one event (the first repeat, with
// count and last_ns) once another event comes; a single repeat as it came; an event of another
// kind in between does not end the run of repeats.
TEST(Events, LogFoldsRepeatedAccessEvents) {
  using Op = AccessEvent::Op;
  const auto path = std::filesystem::temp_directory_path() / "events_test_fold.jsonl";
  // Events from a differ only in their time, which does not stop them from counting as repeats.
  const auto a = [](unsigned ns) {
    return AccessEvent{from_ns(ns), "core", Op::Fault, 0x08000100, "HardFault: undefined"};
  };
  // Same as a but for the address, 0x08000102. That alone makes it a different access event, so it
  // ends a run of a.
  const auto b = [](unsigned ns) {
    return AccessEvent{from_ns(ns), "core", Op::Fault, 0x08000102, "HardFault: undefined"};
  };
  {
    EventLog log(path.string());
    // Event 1 goes out at once; 2 to 4 are held until b(5) comes. Since b is now the last access
    // event, a(6) is new again and a(7) its repeat. The gate event at 8 pushes out 7, yet a(9)
    // still counts as a repeat of 6.
    for (const BoardEvent& e : std::vector<BoardEvent>{
             a(1), a(2), a(3), a(4), b(5), a(6), a(7), GateEvent{from_ns(8), "Gate01", 1, true},
             a(9), GateEvent{from_ns(10), "Gate01", 1, false}, a(11), a(12)})
      log.write(e);
    // No later event follows a(11) and a(12), so closing the log has to bring out their folded
    // line.
    log.close();
  }
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::filesystem::remove(path);
  // The part shared by the a lines, without the time before it and the closing brace after it, so
  // that count and last_ns can be added at the end.
  const std::string access =
      R"(,"type":"access","name":"core","address":"0x08000100","detail":"HardFault: undefined")";
  const std::vector<std::string> want = {
      R"({"t_ns":1)" + access + "}",
      R"({"t_ns":2)" + access + R"(,"count":3,"last_ns":4})",
      R"({"t_ns":5,"type":"access","name":"core","address":"0x08000102","detail":"HardFault: undefined"})",
      R"({"t_ns":6)" + access + "}",
      R"({"t_ns":7)" + access + "}",
      R"({"t_ns":8,"type":"gate","name":"Gate01","value":1})",
      R"({"t_ns":9)" + access + "}",
      R"({"t_ns":10,"type":"gate","name":"Gate01","value":0})",
      R"({"t_ns":11)" + access + R"(,"count":2,"last_ns":12})",
  };
  // Comparing the whole vectors also catches an extra, missing or misplaced line.
  EXPECT_EQ(lines, want);
}

}  // namespace
}  // namespace sim::trace
