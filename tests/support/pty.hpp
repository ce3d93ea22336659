// SPDX-License-Identifier: Apache-2.0
// Running a program on a pseudo-terminal, as a user at a terminal would, and
// reading back what it drew there.
#pragma once

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

struct PtyRun {
  std::string raw;  // every byte the program wrote to the terminal
  int status = -1;  // wait status
  bool started = false;
};

// Runs argv (argv[0] a path) with standard input, output and error on a new
// terminal of cols columns; env entries ("NAME=value") are added. onOutput,
// when set, sees everything read so far after each read.
inline PtyRun runOnPty(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::function<void(const std::string& raw, pid_t pid)>& onOutput = {}, int cols = 200) {
  PtyRun r;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envCopy = env;
  winsize ws{};
  ws.ws_row = 50;
  ws.ws_col = static_cast<unsigned short>(cols);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return r;
  if (pid == 0) {
    for (auto& kv : envCopy) putenv(kv.data());
    execv(args[0], args.data());
    _exit(127);
  }
  r.started = true;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      r.raw.append(buf, static_cast<size_t>(n));
      if (onOutput) onOutput(r.raw, pid);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the program and its children have closed the terminal
    }
  }
  close(master);
  while (waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
  }
  return r;
}

// The text a terminal shows after receiving raw: carriage return, line feed,
// and "ESC [ K" (erase to the end of the line) are interpreted; any other
// control or escape sequence is reported in *unexpected.
inline std::string renderScreen(const std::string& raw, std::string* unexpected) {
  std::vector<std::string> lines(1);
  size_t col = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    std::string& line = lines.back();
    if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      col = 0;  // the terminal's output processing adds a carriage return
    } else if (c == '\x1b' && raw.compare(i, 3, "\x1b[K") == 0) {
      line.resize(std::min(line.size(), col));
      i += 2;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      if (unexpected) *unexpected += "byte " + std::to_string(static_cast<int>(c)) + " at " + std::to_string(i) + "\n";
    } else {
      if (line.size() <= col) line.resize(col + 1, ' ');
      line[col++] = c;
    }
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}
