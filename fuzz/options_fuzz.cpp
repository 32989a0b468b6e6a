// libFuzzer target: boardsim's option value parsers and its whole command line. The first
// byte picks the parser, the rest is the text; bad text must give a ParseError (or exit code
// 2 for a command line), never a crash, and accepted values must be in range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli.h"
#include "app/options.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Arguments separated by NUL bytes, after the program name.
void command_line(std::string_view text) {
  std::vector<std::string> args{"boardsim"};
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t nul = std::min(text.find('\0', from), text.size());
    args.emplace_back(text.substr(from, nul - from));
    from = nul + 1;
  }
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  const sim::CommandLine c = sim::parse_command_line(static_cast<int>(argv.size()), argv.data());
  check(c.options.has_value() || c.exit_code == 0 || c.exit_code == 2);
  check(c.options.has_value() || !c.message.empty());
  if (c.options && c.options->max_cycles) check(*c.options->max_cycles <= sim::kMaxBareCycles);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0]) {
      case 't': {
        const sim::Time t = sim::parse_duration(text);
        check(t < sim::kNever);
        (void)sim::format_seconds(t);
        break;
      }
      case 'u': {
        const sim::UartRx rx = sim::parse_uart_rx(text);
        check(!rx.bytes.empty() && rx.at < sim::kNever);
        break;
      }
      case 'p': {
        const sim::PinHold p = sim::parse_pin_hold(text);
        check(p.label == "LED_1__3_" || p.label == "LED_2__4_");
        check(!p.to || *p.to > p.from);
        break;
      }
      case 'f': {
        const sim::Fault f = sim::parse_fault(text);
        check(!f.pll_mul || (*f.pll_mul >= 2 && *f.pll_mul <= 16));
        break;
      }
      case 'k': {
        const sim::Peek p = sim::parse_peek(text);
        check(p.words >= 1 && p.words <= sim::kMaxPeekWords);
        check(p.address.has_value() != !p.symbol.empty());
        if (p.address)
          check(*p.address % 4 == 0 && *p.address + 4ull * (p.words - 1) <= 0xFFFFFFFCull);
        break;
      }
      case 'c':
        check(sim::parse_cycles(text) <= sim::kMaxBareCycles);
        break;
      case 's':
        (void)sim::parse_seed(text);
        break;
      case 'a':
        command_line(text);
        break;
      default:
        break;
    }
  } catch (const sim::ParseError&) {
    // Rejected with a message.
  }
  return 0;
}
