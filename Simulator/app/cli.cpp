// boardsim's command line, read with CLI11 and checked with the option value parsers.
#include "app/cli.h"

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <filesystem>

namespace boardsim {
namespace {

constexpr const char* kFooter = R"(
DURATION  a number and a unit: us, ms, s or m (500ms, 1.5s, 2m).
BYTES     comma-separated bytes, two hex digits each, each optionally marked
          f (framing error), n (noise) or b (break): --uart-rx 1s:41,42f,00b
          sends 'A', then 'B' with a bad stop bit, then a break, back to back
          from 1 s on. Repeat --uart-rx for more bursts: they go out in time
          order, one that overlaps an earlier burst right after it.
PIN       --pin LABEL=low|open@FROM[-TO] switches an input to ground (low) or
          releases it (open) at FROM; with TO it turns the other way at TO.
          Labels: LED_1__3_ (PC13), LED_2__4_ (PC14). --pin PC14=low@1s-2s
          holds PC14 low from 1 s to 2 s.
PEEK      --peek ADDR[:WORDS]: ADDR in hex (0x optional, a leading digit means
          an address) or a firmware symbol; WORDS 32-bit words, default 1.
          Printed after the run: --peek OUT_Reg --peek 0x40001000:12.
Without --time the run lasts until Ctrl-C (or SIGTERM, SIGHUP), which stops
it cleanly: the summary is printed and the trace files are complete. A
second Ctrl-C stops at once: the trace files are still complete, the summary
is skipped and the exit status is 130. Neither trace may be standard output.
Exit status: 0 after a run, 1 when an image or output file fails, 2 for a
malformed command line, 3 when the core stopped for good (a lockup, or a
fault handler spinning on itself) before the run's end.)";

// Applies `parse` to each text, prefixing errors with the option's name.
template <class T, class F>
void convert(const std::vector<std::string>& texts, const char* option, F parse,
             std::vector<T>& out) {
  for (const std::string& t : texts) {
    try {
      out.push_back(parse(t));
    } catch (const ParseError& e) {
      throw CLI::ValidationError(std::string(option) + ": " + e.what());
    }
  }
}

// The same file named twice. Existing files compare by identity (device and inode), so hard
// links and symbolic links are caught; otherwise the paths compare as they would resolve.
bool same_file(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  std::error_code ec1, ec2;
  const auto ca = fs::weakly_canonical(fs::absolute(a, ec1), ec1);
  const auto cb = fs::weakly_canonical(fs::absolute(b, ec2), ec2);
  return ec1 || ec2 ? a == b : ca == cb;
}

// A trace written over an image or over the other trace would destroy it.
void check_outputs(const Options& o) {
  const std::pair<const char*, const std::string*> outputs[] = {{"--vcd", &o.vcd},
                                                                {"--events", &o.events}};
  for (const auto& [option, path] : outputs) {
    if (path->empty()) continue;
    if (*path == "-")
      throw CLI::ValidationError(std::string(option) +
                                 ": - (standard output) would mix with the summary; name a file");
    for (const std::string& image : o.images)
      if (same_file(*path, image))
        throw CLI::ValidationError(std::string(option) + ": " + *path + " is an input image");
  }
  if (!o.vcd.empty() && !o.events.empty() && same_file(o.vcd, o.events))
    throw CLI::ValidationError(o.vcd == o.events ? "--vcd and --events both name " + o.vcd
                                                 : "--vcd " + o.vcd + " and --events " + o.events +
                                                       " are the same file");
}

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv) {
  CLI::App app(
      "boardsim: runs the output board's images on a cycle-counted STM32F030C8 and its board\n"
      "(cycle counts assume zero flash wait states):\n"
      "  boardsim [OPTIONS] STARTER.elf FIRMWARE.elf   (or one combined ELF)\n"
      "  boardsim --bare IMAGE [--max-cycles N]        (the core alone)",
      "boardsim");
  app.footer(kFooter);
  app.get_formatter()->column_width(34);

  Options o;
  std::string time_text, seed_text, cycles_text;
  std::vector<std::string> rx_text, pin_text, fault_text, peek_text;
  bool live = false, no_live = false;

  app.add_option("images", o.images,
                 "ELF images: the starter and the firmware, or one combined image");
  app.add_option("--time", time_text, "Simulated time to run (DURATION); without it, until Ctrl-C")
      ->type_name("DURATION");
  app.add_option("--vcd", o.vcd, "Write a waveform of every board signal (1 ns timescale)")
      ->type_name("FILE");
  app.add_option("--events", o.events, "Write every board event as JSON Lines")->type_name("FILE");
  app.add_option("--uart-rx", rx_text, "The serial peer sends BYTES from time AT on (repeatable)")
      ->type_name("AT:BYTES");
  app.add_option("--pin", pin_text, "Hold an input line low or release it (repeatable)")
      ->type_name("LABEL=low|open@FROM[-TO]");
  app.add_option("--fault", fault_text,
                 "pll-no-lock: the PLL never locks; pll-running[:MUL]: boot with the PLL already "
                 "running as the "
                 "system clock, HSI/2 x MUL (repeatable)")
      ->type_name("FAULT");
  app.add_option("--seed", seed_text, "Fill SRAM with pseudo-random bytes from seed N at reset")
      ->type_name("N");
  app.add_option("--peek", peek_text,
                 "Print memory or register words when the run ends (repeatable)")
      ->type_name("ADDR[:WORDS]");
  app.add_flag("--live", live,
               "Live terminal view (the default when standard output is a terminal)");
  app.add_flag("--no-live", no_live, "Plain output with the summary, even on a terminal");
  app.add_flag("--fast", o.fast, "Do not pace the live view to real time: run as fast as possible");
  app.add_flag("--no-skip", o.no_skip,
               "Execute idle loops instruction by instruction instead of fast-forwarding them "
               "(same results, slower)");
  auto* bare = app.add_option("--bare", o.bare,
                              "Run one image on the core alone and print its registers as JSON")
                   ->type_name("IMAGE");
  app.add_option("--max-cycles", cycles_text,
                 "With --bare: stop after N cycles (default 100000000, at most 10^13)")
      ->type_name("N")
      ->needs(bare);
  app.get_option("--live")->excludes("--no-live");
  // Several values of a repeatable option come from repeating it, not from one flag.
  for (const char* name : {"--uart-rx", "--pin", "--fault", "--peek"})
    app.get_option(name)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->expected(1)
        ->allow_extra_args(false);

  CommandLine result;
  try {
    app.parse(argc, argv);
    if (!o.bare.empty()) {
      if (!o.images.empty())
        throw CLI::ValidationError("--bare takes one IMAGE and no other images");
      for (const char* name : {"--time", "--vcd", "--events", "--uart-rx", "--pin", "--fault",
                               "--seed", "--peek", "--live", "--no-live", "--fast"})
        if (app.get_option(name)->count() > 0)
          throw CLI::ValidationError(std::string(name) +
                                     " does not apply to --bare (the core alone)");
      if (app.get_option("--max-cycles")->count() > 0) {
        std::vector<std::uint64_t> n;
        convert({cycles_text}, "--max-cycles", parse_cycles, n);
        o.max_cycles = n.front();
      }
      result.options = std::move(o);
      return result;
    }
    if (app.get_option("--time")->count() > 0) {
      std::vector<sim::Time> t;
      convert({time_text}, "--time", parse_duration, t);
      o.time = t.front();
    }
    if (app.get_option("--seed")->count() > 0) {
      std::vector<std::uint64_t> s;
      convert({seed_text}, "--seed", parse_seed, s);
      o.seed = s.front();
    }
    convert(rx_text, "--uart-rx", parse_uart_rx, o.uart_rx);
    convert(pin_text, "--pin", parse_pin, o.pins);
    convert(fault_text, "--fault", parse_fault, o.faults);
    convert(peek_text, "--peek", parse_peek, o.peeks);
    if (o.images.empty())
      throw CLI::ValidationError("images: expected STARTER.elf FIRMWARE.elf or one combined ELF");
    if (o.images.size() > 2)
      throw CLI::ValidationError("images: at most two ELF files (starter and firmware)");
    check_outputs(o);
    if (live) o.live = true;
    if (no_live) o.live = false;
    result.options = std::move(o);
  } catch (const CLI::CallForHelp&) {
    result.exit_code = 0;
    result.message = app.help();
  } catch (const CLI::ParseError& e) {
    result.exit_code = 2;
    result.message =
        std::string("boardsim: ") + e.what() + "\nRun boardsim --help for the options.\n";
  }
  return result;
}

}  // namespace boardsim
