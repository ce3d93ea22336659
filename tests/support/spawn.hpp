// SPDX-License-Identifier: Apache-2.0
// Starting a program in the background from a test, with its standard output
// and standard error on pipes, and looking at its child processes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

struct Spawned {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

// How the child starts besides its arguments and environment.
struct SpawnSetup {
  // Signals the program is started ignoring, as nohup does; the others of
  // SIGINT, SIGTERM, SIGHUP and SIGCHLD start at their default, whatever the
  // test runner inherited.
  std::vector<int> ignored;
  bool ownGroup = false;  // a process group of its own, led by the child
  // Descriptors the child gets as 3, 4, ... (a browser's DevTools pipe).
  std::vector<int> passed = {};
};

// argv[0] is the program path; env entries ("NAME=value") are set in the child.
inline Spawned spawnWithPipes(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                              const SpawnSetup& setup = {}) {
  int o[2], e[2];
  if (pipe(o) != 0) return {};
  if (pipe(e) != 0) {
    close(o[0]), close(o[1]);
    return {};
  }
  // Everything the child needs is built before fork: only exec-safe calls after it.
  std::vector<std::string> envStrings;
  for (char** v = environ; *v; ++v) {
    const std::string kv = *v;
    bool replaced = false;
    for (const auto& mine : env) replaced |= kv.substr(0, kv.find('=') + 1) == mine.substr(0, mine.find('=') + 1);
    if (!replaced) envStrings.push_back(kv);
  }
  envStrings.insert(envStrings.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& kv : envStrings) envp.push_back(kv.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  Spawned p;
  p.pid = fork();
  if (p.pid == 0) {
    dup2(o[1], 1);
    dup2(e[1], 2);
    // Out of the way first, so that a passed descriptor that is already 3 or
    // 4 is not overwritten before it is moved.
    int high[8];
    const size_t passed = std::min<size_t>(setup.passed.size(), 8);
    for (size_t i = 0; i < passed; ++i) high[i] = fcntl(setup.passed[i], F_DUPFD_CLOEXEC, 64);
    for (size_t i = 0; i < passed; ++i) dup2(high[i], 3 + static_cast<int>(i));
    close(o[0]), close(o[1]), close(e[0]), close(e[1]);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) signal(sig, SIG_DFL);
    for (int sig : setup.ignored) signal(sig, SIG_IGN);
    if (setup.ownGroup) setpgid(0, 0);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // Also here, so that the group exists when this returns.
  if (setup.ownGroup && p.pid > 0) setpgid(p.pid, p.pid);
  close(o[1]);
  close(e[1]);
  p.out = o[0];
  p.err = e[0];
  return p;
}

inline std::string readAll(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

struct Finished {
  std::string out, err;
  int status = 0;
};

// Reads both pipes to the end (stdout first: keep the child's stderr small),
// then reaps the child.
inline Finished finish(Spawned& p) {
  Finished f;
  f.out = readAll(p.out);
  f.err = readAll(p.err);
  close(p.out);
  close(p.err);
  while (waitpid(p.pid, &f.status, 0) < 0 && errno == EINTR) {
  }
  return f;
}

inline std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    pid_t c;
    while (in >> c) out.push_back(c);
  }
  return out;
}

inline bool processExists(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

// The "SigIgn:" mask of /proc/PID/status: bit N-1 set when signal N is ignored.
inline unsigned long long ignoredSignals(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("SigIgn:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  return 0;
}

inline bool ignores(pid_t pid, int sig) { return (ignoredSignals(pid) >> (sig - 1)) & 1; }
