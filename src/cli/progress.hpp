// SPDX-License-Identifier: Apache-2.0
// The status line a run keeps on a terminal's standard error: the stage, the
// seconds spent in it and in the whole run, and a spinner, redrawn about four
// times a second and erased before anything else is written there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class ProgressLine {
 public:
  // Draws on fd only when show is true; see wanted().
  ProgressLine(int fd, bool show);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // True when fd is a terminal and TERM is not "dumb".
  static bool wanted(int fd);

  // A new stage begins; its clock starts and its phase is cleared.
  void stage(const std::string& name);
  // A step inside the current stage ("sequential read").
  void phase(const std::string& text);
  // Erases the line and draws no more; also done by the destructor and on an
  // interrupt, before "interrupted" is written.
  void stop();

  // The line's text without the spinner's terminal control, for tests.
  static std::string format(const std::string& stage, const std::string& phase, double stageSeconds, double runSeconds,
                            int tick);

 private:
  void loop();
  void drawLocked();
  void eraseLocked();

  const int fd_;
  const bool show_;
  const std::chrono::steady_clock::time_point runStart_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::string stage_, phase_;
  std::chrono::steady_clock::time_point stageStart_;
  int tick_ = 0;
  bool drawn_ = false;
  bool stopped_ = false;
  std::thread thread_;
};
