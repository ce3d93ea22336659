// SPDX-License-Identifier: Apache-2.0
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "interrupt.hpp"

// Runs a child process to its end: runProcess makes two pipes, spawns through the interrupt
// registry, drains the pipes with poll, then reaps through waitChild and turns the wait status
// into a result. One deadline, fixed on entry, bounds both the draining and the wait; when it
// passes, the child is killed and still reaped. The parent must close its write ends before
// reading, or end of file would never arrive.
extern char** environ;

namespace {

// Resets fd to -1, so a repeated call does nothing instead of closing a number that has since been
// reused.
void closeFd(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

std::string signalName(int sig) {
  const char* s = strsignal(sig);
  std::string name = s ? s : ("signal " + std::to_string(sig));
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

int remainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  // Rounds up so that a wait does not end just short of the deadline: 5.4 ms left is cut to 5 and
  // returned as 6.
  return left.count() > 1000000 ? 1000000 : static_cast<int>(left.count()) + 1;
}

}  // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
  ProcessResult result;
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (options.timeout) deadline = start + *options.timeout;

  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  // Close-on-exec keeps the pipe ends out of other children, which could otherwise hold a write
  // end open and delay end of file. The copies that dup2 makes on 1 and 2 do not carry the flag.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    int e = errno;
    closeFd(outPipe[0]), closeFd(outPipe[1]), closeFd(errPipe[0]), closeFd(errPipe[1]);
    result.error = Error::fromErrno("pipe", e);
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  if (!options.workingDirectory.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());

  // The pointers borrow from program and args, which must stay unchanged until the spawn returns.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = interrupt::spawnTracked(&pid, program.c_str(), &actions, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  if (rc != 0) {
    closeFd(outPipe[0]);
    closeFd(errPipe[0]);
    result.error = Error::fromErrno("fork/exec " + program, rc);
    return result;
  }

  // Drain both pipes until EOF or the deadline.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  const size_t limits[2] = {options.maxOutBytes, options.maxErrBytes};
  bool* cut[2] = {&result.outCut, &result.errCut};
  char buf[65536];
  int open = 2;
  while (open > 0) {
    int wait = -1;
    if (deadline) {
      wait = remainingMs(*deadline);
      if (wait == 0) {
        result.timedOut = true;
        break;
      }
    }
    int n = poll(fds, 2, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up or error also sets revents, so the read below gets to see the end of file; poll
      // skips entries whose fd is negative.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        // Past the limit the rest is read and dropped, so the child never
        // blocks on a full pipe.
        const size_t room = limits[i] - std::min(limits[i], sinks[i]->size());
        // With a limit of 65536, 60000 bytes held and 8192 read, room is 5536: that much is kept,
        // 2656 bytes are dropped and the cut flag is set.
        const size_t keep = std::min(room, static_cast<size_t>(got));
        sinks[i]->append(buf, keep);
        if (keep < static_cast<size_t>(got)) *cut[i] = true;
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // The child has not been reaped yet, so pid cannot have passed to another process.
  if (result.timedOut) kill(pid, SIGKILL);
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);

  interrupt::ChildWait w;
  if (deadline && !result.timedOut) {
    // The child closed its outputs but may still run: keep the deadline.
    w = interrupt::waitChild(pid, remainingMs(*deadline));
    if (!w.ended) {
      result.timedOut = true;
      kill(pid, SIGKILL);
    }
  }
  // Reached without a deadline and after a kill alike; in both cases w.ended is still false and
  // the child must be reaped.
  if (!w.ended) w = interrupt::waitChild(pid);
  if (deadline && std::chrono::steady_clock::now() >= *deadline) result.timedOut = true;
  if (w.error != 0) {
    result.error = Error::fromErrno("wait", w.error);
    return result;
  }
  const int status = w.status;

  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
    if (result.exitStatus != 0) result.error = Error("exit status " + std::to_string(result.exitStatus));
  } else if (WIFSIGNALED(status)) {
    result.termSignal = WTERMSIG(status);
    result.error = Error("signal: " + signalName(result.termSignal));
  }
  return result;
}
