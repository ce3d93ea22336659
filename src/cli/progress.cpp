// SPDX-License-Identifier: Apache-2.0
#include "progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "interrupt.hpp"

namespace {

// Back to the first column, clear to the end of the line.
constexpr char kErase[] = "\r\x1b[K";

void writeAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a status line is not worth failing over
    done += static_cast<size_t>(n);
  }
}

}  // namespace

ProgressLine::ProgressLine(int fd, bool show)
    : fd_(fd), show_(show), runStart_(std::chrono::steady_clock::now()), stageStart_(runStart_) {
  if (!show_) return;
  interrupt::setBeforeMessage([this] {
    std::lock_guard lock(mu_);
    eraseLocked();
    stopped_ = true;
  });
  thread_ = std::thread([this] { loop(); });
}

ProgressLine::~ProgressLine() { stop(); }

bool ProgressLine::wanted(int fd) {
  if (!isatty(fd)) return false;
  const char* term = std::getenv("TERM");
  return !(term && std::strcmp(term, "dumb") == 0);
}

void ProgressLine::stage(const std::string& name) {
  std::lock_guard lock(mu_);
  stage_ = name;
  phase_.clear();
  stageStart_ = std::chrono::steady_clock::now();
  drawLocked();
}

void ProgressLine::phase(const std::string& text) {
  std::lock_guard lock(mu_);
  phase_ = text;
  drawLocked();
}

void ProgressLine::stop() {
  if (!show_) return;
  // Outside our lock: the interrupt's cleanup holds its own lock while it
  // takes ours.
  interrupt::setBeforeMessage({});
  {
    std::lock_guard lock(mu_);
    eraseLocked();
    stopped_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::string ProgressLine::format(const std::string& stage, const std::string& phase, double stageSeconds,
                                 double runSeconds, int tick) {
  static constexpr char kSpinner[] = {'|', '/', '-', '\\'};
  char times[64];
  std::snprintf(times, sizeof times, "  %.0fs  (total %.0fs)", stageSeconds, runSeconds);
  std::string line(1, kSpinner[tick & 3]);
  line += " " + stage;
  if (!phase.empty()) line += ": " + phase;
  return line + times;
}

void ProgressLine::loop() {
  std::unique_lock lock(mu_);
  while (!stopped_) {
    wake_.wait_for(lock, std::chrono::milliseconds(250));
    if (stopped_) break;
    ++tick_;
    drawLocked();
  }
}

void ProgressLine::drawLocked() {
  if (!show_ || stopped_ || stage_.empty()) return;
  // A job in the background leaves the terminal to the shell. (A terminal
  // that is not ours to control has no foreground to compare with.)
  const pid_t foreground = tcgetpgrp(fd_);
  if (foreground != -1 && foreground != getpgrp()) return;
  const auto now = std::chrono::steady_clock::now();
  std::string text = format(stage_, phase_, std::chrono::duration<double>(now - stageStart_).count(),
                            std::chrono::duration<double>(now - runStart_).count(), tick_);
  // Wider than the terminal, the line would wrap and "\r" could not erase it.
  winsize ws{};
  if (ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 && text.size() >= ws.ws_col) text.resize(ws.ws_col - 1u);
  writeAll(fd_, "\r" + text + "\x1b[K");
  drawn_ = true;
}

void ProgressLine::eraseLocked() {
  if (!drawn_) return;
  writeAll(fd_, kErase);
  drawn_ = false;
}
