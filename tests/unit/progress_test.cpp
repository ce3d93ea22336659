// SPDX-License-Identifier: Apache-2.0
#include "progress.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>

#include "support/scoped_env.hpp"

namespace {

using namespace std::chrono_literals;

// Whatever is waiting on fd, without blocking.
std::string drain(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    // Each round waits up to 50 ms for more bytes, so output that is slightly late is still
    // collected, and a silent descriptor ends the loop.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) break;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

// A pseudo-terminal pair: the tests hand the slave to ProgressLine as its terminal and read from
// the master what was written. The pair owns both descriptors.
struct Pty {
  int master = -1, slave = -1;
  Pty() {
    termios raw{};
    cfmakeraw(&raw);  // bytes through unchanged
    EXPECT_EQ(openpty(&master, &slave, nullptr, &raw, nullptr), 0);
  }
  ~Pty() {
    close(master);
    close(slave);
  }
};

TEST(ProgressLine, Format) {
  // Seconds are rounded, not truncated: 3.4 gives 3 and 12.6 gives 13.
  EXPECT_EQ(ProgressLine::format("disk", "sync write", 3.4, 12.6, 0), "| disk: sync write  3s  (total 13s)");
  EXPECT_EQ(ProgressLine::format("CPU and memory", "", 0, 0, 1), "/ CPU and memory  0s  (total 0s)");
  EXPECT_EQ(ProgressLine::format("I/O", "", 0, 0, 2).front(), '-');
  // The spinner has four characters and the tick wraps round: 7 mod 4 is 3, the backslash.
  EXPECT_EQ(ProgressLine::format("I/O", "", 0, 0, 7).front(), '\\');
}

TEST(ProgressLine, WantedOnlyOnATerminalThatIsNotDumb) {
  Pty t;
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  {
    ScopedEnv term("TERM", "xterm");
    EXPECT_TRUE(ProgressLine::wanted(t.slave));
    // A pipe is refused even with a good TERM, so both conditions count.
    EXPECT_FALSE(ProgressLine::wanted(p[1]));
  }
  {
    ScopedEnv term("TERM", "dumb");
    EXPECT_FALSE(ProgressLine::wanted(t.slave));
  }
  close(p[0]);
  close(p[1]);
}

TEST(ProgressLine, RedrawsThenErasesAndStaysQuiet) {
  Pty t;
  {
    ProgressLine line(t.slave, true);
    line.stage("disk");
    line.phase("sequential write");
    std::this_thread::sleep_for(700ms);  // a few redraws
    line.stop();
    const std::string raw = drain(t.master);
    // stage and phase each draw at once, before the first timed redraw, so both frames still show
    // the first spinner character.
    EXPECT_EQ(raw.rfind("\r| disk  0s  (total 0s)\x1b[K\r| disk: sequential write  0s  (total 0s)\x1b[K", 0), 0u)
        << raw;
    ASSERT_GE(raw.size(), 4u);
    EXPECT_EQ(raw.substr(raw.size() - 4), "\r\x1b[K");
    // Every write is a whole drawing or the erasure, and the spinner turns.
    const std::regex frames("(\r[|/\\\\-] disk(: sequential write)?  \\ds  \\(total \\ds\\)\x1b\\[K)+\r\x1b\\[K");
    EXPECT_TRUE(std::regex_match(raw, frames)) << raw;
    EXPECT_NE(raw.find("\r/ disk: sequential write"), std::string::npos) << raw;
    line.stage("late");  // after stop: nothing
    // Long enough for a redraw thread that was still running to show itself.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(drain(t.master), "");
  }
  EXPECT_EQ(drain(t.master), "");  // the destructor erases nothing twice
}

TEST(ProgressLine, NothingWhenNotShown) {
  Pty t;
  {
    ProgressLine line(t.slave, false);
    line.stage("disk");
    line.phase("sequential write");
    // No stop() here: the destructor alone ends the line, and it must not write an erasure for
    // something that was never drawn.
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(drain(t.master), "");
}

}  // namespace
