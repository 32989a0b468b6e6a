// Event log: one object per event kind.
#include "trace/events.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace sim::trace {
namespace {

TEST(Events, EachKindCarriesItsFields) {
  using K = BoardEvent::Kind;
  // The first tick of that nanosecond (from_ns rounds down, which can land in the one before).
  const Time t = (788'004'321ull * (kTicksPerSecond / 1'000'000) + 999) / 1000;
  const std::vector<std::pair<BoardEvent, std::string>> cases = {
      {{K::UartOut, t, "", 10, 0, ""}, R"({"t_ns":788004321,"type":"uart_out","byte":10})"},
      {{K::UartOut, t, "", 10, 0, "framing"},
       R"({"t_ns":788004321,"type":"uart_out","byte":10,"error":"framing"})"},
      {{K::UartIn, t, "", 0, 0, "break"},
       R"({"t_ns":788004321,"type":"uart_in","byte":0,"mark":"break"})"},
      {{K::UartIn, t, "", 65, 0, ""}, R"({"t_ns":788004321,"type":"uart_in","byte":65})"},
      {{K::Gate, t, "Gate05", 1, 0, ""},
       R"({"t_ns":788004321,"type":"gate","name":"Gate05","value":1})"},
      {{K::Led, t, "LED_RTxD", 0, 0, ""},
       R"({"t_ns":788004321,"type":"led","name":"LED_RTxD","lit":0})"},
      {{K::Access, t, "TIM6", 1, 0x40001000, "\"reserved\" bits"},
       R"({"t_ns":788004321,"type":"access","name":"TIM6","op":"write","address":"0x40001000","detail":"\"reserved\" bits"})"},
      {{K::Access, t, "GPIOC", 0, 0x48000830, "no register"},
       R"({"t_ns":788004321,"type":"access","name":"GPIOC","op":"read","address":"0x48000830","detail":"no register"})"},
      {{K::Access, t, "core", 0, 0x08004010, "HardFault"},
       R"({"t_ns":788004321,"type":"access","name":"core","address":"0x08004010","detail":"HardFault"})"},
      {{K::Stop, t, "lockup", 0, 0x080041A2, ""},
       R"({"t_ns":788004321,"type":"stop","reason":"lockup","pc":"0x080041A2"})"},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(event_json(e), want);
}

TEST(Events, LogWritesOneLinePerEvent) {
  const auto path = std::filesystem::temp_directory_path() / "events_test_log.jsonl";
  {
    EventLog log(path.string());
    for (int i = 0; i < 3; ++i)
      log.write({BoardEvent::Kind::Gate, from_ns(1000u * i), "Gate0" + std::to_string(i + 1), 1, 0,
                 "x\ny"});
    log.close();
  }
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::filesystem::remove(path);
  ASSERT_EQ(lines.size(), 3u);  // the newline in the detail did not split a record
  EXPECT_EQ(lines[2], R"({"t_ns":2000,"type":"gate","name":"Gate03","value":1})");
}

}  // namespace
}  // namespace sim::trace
