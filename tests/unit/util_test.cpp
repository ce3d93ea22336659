// SPDX-License-Identifier: Apache-2.0
#include "util.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

#include "fixtures/temp_tree.hpp"

using namespace std::chrono_literals;

// Checks text, process and file helpers, each with literal inputs and exact expected results. The
// pure string functions run through tables whose rows are independent, so a failing row prints its
// input and the rest still run. The command tests start real programs such as sh and printf, and
// the file tests build their own TempTree, so no test relies on state left by another.
TEST(TrimSpace, AsciiAndUnicodeSpaces) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\r\nx\r\n", "x"},
      {"\u0085z\u00A0", "z"},
      {"\u1680z\u2000", "z"},
      {"\u200Az\u2028\u2029", "z"},
      {"\u202F\u205Fz\u3000", "z"},
      {"\u200Bz\u200B", "\u200Bz\u200B"},  // U+200B is no space
      {"\x85z\xA0", "\x85z\xA0"},          // lone bytes, not UTF-8
      {" \xFF\xFE ", "\xFF\xFE"},          // invalid UTF-8 kept
      {"a\xC2", "a\xC2"},                  // truncated sequence
  };
  // Lone \x85 and \xA0 share their numbers with the spaces U+0085 and U+00A0, so these rows hold
  // only if the input is decoded as UTF-8 and not compared byte by byte.
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

TEST(SplitFields, RunsOfWhiteSpace) {
  EXPECT_EQ(splitFields("  16318956 \t kB\n"), (std::vector<std::string>{"16318956", "kB"}));
  EXPECT_EQ(splitFields("a\u00A0b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(splitFields(" \n ").empty());
}

// An empty result stands both for an empty list and for a list of blank entries.
TEST(FirstNonEmpty, PicksFirstNonBlankTrimmed) {
  EXPECT_EQ(firstNonEmpty({"   ", "\t value \n", "third"}), "value");
  EXPECT_EQ(firstNonEmpty({"first", "second"}), "first");
  EXPECT_EQ(firstNonEmpty({"", " ", "\n\t"}), "");
  EXPECT_EQ(firstNonEmpty({}), "");
}

// The whole trimmed text must be digits, otherwise the result is 0; too large a number saturates
// at max. The digit check wins over saturation: twenty nines give max, but the same digits
// followed by x give 0. The last literal is split because a hex escape would swallow the digits 42
// as well.
TEST(ParseUint, Table) {
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::string in;
    uint64_t want;
  } cases[] = {
      {"  16314188  ", 16314188},
      {"16314188 kB", 0},
      {"-1", 0},
      {"+1", 0},
      {"99999999999999999999", max},
      {"18446744073709551615", max},
      {"18446744073709551614", max - 1},
      {"18446744073709551616", max},
      {"", 0},
      {"   ", 0},
      {"0", 0},
      {"007", 7},
      {"0x10", 0},
      {"1_000", 0},
      {"1.0", 0},
      {"12a", 0},
      {"99999999999999999999x", 0},
      {"\xC2\xA0"
       "42\n",
       42},
  };
  for (const auto& c : cases) EXPECT_EQ(parseUint(c.in), c.want) << "'" << c.in << "'";
}

// Only the first field counts, so "2.5 GT/s PCIe" gives 2.5, and that field must be a number as a
// whole. Hex needs a p exponent: "0x1" gives 0, while "0X1.8P1" is 1.5 * 2 = 3. Overflow becomes a
// signed infinity and underflow 0, the same value that marks text that is no number.
TEST(ParseFloat, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string in;
    double want;
  } cases[] = {
      {"2.5 GT/s PCIe", 2.5},
      {"8.0 GT/s PCIe", 8.0},
      {"5000", 5000},
      {"  16\n", 16},
      {"-1", -1},
      {"+1.5", 1.5},
      {".5", 0.5},
      {"5.", 5},
      {"1e3", 1000},
      {"1E+3", 1000},
      {"25e-1", 2.5},
      {"0x1p-2", 0.25},
      {"0X1.8P1", 3},
      {"-0x1p3", -8},
      {"0x.8p1", 1},
      {"inf", inf},
      {"+Inf", inf},
      {"-Infinity", -inf},
      {"INFINITY", inf},
      {"1e400", inf},
      {"-1e400", -inf},
      {"0x1p2000", inf},
      {"1e-400", 0},
      {"4.9e-324", 4.9e-324},
      {"\u2003"
       "5000\u00A0Mb/s",
       5000},
      // Not numbers in this notation.
      {"", 0},
      {"   ", 0},
      {"x4", 0},
      {"0x1", 0},
      {"0x1p", 0},
      {"0xp1", 0},
      {"0x", 0},
      {"1_000", 0},
      {"1,5", 0},
      {"1e", 0},
      {"1e+", 0},
      {".", 0},
      {"-", 0},
      {".e1", 0},
      {"12abc", 0},
      {"infin", 0},
      {"infinityx", 0},
      {"-nan", 0},
      {"nan(1)", 0},
      {"1.5.2", 0},
      {"Unknown", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseFloat(c.in), c.want) << "'" << c.in << "'";
  // NaN compares unequal even to itself, so these inputs cannot be rows of the table.
  EXPECT_TRUE(std::isnan(parseFloat("nan")));
  EXPECT_TRUE(std::isnan(parseFloat("NaN GT/s")));
}

// The unit is picked before rounding: 1048575 is still below 1 MiB, and its 1023.999 KiB prints as
// 1024.0 KiB. TiB is the largest unit, so the 64-bit maximum prints as 2^64 / 2^40 = 16777216 TiB.
TEST(HumanBytes, Table) {
  struct Case {
    uint64_t count;
    std::string want;
  } cases[] = {
      {0, "unknown"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {17179869184ull, "16.0 GiB"},
      {1ull << 50, "1024.0 TiB"},
      {std::numeric_limits<uint64_t>::max(), "16777216.0 TiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.count), c.want) << c.count;
}

// Line breaks inside the text stay; only the ends are trimmed. A read that fails looks the same as
// an empty file.
TEST(ReadTrimmed, WholeFileTrimmedOrEmpty) {
  TempTree t;
  t.write("a", "\n  two\nlines \r\n");
  t.mkdir("dir");
  EXPECT_EQ(readTrimmed(t.path("a")), "two\nlines");
  EXPECT_EQ(readTrimmed(t.path("missing")), "");
  EXPECT_EQ(readTrimmed(t.path("dir")), "");  // unreadable even for root
}

TEST(RunCommand, TrimsOutputAndDiscardsStderr) {
  auto r = runCommand(5s, "sh", {"-c", "printf ' hello\\n'; echo noise >&2"});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value, "hello");
}

// No shell sits between caller and program, so $HOME and * arrive literally. printf reuses its
// format for each argument, which gives three bars.
TEST(RunCommand, ArgumentsReachTheProgramUnchanged) {
  auto r = runCommand(5s, "printf", {"%s|", "a b", "$HOME", "*"});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value, "a b|$HOME|*|");
}

// cat sees end of file at once; with an input that stays open it would block until the limit.
TEST(RunCommand, StandardInputIsNullDevice) {
  auto r = runCommand(5s, "sh", {"-c", "cat; echo end"});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value, "end");
}

TEST(RunCommand, FailureIsAnErrorEvenWithOutput) {
  auto r = runCommand(5s, "sh", {"-c", "echo printed; exit 3"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "exit status 3");
  EXPECT_EQ(r.value, "");

  // $$ is the pid of sh itself, so the command ends by a signal and not with an exit status.
  r = runCommand(5s, "sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.message().find("killed"), std::string::npos) << r.err.message();

  r = runCommand(5s, "torvane-no-such-program", {});
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.message().find("torvane-no-such-program"), std::string::npos) << r.err.message();
}

// The child writes its pid and then becomes the sleeper itself, so the pid
// tells whether the process that overran is still around afterwards.
TEST(RunCommand, TimeOutKillsTheChild) {
  // The first argument after the -c script becomes $0, which is how the script learns the pid
  // file's path. In the second row the output reaches end of file long before the process ends, so
  // the limit must also cover the wait for exit.
  struct Case {
    const char* what;
    std::string script;
  } cases[] = {
      {"busy writing nothing", "echo $$ > \"$0\"; exec sleep 60"},
      {"closed its output", "echo $$ > \"$0\"; exec sleep 60 >&- 2>&-"},
  };
  for (const auto& c : cases) {
    TempTree t;
    const std::string pidFile = t.path("pid");
    const auto start = std::chrono::steady_clock::now();
    // Long enough for sh to start and write its pid on a busy machine.
    auto r = runCommand(2s, "sh", {"-c", c.script, pidFile});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.err) << c.what;
    EXPECT_EQ(r.err.message(), "sh timed out") << c.what;
    EXPECT_GE(elapsed, 2s) << c.what;
    EXPECT_LT(elapsed, 20s) << c.what;
    // Stays 0 if the file is missing. The assertion below must then stop the test, because kill
    // with pid 0 addresses the caller's own process group.
    pid_t pid = 0;
    std::ifstream(pidFile) >> pid;
    ASSERT_GT(pid, 0) << c.what;
    // Signal 0 only tests for existence. A zombie still exists, so ESRCH shows that the child was
    // reaped as well as killed.
    errno = 0;
    EXPECT_EQ(kill(pid, 0), -1) << c.what << ": child " << pid << " still exists";
    EXPECT_EQ(errno, ESRCH) << c.what;
  }
}

// Zero is a real limit that has already run out, not a way to ask for no limit.
TEST(RunCommand, ZeroLimitTimesOut) {
  auto r = runCommand(0ns, "true", {});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "true timed out");
}

TEST(UnderRoot, JoinsWithoutDoubleSlash) {
  EXPECT_EQ(underRoot("/", "/proc/cpuinfo"), "/proc/cpuinfo");
  EXPECT_EQ(underRoot("", "/proc/cpuinfo"), "/proc/cpuinfo");
  EXPECT_EQ(underRoot("/tmp/x/", "/proc/cpuinfo"), "/tmp/x/proc/cpuinfo");
  EXPECT_EQ(underRoot("/tmp/x", "/proc/cpuinfo"), "/tmp/x/proc/cpuinfo");
}

// Order is by unsigned byte, not by number: card10 precedes card2, and the byte 0xC3 sorts after
// the digits. Without a prefix hidden names are listed too.
TEST(ListEntries, ByteOrderWithPrefix) {
  TempTree t;
  for (const char* n : {"card2", "card10", "card0-DP-1", "renderD128", ".hidden", "card\xC3\xA9"})
    t.write(std::string("d/") + n, "");
  EXPECT_EQ(listEntries(t.path("d"), "card"),
            (std::vector<std::string>{"card0-DP-1", "card10", "card2", "card\xC3\xA9"}));
  EXPECT_EQ(listEntries(t.path("d")).size(), 6u);
  EXPECT_TRUE(listEntries(t.path("missing")).empty());
}

TEST(EscapeControls, ControlsBecomeCodesOnOneLine) {
  struct Case {
    std::string in, want;
  };
  // Valid characters must be decoded first: 字 ends in byte 0x97, which would be a C1 control if it
  // stood alone. The row with a NUL passes its length, 3 + 1 + 3 = 7, since the string would
  // otherwise end at the NUL.
  const Case cases[] = {
      {"", ""},
      {"plain text, ümlaut, 漢字, 🙂", "plain text, ümlaut, 漢字, 🙂"},
      {"a\tb", "a b"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
      {"line\nnext\r\n", "line\\x0anext\\x0d\\x0a"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"\x1f\x20", "\\x1f "},
      {"csi \xc2\x9b"
       "31m",
       "csi \\x9b31m"},                                                               // U+009B as UTF-8
      {"first C1 \xc2\x80, after C1 \xc2\xa0", "first C1 \\x80, after C1 \xc2\xa0"},  // U+00A0 is no control
      {"lone \x9b"
       "2J",
       "lone \\x9b2J"},                             // a raw C1 byte
      {"lone \x85\xa0\xff", "lone \\x85\xa0\xff"},  // other ill-formed bytes stay
      {"cut \xe2\x82", "cut \xe2\\x82"},            // a sequence cut short
      {"backslash \\x41", "backslash \\x41"},       // text that looks escaped is kept
  };
  for (const auto& c : cases) EXPECT_EQ(escapeControls(c.in), c.want) << c.in;
}
