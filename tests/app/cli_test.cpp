// The command line as a whole: values land in Options, mistakes give exit 2 naming the option.
#include "app/cli.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace sim {
namespace {

// These tests feed argument lists through this helper to parse_command_line and inspect the
// CommandLine that comes back. On success its options member is filled; a refused command line,
// --version and --help leave options empty and answer through exit_code and message. Tests that
// expect success therefore check options before reading through it, and print message when the
// check fails. Mistakes are mostly table driven, one row for each command line. Two tests build
// real files in a temporary directory, because some refusals depend on file contents or on links
// rather than on names.
CommandLine parse(std::vector<const char*> args) {
  // The parser gets a main-style argv, so the program name must sit at index 0 ahead of the real
  // arguments. The vector is taken by value, which leaves the caller's list untouched.
  args.insert(args.begin(), "boardsim");
  return parse_command_line(static_cast<int>(args.size()), args.data());
}

TEST(Cli, EveryOptionLandsInOptions) {
  const CommandLine c =
      parse({"--time",      "1500ms",      "--vcd",     "w.vcd",     "--events", "e.jsonl",
             "--uart-rx",   "1s:41,42f",   "--uart-rx", "2s:00b",    "--pin",    "PC14=low@1s-2s",
             "--fault",     "pll-no-lock", "--seed",    "0x10",      "--peek",   "0x20000000:2",
             "--peek",      "OUT_Reg",     "--fast",    "--no-live", "--strict", "--no-skip",
             "starter.elf", "firmware.elf"});
  // ASSERT leaves the test here on failure, so the dereference below never touches an empty
  // optional.
  ASSERT_TRUE(c.options) << c.message;
  const Options& o = *c.options;
  EXPECT_EQ(o.images, (std::vector<std::string>{"starter.elf", "firmware.elf"}));
  EXPECT_EQ(o.time, 1500 * sim::kTicksPerMs);
  EXPECT_EQ(o.vcd, "w.vcd");
  EXPECT_EQ(o.events, "e.jsonl");
  ASSERT_EQ(o.uart_rx.size(), 2u);
  // The value 41,42f gives two bytes: the trailing f marks a framing error on 42 and does not
  // count as a byte of its own.
  EXPECT_EQ(o.uart_rx[0].bytes.size(), 2u);
  // Repeated options keep command-line order, so index 1 is the one given as 2s:00b.
  EXPECT_EQ(o.uart_rx[1].at, 2 * sim::kTicksPerSecond);
  ASSERT_EQ(o.pins.size(), 1u);
  // The pin was given as PC14 but is stored under its board label; the help text lists the two
  // names together.
  EXPECT_EQ(o.pins[0].label, "LED_2__4_");
  EXPECT_EQ(o.faults, (std::vector<Fault>{{Fault::Kind::PllNoLock, std::nullopt}}));
  // The seed was given as 0x10, so this also shows that hexadecimal is accepted: 0x10 is 16.
  EXPECT_EQ(o.seed, 16u);
  ASSERT_EQ(o.peeks.size(), 2u);
  // A --peek value that is no address is kept as a symbol name, with its case unchanged.
  EXPECT_EQ(o.peeks[1].symbol, "OUT_Reg");
  EXPECT_TRUE(o.fast);
  EXPECT_TRUE(o.strict);
  // live is optional, and an empty optional does not equal false. This passes only if --no-live
  // really stored false.
  EXPECT_EQ(o.live, false);
  EXPECT_TRUE(o.no_skip);
}

TEST(Cli, DefaultsLeaveTheRunOpenEnded) {
  const CommandLine c = parse({"combined.elf"});
  ASSERT_TRUE(c.options) << c.message;
  EXPECT_FALSE(c.options->time.has_value());  // until interrupted
  EXPECT_FALSE(c.options->live.has_value());  // decided by the terminal
  EXPECT_TRUE(c.options->vcd.empty());
  EXPECT_TRUE(c.options->bare.empty());
  EXPECT_FALSE(c.options->no_skip);  // idle loops are fast-forwarded
  EXPECT_FALSE(c.options->no_jit);   // translated code runs where built
}

TEST(Cli, RepeatableOptionsTakeOneValueEach) {
  // A value-taking option must not swallow the images that follow it.
  const CommandLine c = parse({"--peek", "OUT_Reg", "--uart-rx", "1s:41", "a.elf", "b.elf"});
  ASSERT_TRUE(c.options) << c.message;
  EXPECT_EQ(c.options->peeks.size(), 1u);
  // Both repeatable options stand before the images here, so a greedy one would leave fewer than
  // two images.
  EXPECT_EQ(c.options->images.size(), 2u);
}

TEST(Cli, BareModeKeepsItsOwnOptions) {
  const CommandLine c = parse({"--bare", "prog.elf", "--max-cycles", "1000", "--gdb", "3333"});
  ASSERT_TRUE(c.options) << c.message;
  EXPECT_EQ(c.options->bare, "prog.elf");
  EXPECT_EQ(c.options->max_cycles, 1000u);
  EXPECT_EQ(c.options->gdb, "3333");
  EXPECT_FALSE(parse({"--bare", "prog.elf"}).options->max_cycles.has_value());
  EXPECT_TRUE(parse({"--bare", "prog.elf", "--no-skip"}).options->no_skip);
  EXPECT_TRUE(parse({"--bare", "prog.elf", "--no-jit"}).options->no_jit);
  EXPECT_EQ(parse({"--bare", "p.elf", "--max-cycles", "10000000000000"}).options->max_cycles,
            kMaxBareCycles);
  // A flag, wherever it stands: the one image is the positional argument.
  for (const std::vector<const char*>& args :
       {std::vector<const char*>{"--bare", "--no-skip", "p.elf"},
        {"--no-skip", "p.elf", "--bare"},
        {"p.elf", "--bare", "--no-skip"}}) {
    const CommandLine f = parse(args);
    ASSERT_TRUE(f.options) << f.message;
    EXPECT_EQ(f.options->bare, "p.elf");
    EXPECT_TRUE(f.options->images.empty());
    EXPECT_TRUE(f.options->no_skip);
  }
  EXPECT_TRUE(parse({"--bare", "p.elf", "--semihosting"}).options->semihosting);
}

// One refused command line. Each string in message_parts must occur somewhere in the message; they
// are searched for separately, so their order does not matter.
struct Mistake {
  std::vector<const char*> args;
  std::vector<const char*> message_parts;
};

TEST(Cli, MistakesExitWithStatusTwoAndNameTheOption) {
  const std::vector<Mistake> cases = {
      // CLI11's wording for unknown and repeated options, translated.
      {{"--bogus", "a.elf"}, {"boardsim: unknown option --bogus\n"}},
      {{"--bogus=3", "-x", "a.elf"}, {"boardsim: unknown options --bogus, -x\n"}},
      {{"--time", "1s", "--time", "2s", "a.elf"}, {"boardsim: --time given more than once\n"}},
      {{"--vcd=a.vcd", "--vcd", "b.vcd", "a.elf"}, {"boardsim: --vcd given more than once\n"}},
      {{"--bare", "x.elf", "--bare", "y.elf"}, {"boardsim: --bare given more than once\n"}},
      {{}, {"images"}},
      {{"a", "b", "c"}, {"images", "at most two"}},
      {{"--time", "5x", "a.elf"}, {"--time", "\"5x\"", "unknown unit"}},
      {{"--time", "", "a.elf"}, {"--time", "bad duration"}},
      {{"--time", "a.elf"}, {"--time"}},
      {{"--uart-rx", "1s:4g", "a.elf"}, {"--uart-rx", "\"4g\""}},
      {{"--pin", "PC15=low@1s", "a.elf"}, {"--pin", "PC15"}},
      {{"--fault", "brownout", "a.elf"}, {"--fault", "brownout"}},
      {{"--seed", "-3", "a.elf"}, {"--seed", "\"-3\""}},
      {{"--peek", "0x3", "a.elf"}, {"--peek", "word-aligned"}},
      {{"--live", "--no-live", "a.elf"}, {"--live", "--no-live"}},
      {{"--max-cycles", "5", "a.elf"}, {"--max-cycles", "--bare"}},
      {{"--bare", "x.elf", "--max-cycles", "-5"}, {"--max-cycles"}},
      {{"--bare", "x.elf", "--max-cycles", "10000000000001"},
       {"--max-cycles", "from 0 to 10000000000000"}},
      {{"--bare", "x.elf", "--max-cycles", "18446744073709551616"}, {"--max-cycles", "\"1844"}},
      {{"--bare", "x.elf", "--max-cycles", "51189765994310"}, {"--max-cycles"}},
      {{"--bare", "x.elf", "y.elf"}, {"--bare"}},
      {{"--bare", "x.elf", "--time", "1s"}, {"--time", "does not apply to --bare"}},
      {{"--bare", "x.elf", "--strict"}, {"--strict", "does not apply to --bare"}},
      {{"--vcd"}, {"--vcd"}},
      {{"--vcd", "fw.elf", "st.elf", "fw.elf"}, {"--vcd", "fw.elf is an input image"}},
      {{"--events", "./st.elf", "st.elf", "fw.elf"}, {"--events", "is an input image"}},
      {{"--vcd", "t.out", "--events", "t.out", "a.elf"}, {"--vcd and --events both name t.out"}},
      {{"--uart-out", "fw.elf", "st.elf", "fw.elf"}, {"--uart-out", "fw.elf is an input image"}},
      {{"--uart-out", "-", "--live", "a.elf"}, {"--uart-out -", "live view"}},
      {{"--uart-rx", "1s:@", "a.elf"}, {"--uart-rx", "no file name"}},
      {{"--vcd", "w.vcd", "--vcd-timescale", "1ms", "a.elf"},
       {"--vcd-timescale", "\"1ms\"", "1ns, 10ns, 100ns or 1us"}},
      {{"--vcd-timescale", "10ns", "a.elf"}, {"--vcd-timescale needs --vcd"}},
      {{"--bare", "x.elf", "--uart-pty"}, {"--uart-pty", "does not apply to --bare"}},
      // A count too large reads as one, not as a 300-digit bound.
      {{"--bare", "x.elf", "--max-cycles", "99999999999999999999"},
       {"--max-cycles", "\"99999999999999999999\"", "whole number from 0 to 10000000000000\n"}},
      {{"--vcd", "t.out", "--uart-out", "t.out", "a.elf"},
       {"--uart-out t.out and --vcd t.out are the same file"}},
      {{"--vcd", "-", "a.elf"}, {"--vcd", "standard output"}},
      {{"--events", "-", "a.elf"}, {"--events", "standard output"}},
      {{"--gdb", "70000", "a.elf"}, {"--gdb", "port 70000 is above 65535"}},
      {{"--gdb", "board:3333", "a.elf"}, {"--gdb", "\"board\" is not an IPv4 address"}},
      {{"--bare", "x.elf", "--gdb", "x"}, {"--gdb", "\"x\" is not a number"}},
      {{"--gdb", "", "a.elf"}, {"--gdb", "got nothing"}},
      {{"--web", "board:8080", "a.elf"}, {"--web: bad web address", "\"board\" is not an IPv4"}},
      {{"--web", "80800", "a.elf"}, {"--web", "port 80800 is above 65535"}},
      {{"--bare", "x.elf", "--web", "8080"}, {"--web", "does not apply to --bare"}},
      {{"--bare"}, {"--bare takes one IMAGE; none given"}},
  };
  for (const Mistake& m : cases) {
    const CommandLine c = parse(m.args);
    std::string line;
    for (const char* a : m.args) line += std::string(a) + " ";
    EXPECT_FALSE(c.options.has_value()) << line;
    EXPECT_EQ(c.exit_code, 2) << line;
    for (const char* part : m.message_parts)
      EXPECT_NE(c.message.find(part), std::string::npos) << line << "\n" << c.message;
  }
}

TEST(Cli, SerialAndWaveformOptions) {
  const CommandLine c = parse({"--uart-out", "-", "--uart-pty", "--uart-rx", "1s:@in.bin", "--vcd",
                               "w.vcd", "--vcd-timescale", "1us", "a.elf"});
  ASSERT_TRUE(c.options) << c.message;
  const Options& o = *c.options;
  EXPECT_EQ(o.uart_out, "-");
  // No --no-live was given: sending the serial bytes to standard output is enough to turn the live
  // view off. The mistakes table covers the explicit clash with --live.
  EXPECT_EQ(o.live, false);  // standard output carries the bytes
  EXPECT_TRUE(o.uart_pty);
  ASSERT_EQ(o.uart_rx.size(), 1u);
  EXPECT_EQ(o.uart_rx[0].file, "in.bin");
  // For the @ form the parser records the file name and leaves bytes empty, so a reader of uart_rx
  // has to look at both fields.
  EXPECT_TRUE(o.uart_rx[0].bytes.empty());
  // The timescale is held in nanoseconds, so 1us becomes 1000. Leaving the option out gives 1, as
  // the next check shows.
  EXPECT_EQ(o.vcd_timescale_ns, 1000u);
  EXPECT_EQ(parse({"--vcd", "w.vcd", "a.elf"}).options->vcd_timescale_ns, 1u);
}

TEST(Cli, VersionPrintsOneLine) {
  const CommandLine c = parse({"--version"});
  EXPECT_FALSE(c.options.has_value());
  // Options are empty here just as after a mistake; the exit code of 0 is what tells the two
  // apart.
  EXPECT_EQ(c.exit_code, 0);
  EXPECT_TRUE(c.message.starts_with("boardsim ")) << c.message;
  EXPECT_EQ(std::count(c.message.begin(), c.message.end(), '\n'), 1) << c.message;
}

TEST(Cli, HelpReadsWithoutParserAnnotations) {
  const std::string help = parse({"--help"}).message;
  // CLI11's annotations and stock lines, a second usage block, a type said twice.
  for (const char* odd :
       {"NONNEGATIVE", "Needs:", "Excludes:", "TEXT", "UINT", "REQUIRED", "Usage:", "  images ",
        "ELF...", "help message", "Display program", "(DURATION)", "\n\n\n"})
    EXPECT_EQ(help.find(odd), std::string::npos) << odd << "\n" << help;
  // These fragments include column padding and line breaks, so a change to the help layout has to
  // be matched here.
  for (const char* line :
       {"\n  STARTER.elf FIRMWARE.elf        The starter's",
        "\n  -h,--help                       Print this help and exit\n",
        "\n  --version                       Print boardsim's version and exit\n",
        " 2 to 16, default 8 for 32 MHz", "at most 10^13)\n\nDURATION  "})
    EXPECT_NE(help.find(line), std::string::npos) << line << "\n" << help;
  std::istringstream lines(help);
  // getline drops the newline, so the limit is 80 bytes of text on a line.
  for (std::string l; std::getline(lines, l);) EXPECT_LE(l.size(), 80u) << l;
}

// An output that names an ELF image most likely took the place of a missing option value
// (--vcd starter.elf firmware.elf); one that names a --uart-rx file would destroy the input.
TEST(Cli, OutputsOverAnElfImageOrASerialInputAreRefused) {
  namespace fs = std::filesystem;
  // The process id keeps test processes that run at the same time out of each other's directory.
  const fs::path dir = fs::path(::testing::TempDir()) / ("cli_elf_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto at = [&](const char* name) { return (dir / name).string(); };
  // The stream is a temporary that closes at the end of the statement, so the bytes are in the
  // file before the parser looks at it.
  const auto write = [&](const char* name, std::string_view bytes) {
    std::ofstream(at(name), std::ios::binary) << bytes;
  };
  write("st.elf", "\177ELF\1\1\1");  // 0x7F 'E' 'L' 'F' and the start of a header
  // Three bytes, one short of the four-byte ELF mark. The last check of this test names this file
  // as an output and expects it to be accepted.
  write("in.bin", "\177EL");         // short: no ELF image
  { std::ofstream(at("old.vcd")) << "$date"; }
  // Both names now lead to one file, so comparing the paths as text would not find the match.
  fs::create_hard_link(at("in.bin"), at("in2.bin"));
  // The rows below keep only char pointers, so these strings must be named and outlive them;
  // c_str() on the result of at() would dangle once its statement ended.
  const std::string st = at("st.elf"), in = at("in.bin"), in2 = at("in2.bin"), rx = "1s:@" + in;
  struct Case {
    std::vector<const char*> args;
    std::string message;
  };
  // In the first three rows st.elf is not among the input images, so the refusal has to come from
  // its contents. The last two rest on file identity, the final one through the hard link and with
  // a --uart-rx that has no file in front of it.
  const Case cases[] = {
      {{"--vcd", st.c_str(), "fw.elf"},
       "boardsim: --vcd: " + st +
           " is an ELF image; refusing to overwrite it (an option value missing?)\n"},
      {{"--events", st.c_str(), "fw.elf"}, "--events: " + st + " is an ELF image; refusing"},
      {{"--uart-out", st.c_str(), "fw.elf"}, "--uart-out: " + st + " is an ELF image; refusing"},
      {{"--uart-rx", rx.c_str(), "--vcd", in.c_str(), "fw.elf"},
       "--vcd: " + in + " is a --uart-rx input file"},
      {{"--uart-rx", "2s:41", "--uart-rx", rx.c_str(), "--uart-out", in2.c_str(), "fw.elf"},
       "--uart-out: " + in2 + " is a --uart-rx input file"},
  };
  // The checks are EXPECT, not ASSERT, so a failing row still lets the others run and the
  // directory be removed.
  for (const Case& c : cases) {
    const CommandLine cl = parse(c.args);
    EXPECT_FALSE(cl.options.has_value()) << c.message;
    EXPECT_EQ(cl.exit_code, 2) << c.message;
    EXPECT_NE(cl.message.find(c.message), std::string::npos) << cl.message;
  }
  // Other existing files may be overwritten, and a short file is no image.
  EXPECT_TRUE(parse({"--vcd", at("old.vcd").c_str(), "--events", in.c_str(), "fw.elf"}).options);
  fs::remove_all(dir);
}

// Outputs are compared with the inputs and with each other as files, not as names: a hard
// link or a symbolic link to an image would otherwise pass and the run would overwrite it.
TEST(Cli, OutputsThatAreTheSameFileUnderAnotherNameAreRefused) {
  namespace fs = std::filesystem;
  // The prefix differs from that of the test above, so the two do not share files even within one
  // process.
  const fs::path dir = fs::path(::testing::TempDir()) / ("cli_links_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto at = [&](const char* name) { return (dir / name).string(); };
  { std::ofstream(at("fw.elf")) << "image"; }
  { std::ofstream(at("trace")) << "old"; }
  fs::create_hard_link(at("fw.elf"), at("hard"));
  fs::create_symlink(at("fw.elf"), at("soft"));
  fs::create_hard_link(at("trace"), at("trace2"));
  // st.elf is never created here: it only fills the first image position. The text in fw.elf does
  // not start with the ELF mark, so the refusals below cannot come from the contents check.
  const std::string st = at("st.elf"), fw = at("fw.elf"), hard = at("hard"), soft = at("soft"),
                    trace = at("trace"), trace2 = at("trace2");
  struct Case {
    std::vector<const char*> args;
    std::string message;
  };
  // The third row turns the link round: the output has the original name and the image is the hard
  // link. The fourth has two outputs that are one file, with no image involved.
  const Case cases[] = {
      {{"--vcd", hard.c_str(), st.c_str(), fw.c_str()}, "--vcd: " + hard + " is an input image"},
      {{"--events", soft.c_str(), st.c_str(), fw.c_str()}, "--events: " + soft + " is an input"},
      {{"--vcd", fw.c_str(), "--events", "e.jsonl", hard.c_str()}, "--vcd: " + fw + " is an input"},
      {{"--vcd", trace.c_str(), "--events", trace2.c_str(), fw.c_str()},
       "--vcd " + trace + " and --events " + trace2 + " are the same file"},
  };
  for (const Case& c : cases) {
    const CommandLine cl = parse(c.args);
    EXPECT_FALSE(cl.options.has_value()) << c.message;
    EXPECT_EQ(cl.exit_code, 2) << c.message;
    EXPECT_NE(cl.message.find(c.message), std::string::npos) << cl.message;
  }
  // Distinct files are fine, and so is an output that does not exist yet.
  EXPECT_TRUE(parse({"--vcd", trace.c_str(), "--events", at("new").c_str(), fw.c_str()}).options);
  fs::remove_all(dir);
}

TEST(Cli, HelpDocumentsTheValueSyntax) {
  const CommandLine c = parse({"--help"});
  EXPECT_FALSE(c.options.has_value());
  EXPECT_EQ(c.exit_code, 0);
  // Only presence is checked here; the layout and line width of the same text are covered by the
  // other help test.
  for (const char* part : {"--time",           "--vcd",         "--vcd-timescale",
                           "--events",         "--uart-out",    "--uart-pty",
                           "--uart-rx",        "--pin",         "--fault",
                           "--seed",           "--peek",        "--live",
                           "--fast",           "--no-skip",     "--bare",
                           "--version",        "DURATION",      "f (framing error)",
                           "LED_2__4_ (PC14)", "AT:@FILE",      "at most 10^13",
                           "SIGHUP",           "second Ctrl-C", "16 MiB"})
    EXPECT_NE(c.message.find(part), std::string::npos) << part;
}

}  // namespace
}  // namespace sim
