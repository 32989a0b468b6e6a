// boardsim's command line, read with CLI11 and checked with the option value parsers.
#include "app/cli.h"

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/gdb/server.h"

namespace sim {
namespace {

constexpr const char* kFooter =
    R"(DURATION  a number and a unit: ns, us, ms, s, m or h (500ms, 1.5s, 2m); 0.
BYTES     comma-separated bytes, two hex digits each, each optionally marked
          f (framing error), n (noise) or b (break): --uart-rx 1s:41,42f,00b
          sends 'A', then 'B' with a bad stop bit, then a break, back to back
          from 1 s on. Repeat --uart-rx for more bursts: they go out in time
          order, one that overlaps an earlier burst right after it.
          --uart-rx AT:@FILE sends the bytes of FILE (at most 16 MiB) back to
          back from AT on.
PIN       --pin LABEL=low|open@FROM[-TO] switches an input to ground (low) or
          releases it (open) at FROM; with TO it turns the other way at TO.
          LABEL: a switch of the board, by label or pin; on the output board
          LED_1__3_ (PC13) and LED_2__4_ (PC14). --pin PC14=low@1s-2s
          holds PC14 low from 1 s to 2 s.
PEEK      --peek ADDR[:WORDS]: ADDR in hex (0x optional, a leading digit means
          an address), a device register BLOCK.REG (USART1.ISR) or a firmware
          symbol; WORDS 32-bit words, default 1. A symbol without WORDS is
          read at its own address and size.
          Printed after the run: --peek OUT_Reg --peek TIM6.SR
          --peek 0x40001000:12.
SERIAL    --uart-pty prints the path of a pseudo-terminal joined to the board's
          serial line (8N1 at the board's rate, 16 667 Bd on the output board):
          what the firmware sends comes out of it, bytes written to it go to the
          board at the line rate (a writer faster than the line blocks). The run
          waits for a program to open it (unless --uart-pty-nowait), waits while
          that program's buffer is full, and is paced to real time (not --fast).
STATE     --save-state FILE writes the machine's state when the run ends;
          --load-state FILE starts from it (same images and board) instead of
          from reset, for --time more. Times stay since reset: an input at 5s
          on a run resumed at 4s comes 1 s in. --seed and --fault act at reset
          and are refused with --load-state.
Without --time the run lasts until Ctrl-C (or SIGTERM, SIGHUP), which stops
it cleanly: the summary is printed and the trace files are complete. A
second Ctrl-C stops at once: the trace files are still complete, the summary
is skipped and the exit status is 130. Neither trace may be standard output.
--gdb PORT halts the core at the reset vector and waits for gdb on
127.0.0.1:PORT (gdb-multiarch: target remote :PORT); simulated time stands
still while halted. --gdb HOST:PORT listens elsewhere: anyone who can reach
it controls the simulator, so keep it off untrusted networks.
--web PORT serves the board in a browser at http://127.0.0.1:PORT/: gates,
LEDs, switches to press, the serial line as a terminal, time, speed, run and
pause; several pages may watch one run, paced to real time unless --fast or
the page says otherwise. --web HOST:PORT listens elsewhere: whoever reaches
it controls the run, so keep it off untrusted networks.
Exit status, with or without --bare: 0 when the run ended as asked (its
time, Ctrl-C, BKPT or the cycle limit), 1 when an image, input or output
file fails, 2 for a malformed command line, 3 when the core stopped for
good (a lockup, or a fault handler spinning on itself); with --semihosting, a
program's SYS_EXIT status.)";

// The name column takes 34 of the 80 columns, which leaves 46 for the wrapped descriptions.
constexpr std::size_t kHelpWidth = 80, kNameWidth = 34;

// Help lines as the options read: NAME TYPE and a description wrapped to 80 columns, without
// CLI11's validator and dependency annotations. A positional shows its TYPE alone; the
// description above already gives the usage.
class Help : public CLI::Formatter {
 public:
  Help() { column_width(kNameWidth); }
  std::string make_usage(const CLI::App*, std::string) const override { return ""; }
  std::string make_option_name(const CLI::Option* opt, bool is_positional) const override {
    // The positional's type name is "STARTER.elf FIRMWARE.elf", which says more in the help than
    // its CLI11 name "images".
    return is_positional ? opt->get_type_name() : CLI::Formatter::make_option_name(opt, false);
  }
  std::string make_option_opts(const CLI::Option* opt) const override {
    // Nothing follows the name of a flag, which has type size 0, or of the positional, whose type
    // already stands in the name's place.
    if (opt->get_positional() || opt->get_type_size() == 0 || opt->get_type_name().empty())
      return "";
    std::string s = " " + opt->get_type_name();
    // CLI11 marks an option without an upper limit on its values by this constant; the dots show
    // that.
    if (opt->get_expected_max() == CLI::detail::expected_max_vector_size) s += "...";
    return s;
  }
  std::string make_option_desc(const CLI::Option* opt) const override {
    // Reading word by word collapses runs of spaces and line breaks, so only the wrapping below
    // decides where lines end.
    std::istringstream words(opt->get_description());
    std::string out, line;
    for (std::string w; words >> w;) {
      // The 1 counts the joining space. With 40 characters on the line a 5-letter word makes 46
      // and stays, a 6-letter word makes 47 and starts a new line. An empty line never wraps, so a
      // word longer than 46 stands whole on a line of its own.
      if (!line.empty() && line.size() + 1 + w.size() > kHelpWidth - kNameWidth) {
        out += line + "\n";
        line.clear();
      }
      line += (line.empty() ? "" : " ") + w;
    }
    // The last line is still in `line` when the words run out; an empty description gives an empty
    // string.
    return out + line;
  }
};

// Applies `parse` to each text, prefixing errors with the option's name.
template <class T, class F>
void convert(const std::vector<std::string>& texts, const char* option, F parse,
             std::vector<T>& out) {
  // Results are appended in command-line order, and the first bad text ends the conversion. Unless
  // it throws, `out` has grown by one value per text, which lets callers with a single text take
  // front().
  for (const std::string& t : texts) {
    try {
      out.push_back(parse(t));
    } catch (const ParseError& e) {
      // CLI11's ValidationError derives from CLI::ParseError, so the handler in parse_command_line
      // reports it as a usage error. The parsers' own ParseError would pass that handler by.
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
  // Device and inode decide only when both files exist; an output yet to be created has neither
  // and goes on to the path comparison.
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  std::error_code ec1, ec2;
  // weakly_canonical resolves the part of a path that exists and tidies the rest, so "a.vcd" and
  // "./a.vcd" match even before either is written.
  const auto ca = fs::weakly_canonical(fs::absolute(a, ec1), ec1);
  const auto cb = fs::weakly_canonical(fs::absolute(b, ec2), ec2);
  // A path that cannot be resolved leaves only the texts to compare.
  return ec1 || ec2 ? a == b : ca == cb;
}

// An existing regular file that starts like an ELF image (0x7F 'E' 'L' 'F'). Nothing else is
// opened: a FIFO would block here until a writer came.
bool is_elf_image(const std::string& path) {
  struct stat st {};
  // The type is tested before the open below; a missing file, such as a new output, ends here as
  // not an ELF image.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ifstream in(path, std::ios::binary);
  constexpr char kMagic[4] = {0x7F, 'E', 'L', 'F'};
  char magic[4] = {};
  // A file shorter than four bytes fails the read and counts as no ELF image.
  return in.read(magic, sizeof magic) && std::memcmp(magic, kMagic, sizeof magic) == 0;
}

// An output written over an input or over another output would destroy it. One that names
// some other ELF image most likely took the place of an option's missing value
// (--vcd starter.elf firmware.elf).
void check_outputs(const Options& o) {
  const std::pair<const char*, const std::string*> outputs[] = {
      {"--vcd", &o.vcd},           {"--events", &o.events},
      {"--uart-out", &o.uart_out}, {"--save-state", &o.save_state},
      {"--profile", &o.profile},   {"--profile-json", &o.profile_json},
      {"--timeline", &o.timeline}, {"--coverage", &o.coverage}};
  for (const auto& [option, path] : outputs) {
    if (path->empty()) continue;
    const std::string named = std::string(option) + ": " + *path;
    if (*path == "-") {
      if (std::string_view(option) == "--uart-out") continue;  // it may: the summary moves
      throw CLI::ValidationError(std::string(option) +
                                 ": - (standard output) would mix with the summary; name a file");
    }
    for (const std::string& image : o.images)
      if (same_file(*path, image)) throw CLI::ValidationError(named + " is an input image");
    for (const UartRx& rx : o.uart_rx)
      if (!rx.file.empty() && same_file(*path, rx.file))
        throw CLI::ValidationError(named + " is a --uart-rx input file");
    if (!o.board_file.empty() && same_file(*path, o.board_file))
      throw CLI::ValidationError(named + " is the --board file");
    if (is_elf_image(*path))
      throw CLI::ValidationError(named +
                                 " is an ELF image; refusing to overwrite it (an option value "
                                 "missing?)");
  }
  // No two outputs in one file (the profile's among themselves and with the traces).
  for (std::size_t i = 4; i < std::size(outputs); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (!outputs[i].second->empty() && !outputs[j].second->empty() && *outputs[j].second != "-" &&
          same_file(*outputs[i].second, *outputs[j].second))
        throw CLI::ValidationError(std::string(outputs[i].first) + " " + *outputs[i].second +
                                   " and " + outputs[j].first + " " + *outputs[j].second +
                                   " are the same file");
  if (!o.vcd.empty() && !o.events.empty() && same_file(o.vcd, o.events))
    throw CLI::ValidationError(o.vcd == o.events ? "--vcd and --events both name " + o.vcd
                                                 : "--vcd " + o.vcd + " and --events " + o.events +
                                                       " are the same file");
  if (!o.save_state.empty())
    for (const auto& [option, path] : {outputs[0], outputs[1], outputs[2]})
      if (!path->empty() && *path != "-" && same_file(o.save_state, *path))
        throw CLI::ValidationError("--save-state " + o.save_state + " and " + option + " " + *path +
                                   " are the same file");
  if (!o.uart_out.empty() && o.uart_out != "-")
    for (const auto& [option, path] : {outputs[0], outputs[1]})
      if (!path->empty() && same_file(o.uart_out, *path))
        throw CLI::ValidationError("--uart-out " + o.uart_out + " and " + option + " " + *path +
                                   " are the same file");
}

// The single-value option given more than once, by its name as written ("--time"); empty
// when there is none.
std::string repeated_option(const CLI::App& app, int argc, const char* const* argv) {
  for (const CLI::Option* opt : app.get_options()) {
    // Skips what may be repeated or is not a single value: positionals, flags (type size 0),
    // options that take several values, and the repeatable ones with the TakeAll policy.
    if (opt->get_positional() || opt->get_type_size() == 0 || opt->get_expected_max() != 1 ||
        opt->get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll)
      continue;
    for (const std::string& name : opt->get_lnames()) {
      const std::string flag = "--" + name;
      int seen = 0;
      // Counting stops at a bare "--", after which arguments are no longer options.
      for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
        const std::string_view arg = argv[i];
        // Both spellings count: --time 1s --time=2s gives 2. Asking for the whole name or the name
        // with "=" keeps --vcd-timescale from counting as --vcd.
        if (arg == flag || arg.starts_with(flag + "=")) ++seen;
      }
      if (seen > 1) return flag;
    }
  }
  // Empty tells the caller that the mismatch has another cause, so CLI11's own message stays.
  return {};
}

// The arguments CLI11 could not place, in command-line order: "unknown option --bogus".
std::string unknown_arguments(const CLI::App& app, int argc, const char* const* argv) {
  const std::vector<std::string> left = app.remaining();
  std::vector<std::string> names;
  // Walking argv and keeping what CLI11 left over gives the order and spelling the user typed.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (std::find(left.begin(), left.end(), arg) == left.end()) continue;
    if (arg.starts_with("-")) {
      // A long option loses its value, so --bogus=3 is named as --bogus. One with a single dash is
      // kept whole.
      names.push_back(arg.substr(0, arg.starts_with("--") ? arg.find('=') : std::string::npos));
    } else {
      // A stray word is reported at once and alone, even if unknown options were collected before
      // it.
      return "unexpected argument " + arg;
    }
  }
  // No leftover matched an argument as typed, so there is no name to give.
  if (names.empty()) return "unexpected arguments";
  std::string text = names.size() == 1 ? "unknown option " : "unknown options ";
  for (std::size_t i = 0; i < names.size(); ++i) text += (i > 0 ? ", " : "") + names[i];
  return text;
}

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv) {
  CLI::App app(
      "boardsim: runs the output board's images on a cycle-counted STM32F030C8 and\n"
      "its board (cycle counts assume zero flash wait states):\n"
      "  boardsim [OPTIONS] STARTER.elf FIRMWARE.elf   (or one combined ELF)\n"
      "  boardsim --bare IMAGE [--max-cycles N]        (the chip alone; with --gdb too)",
      "boardsim");
  app.footer(kFooter);
  app.formatter(std::make_shared<Help>());
  app.set_help_flag("-h,--help", "Print this help and exit");
  app.set_version_flag("--version", std::string("boardsim ") + BOARDSIM_VERSION,
                       "Print boardsim's version and exit");

  Options o;
  std::string time_text, seed_text, timescale_text, cycles_text;
  std::vector<std::string> rx_text, pin_text, fault_text, peek_text;
  bool live = false, no_live = false;
  bool bare = false;

  app.add_option("images", o.images,
                 "The starter's and the firmware's ELF images, or one combined image")
      ->type_name("STARTER.elf FIRMWARE.elf");
  app.add_option("--time", time_text, "Simulated time to run; without it, until Ctrl-C")
      ->type_name("DURATION");
  app.add_option("--vcd", o.vcd, "Write a waveform of every board signal")->type_name("FILE");
  app.add_option("--vcd-timescale", timescale_text,
                 "The waveform's time unit: 1ns (the default), 10ns, 100ns or 1us")
      ->type_name("UNIT");
  app.add_option("--events", o.events, "Write every board event as JSON Lines")->type_name("FILE");
  app.add_option("--profile", o.profile,
                 "Write a profile in callgrind's format (KCachegrind, callgrind_annotate); the "
                 "summary adds each handler's worst case, the CPU load and the stack used")
      ->type_name("FILE");
  app.add_option("--profile-json", o.profile_json,
                 "Write the profile's figures as JSON: exceptions' latency and duration, CPU "
                 "load, stack, functions")
      ->type_name("FILE");
  app.add_option("--timeline", o.timeline,
                 "Write every handler and sleep as Chrome trace events (Perfetto, speedscope)")
      ->type_name("FILE");
  app.add_option("--coverage", o.coverage,
                 "Write the lines, functions and branches run as an lcov tracefile (genhtml)")
      ->type_name("FILE");
  app.add_option("--uart-out", o.uart_out,
                 "Write the bytes the firmware sends, raw; - for standard output (the summary "
                 "then goes to standard error)")
      ->type_name("FILE");
  app.add_flag("--uart-pty", o.uart_pty,
               "Join a pseudo-terminal to the serial line and print its path; waits for a "
               "program to open it; paced to real time unless --fast");
  app.add_flag("--uart-pty-nowait", o.uart_pty_nowait,
               "With --uart-pty: start at once, without waiting for a program to open the "
               "terminal");
  app.add_option("--uart-rx", rx_text,
                 "The serial peer sends BYTES, or the bytes of FILE, from time AT on (repeatable)")
      ->type_name("AT:BYTES|AT:@FILE");
  app.add_option("--pin", pin_text, "Hold an input line low or release it (repeatable)")
      ->type_name("LABEL=low|open@FROM[-TO]");
  app.add_option("--fault", fault_text,
                 "pll-no-lock: the PLL never locks; pll-running[:MUL]: boot with the PLL already "
                 "running as the system clock, HSI/2 x MUL, MUL 2 to 16, default 8 for 32 MHz "
                 "(repeatable)")
      ->type_name("FAULT");
  app.add_option("--seed", seed_text, "Fill SRAM with pseudo-random bytes from seed N at reset")
      ->type_name("N");
  app.add_option("--peek", peek_text,
                 "Print memory or register words when the run ends (repeatable)")
      ->type_name("ADDR[:WORDS]");
  app.add_flag("--live", live,
               "Live terminal view (the default when standard output is a terminal)");
  app.add_flag("--no-live", no_live, "Plain output with the summary, even on a terminal");
  app.add_flag("--fast", o.fast,
               "Do not pace the live view, --uart-pty or --web to real time: run as fast as "
               "possible");
  app.add_flag("--strict", o.strict,
               "An access to a block that is not modelled is a bus fault (HardFault), not only "
               "reported");
  app.add_flag("--no-skip", o.no_skip,
               "Execute idle loops instruction by instruction instead of fast-forwarding them "
               "(same results, slower)");
  app.add_flag("--no-jit", o.no_jit,
               "Interpret every instruction instead of running translated code (same results, "
               "slower)");
  app.add_option("--gdb", o.gdb, "Wait for a GDB debugger on 127.0.0.1:PORT (or HOST:PORT)")
      ->type_name("[HOST:]PORT");
  app.add_option("--web", o.web,
                 "Serve the board's page to browsers on 127.0.0.1:PORT (or HOST:PORT) while it "
                 "runs")
      ->type_name("[HOST:]PORT");
  app.add_flag("--semihosting", o.semihosting,
               "Serve BKPT 0xAB semihosting calls: console output to stdout, exit, clocks");
  app.add_option("--board", o.board_file,
                 "Run the board a board file describes (JSON, docs/board-file.md) instead of the "
                 "output board")
      ->type_name("FILE");
  app.add_option("--save-state", o.save_state,
                 "Write the machine's state to FILE at the end of the run")
      ->type_name("FILE");
  app.add_option("--load-state", o.load_state,
                 "Start from a state that --save-state wrote (with the same ELF files and board) "
                 "instead of from reset; --time is the length of this run")
      ->type_name("FILE");
  app.add_flag("--bare", bare,
               "Run one IMAGE on the core alone and print its registers as JSON (the flag may "
               "stand anywhere)");
  app.add_option("--max-cycles", cycles_text,
                 "With --bare: stop after N cycles (default 100000000, at most 10^13)")
      ->type_name("N");
  // Several values of a repeatable option come from repeating it, not from one flag.
  for (const char* name : {"--uart-rx", "--pin", "--fault", "--peek"})
    app.get_option(name)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->expected(1)
        ->allow_extra_args(false);

  CommandLine result;
  try {
    app.parse(argc, argv);
    if (live && no_live) throw CLI::ValidationError("--live and --no-live contradict each other");
    if (o.uart_pty_nowait && !o.uart_pty)
      throw CLI::ValidationError("--uart-pty-nowait needs --uart-pty");
    if (app.get_option("--bare")->count() > 1)
      throw CLI::ValidationError("--bare given more than once");
    if (bare) {
      if (o.images.size() != 1)
        throw CLI::ValidationError(o.images.empty() ? "--bare takes one IMAGE; none given"
                                                    : "--bare takes one IMAGE and no other images");
      o.bare = o.images.front();
      o.images.clear();
    }
    if (o.bare.empty() && app.get_option("--max-cycles")->count() > 0)
      throw CLI::ValidationError("--max-cycles applies to --bare only");
    if (app.get_option("--gdb")->count() > 0 && o.gdb.empty())
      throw CLI::ValidationError("--gdb: expected PORT or HOST:PORT, e.g. 3333; got nothing");
    if (!o.gdb.empty()) {
      try {
        gdb::parse_listen_address(o.gdb);
      } catch (const ParseError& e) {
        throw CLI::ValidationError(std::string("--gdb: ") + e.what());
      }
    }
    if (!o.web.empty()) {
      try {
        gdb::parse_listen_address(o.web, "web");
      } catch (const ParseError& e) {
        throw CLI::ValidationError(std::string("--web: ") + e.what());
      }
    }
    if (!o.bare.empty()) {
      for (const char* name : {"--time",
                               "--vcd",
                               "--vcd-timescale",
                               "--events",
                               "--uart-out",
                               "--uart-pty",
                               "--uart-pty-nowait",
                               "--profile",
                               "--profile-json",
                               "--timeline",
                               "--coverage",
                               "--uart-rx",
                               "--pin",
                               "--fault",
                               "--seed",
                               "--peek",
                               "--live",
                               "--no-live",
                               "--fast",
                               "--strict",
                               "--board",
                               "--save-state",
                               "--load-state",
                               "--web"})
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
    if (app.get_option("--vcd-timescale")->count() > 0) {
      if (o.vcd.empty()) throw CLI::ValidationError("--vcd-timescale needs --vcd FILE");
      std::vector<unsigned> t;
      convert({timescale_text}, "--vcd-timescale", parse_vcd_timescale, t);
      o.vcd_timescale_ns = t.front();
    }
    if (!o.board_file.empty()) {
      try {
        o.board = read_board_file(o.board_file);
      } catch (const std::invalid_argument& e) {
        throw CLI::ValidationError(std::string("--board: ") + e.what());
      }
    }
    if (!o.load_state.empty()) {
      // Both act at reset, and a loaded state is past it: refused rather than ignored.
      if (!seed_text.empty() || app.get_option("--seed")->count() > 0)
        throw CLI::ValidationError(
            "--seed has no effect with --load-state: it fills SRAM at reset, and the state "
            "brings the SRAM as it was saved");
      if (!fault_text.empty())
        throw CLI::ValidationError(
            "--fault has no effect with --load-state: it sets up the clock at reset, and the "
            "state brings the clock as it was saved");
    }
    convert(rx_text, "--uart-rx", parse_uart_rx, o.uart_rx);
    convert(
        pin_text, "--pin", [&](std::string_view t) { return parse_pin_hold(t, o.board); }, o.pins);
    convert(fault_text, "--fault", parse_fault, o.faults);
    convert(peek_text, "--peek", parse_peek, o.peeks);
    if (o.images.empty())
      throw CLI::ValidationError("images: expected STARTER.elf FIRMWARE.elf or one combined ELF");
    if (o.images.size() > 2)
      throw CLI::ValidationError("images: at most two ELF files (starter and firmware)");
    check_outputs(o);
    if (live) o.live = true;
    if (no_live) o.live = false;
    if (o.uart_out == "-") {
      if (live)
        throw CLI::ValidationError(
            "--uart-out -: standard output carries the bytes, not the live view");
      o.live = false;
    }
    result.options = std::move(o);
  } catch (const CLI::CallForHelp&) {
    result.exit_code = 0;
    result.message = app.help();
  } catch (const CLI::CallForVersion& e) {
    result.exit_code = 0;
    result.message = e.what() + std::string("\n");
  } catch (const CLI::ParseError& e) {
    // CLI11's own wording for the common mistakes, in ours.
    std::string what = e.what();
    if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
      what = unknown_arguments(app, argc, argv);
    } else if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
      if (const std::string name = repeated_option(app, argc, argv); !name.empty())
        what = name + " given more than once";
    }
    result.exit_code = 2;
    result.message = "boardsim: " + what + "\nRun boardsim --help for the options.\n";
  }
  return result;
}

}  // namespace sim
