// SPDX-License-Identifier: Apache-2.0
#include "flags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The expected settings of an accepted command line, spelled out field by field.
struct Want {
  // These initial values are the defaults expected from the parser, so a case lists just the
  // settings that its arguments change, and an empty Want means that nothing changed.
  std::string workdir = ".";
  bool skipGPU = false, skipAI = false, json = false, version = false, submit = false, redact = false, unlisted = false;
  std::string server = "https://results.torvane.dev";
  std::string del;
  int repeat = 1;
};

// One command line, without the program name, and the settings it must produce.
struct AcceptCase {
  std::vector<std::string> args;
  Want want;
};

// Each accepted line is compared on every field of Want, so a flag that disturbs an unrelated
// setting fails too.
TEST(ParseFlags, AcceptedCommandLines) {
  // Builds a Want from the defaults and lets the given function alter it, which keeps every case
  // in the table to a single expression.
  auto with = [](auto f) {
    Want w;
    f(w);
    return w;
  };
  // The table fixes the grammar: one or two dashes mean the same, and a value follows either "="
  // or as the next argument. Only the first "=" splits, so "-workdir=a=b" gives "a=b". A boolean
  // takes a value only through "=". Leading zeros are decimal, so "07" is 7.
  const std::vector<AcceptCase> cases = {
      {{}, {}},
      {{"-json"}, with([](Want& w) { w.json = true; })},
      {{"--json"}, with([](Want& w) { w.json = true; })},
      {{"-skip-gpu", "--skip-ai", "-submit", "-version"},
       with([](Want& w) { w.skipGPU = w.skipAI = w.submit = w.version = true; })},
      {{"-workdir", "/data"}, with([](Want& w) { w.workdir = "/data"; })},
      {{"--workdir=/data"}, with([](Want& w) { w.workdir = "/data"; })},
      {{"-workdir="}, with([](Want& w) { w.workdir = ""; })},
      {{"-workdir", ""}, with([](Want& w) { w.workdir = ""; })},
      {{"-workdir=a=b"}, with([](Want& w) { w.workdir = "a=b"; })},
      // The next argument is the value even when it looks like a flag.
      {{"-workdir", "-json"}, with([](Want& w) { w.workdir = "-json"; })},
      {{"-workdir", "--"}, with([](Want& w) { w.workdir = "--"; })},
      {{"-server", "http://127.0.0.1:9/x/"}, with([](Want& w) { w.server = "http://127.0.0.1:9/x/"; })},
      {{"-server="}, with([](Want& w) { w.server = ""; })},
      // A repeated flag takes the last value.
      {{"-workdir", "a", "-workdir=b"}, with([](Want& w) { w.workdir = "b"; })},
      {{"-json", "-json=false"}, {}},
      {{"-json=0", "-json"}, with([](Want& w) { w.json = true; })},
      // Parsing stops at the first non-flag argument, at "-" alone and after "--".
      {{"word", "-json"}, {}},
      {{"-skip-ai", "word", "-json", "-undefined"}, with([](Want& w) { w.skipAI = true; })},
      {{"-", "-json"}, {}},
      {{"--", "-json"}, {}},
      {{"-submit", "--", "-bogus"}, with([](Want& w) { w.submit = true; })},
      {{"-repeat", "1"}, {}},
      {{"-redact", "-submit"}, with([](Want& w) { w.redact = w.submit = true; })},
      {{"--redact=false"}, {}},
      {{"-submit", "-unlisted"}, with([](Want& w) { w.submit = w.unlisted = true; })},
      {{"-delete", "https://r.example/r/abc"}, with([](Want& w) { w.del = "https://r.example/r/abc"; })},
      {{"-repeat", "5"}, with([](Want& w) { w.repeat = 5; })},
      {{"--repeat=20"}, with([](Want& w) { w.repeat = 20; })},
      {{"-repeat=07"}, with([](Want& w) { w.repeat = 7; })},
      // The nightly unit's "-repeat 3" yields to a later one from TORVANE_FLAGS.
      {{"-repeat", "3", "-repeat", "1"}, {}},
  };
  for (const auto& c : cases) {
    // Brackets around each argument keep empty ones visible in a failure: {"-workdir", ""} is
    // shown as [-workdir][].
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    ParsedFlags p = parseFlags(c.args);
    // A rejected line ends the whole test here, with the parser's message as explanation, because
    // the options of a failed parse are not worth comparing.
    ASSERT_EQ(p.Outcome, ParseOutcome::Run) << p.Message;
    EXPECT_EQ(p.Opts.WorkDir, c.want.workdir);
    EXPECT_EQ(p.Opts.SkipGPU, c.want.skipGPU);
    EXPECT_EQ(p.Opts.SkipAI, c.want.skipAI);
    EXPECT_EQ(p.Opts.JSON, c.want.json);
    EXPECT_EQ(p.Opts.Version, c.want.version);
    EXPECT_EQ(p.Opts.Submit, c.want.submit);
    EXPECT_EQ(p.Opts.Redact, c.want.redact);
    EXPECT_EQ(p.Opts.Unlisted, c.want.unlisted);
    EXPECT_EQ(p.Opts.Delete, c.want.del);
    EXPECT_EQ(p.Opts.Server, c.want.server);
    EXPECT_EQ(p.Opts.Repeat, c.want.repeat);
  }
}

// Covers the complete list of spellings the table accepts for each truth value and some near
// misses, since matching is exact in case and spacing: "TRUE" passes, but "tRUE" and "true " do
// not.
TEST(ParseFlags, BooleanSpellings) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    ParsedFlags p = parseFlags({std::string("-submit=") + t});
    ASSERT_EQ(p.Outcome, ParseOutcome::Run) << t;
    EXPECT_TRUE(p.Opts.Submit) << t;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    // Submit is off by default, so the flag is first switched on; otherwise a false value that was
    // ignored would look the same as one that was applied.
    ParsedFlags p = parseFlags({"-submit", std::string("--submit=") + f});
    ASSERT_EQ(p.Outcome, ParseOutcome::Run) << f;
    EXPECT_FALSE(p.Opts.Submit) << f;
  }
  // The empty string stands for "-json=", which is an error and not the same as a bare "-json".
  for (const char* bad : {"", "yes", "no", "tRUE", "2", "true ", "on"}) {
    ParsedFlags p = parseFlags({std::string("-json=") + bad});
    EXPECT_EQ(p.Outcome, ParseOutcome::Error) << bad;
  }
}

// Help is decided at the point where the flag is met: "-json -help -undefined" still yields Help
// because the undefined flag after it is not reached. A value as in "-h=1" makes no difference.
TEST(ParseFlags, HelpRequests) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-json", "-help", "-undefined"}, {"-h=1"}}) {
    EXPECT_EQ(parseFlags(args).Outcome, ParseOutcome::Help) << args[0];
  }
  // After the flags end, -h is an ordinary ignored argument.
  EXPECT_EQ(parseFlags({"--", "-h"}).Outcome, ParseOutcome::Run);
  // Here -h is consumed as the directory name, since a flag that needs a value takes the next
  // argument whatever it looks like.
  EXPECT_EQ(parseFlags({"-workdir", "-h"}).Outcome, ParseOutcome::Run);
}

// The texts are compared in full, so changing the wording in the parser means changing it here as
// well.
TEST(ParseFlags, RejectedCommandLinesNameTheFlagOnOneLine) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Messages name the flag with a single dash however it was typed, so "--server" is reported as
  // -server. Flag names are case-sensitive. The value 4294967299 is 2^32 + 3, which would turn
  // into an acceptable 3 if it were cut to 32 bits before the range check. Signs, spaces and
  // fractions are refused even around a number in range.
  const std::vector<Case> cases = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-JSON"}, "flag provided but not defined: -JSON"},
      // An undefined flag stops everything, also a -version given earlier.
      {{"-version", "-x"}, "flag provided but not defined: -x"},
      {{"-workdir"}, "flag needs an argument: -workdir"},
      {{"-json", "--server"}, "flag needs an argument: -server"},
      {{"-json=yes"}, "invalid boolean value \"yes\" for flag -json"},
      {{"-skip-gpu="}, "invalid boolean value \"\" for flag -skip-gpu"},
      {{"---json"}, "bad flag syntax: ---json"},
      {{"-=x"}, "bad flag syntax: -=x"},
      // Bytes that would break the line are escaped.
      {{"-a\nb"}, "flag provided but not defined: -a\\x0ab"},
      {{"-json=\r\"x"}, "invalid boolean value \"\\x0d\\\"x\" for flag -json"},
      {{"-repeat", "0"}, "invalid value \"0\" for flag -repeat: must be a whole number from 1 to 20"},
      {{"-repeat", "21"}, "invalid value \"21\" for flag -repeat: must be a whole number from 1 to 20"},
      {{"-repeat", "x"}, "invalid value \"x\" for flag -repeat: must be a whole number from 1 to 20"},
      {{"-repeat="}, "invalid value \"\" for flag -repeat: must be a whole number from 1 to 20"},
      {{"-repeat", "-1"}, "invalid value \"-1\" for flag -repeat: must be a whole number from 1 to 20"},
      {{"-repeat", "+3"}, "invalid value \"+3\" for flag -repeat: must be a whole number from 1 to 20"},
      {{"-repeat", "3.0"}, "invalid value \"3.0\" for flag -repeat: must be a whole number from 1 to 20"},
      {{"-repeat", " 3"}, "invalid value \" 3\" for flag -repeat: must be a whole number from 1 to 20"},
      {{"-repeat", "4294967299"}, "invalid value \"4294967299\" for flag -repeat: must be a whole number from 1 to 20"},
      {{"-repeat"}, "flag needs an argument: -repeat"},
  };
  for (const auto& c : cases) {
    ParsedFlags p = parseFlags(c.args);
    // The expected message doubles as the label of the failing case.
    EXPECT_EQ(p.Outcome, ParseOutcome::Error) << c.message;
    EXPECT_EQ(p.Message, c.message);
  }
}

// Feeds every byte value except NUL through the error paths that quote user input, so that a
// control character in an argument cannot split the message.
TEST(ParseFlags, ArbitraryBytesNeverGiveAMultiLineMessage) {
  std::string all;
  // Counting in int lets the loop reach 255 and stop; a char counter could not hold 256.
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  // The bytes arrive as a flag name with one dash, as a boolean value and as a name with two
  // dashes. As they include "=", a name ends just before that byte, still after the line feed and
  // carriage return.
  for (const std::string& arg : {"-" + all, "-json=" + all, "--" + all}) {
    // The trailing -workdir lacks its value, which is an error in itself, so the line is rejected
    // even if the parser got past the first argument.
    ParsedFlags p = parseFlags({arg, "-workdir"});
    ASSERT_EQ(p.Outcome, ParseOutcome::Error);
    EXPECT_EQ(p.Message.find('\n'), std::string::npos) << p.Message;
    EXPECT_EQ(p.Message.find('\r'), std::string::npos) << p.Message;
  }
}

// Pins the whole help text, including the tab after four spaces and the final newline. Flags are
// in alphabetical order, those with a value show its type, and string defaults are quoted while
// the number is not. A new flag or a changed default must be entered here too.
TEST(UsageText, IsByteExact) {
  EXPECT_EQ(
      usageText("./torvane"),
      "Usage of ./torvane:\n"
      "  -baseline string\n"
      "    \tafter the run, compare each figure with this report (a JSON file or a report's URL on a results server)\n"
      "  -delete string\n"
      "    \tdelete the report at this URL from its server, with the token in $TORVANE_TOKEN, and run nothing\n"
      "  -json\n"
      "    \temit JSON instead of text\n"
      "  -max-regression string\n"
      "    \twith -baseline, end with exit status 3 when a figure is worse by more than this percentage "
      "(default 10)\n"
      "  -openmetrics string\n"
      "    \talso write the figures to this file as Prometheus gauges (node_exporter's textfile collector)\n"
      "  -redact\n"
      "    \treplace the host name by a stable pseudonym and hide the work directory, user name and MAC "
      "addresses in the report\n"
      "  -repeat int\n"
      "    \tmeasure N times and report each figure's median and spread (1 to 20) (default 1)\n"
      "  -server string\n"
      "    \tbase URL of the torvane results server (default \"https://results.torvane.dev\")\n"
      "  -skip-ai\n"
      "    \tskip the AI (GEMM/bandwidth) benchmark\n"
      "  -skip-gpu\n"
      "    \tskip the GPU benchmark\n"
      "  -submit\n"
      "    \tsubmit results to the torvane server after the run\n"
      "  -unlisted\n"
      "    \twith -submit: the report is reachable at its URL only, and in no list, rank or host history\n"
      "  -version\n"
      "    \tprint version and exit\n"
      "  -workdir string\n"
      "    \tdirectory to use for the disk benchmark (defaults to current directory) (default \".\")\n");
}

}  // namespace
