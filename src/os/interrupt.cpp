// SPDX-License-Identifier: Apache-2.0
#include "interrupt.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace interrupt {
namespace {

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The signals this process takes (those it was not started ignoring), fixed
// by install(); empty before it, so that children then inherit everything.
sigset_t& takenSignals() {
  static sigset_t set = [] {
    sigset_t s;
    sigemptyset(&s);
    return s;
  }();
  return set;
}

std::mutex& registryLock() {
  static std::mutex m;
  return m;
}

// Both guarded by registryLock().
struct TrackedPath {
  std::string path;
  Removal how;
};
std::vector<TrackedPath>& paths() {
  static std::vector<TrackedPath> v;
  return v;
}
std::vector<pid_t>& children() {
  static std::vector<pid_t> v;
  return v;
}
std::function<void()>& beforeMessage() {
  static std::function<void()> f;
  return f;
}

template <class T>
void erase(std::vector<T>& v, const T& x) {
  for (auto it = v.begin(); it != v.end(); ++it)
    if (*it == x) {
      v.erase(it);
      return;
    }
}

void removePath(const std::string& path, Removal how) {
  if (how == Removal::File) {
    unlink(path.c_str());
    return;
  }
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

[[noreturn]] void cleanUpAndDie(int sig) {
  // Never released: the process ends below.
  registryLock().lock();
  for (pid_t pid : children()) {
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // Newest first: files inside a directory go before the directory.
  for (auto it = paths().rbegin(); it != paths().rend(); ++it) removePath(it->path, it->how);
  if (beforeMessage()) beforeMessage()();
  static const char msg[] = "interrupted\n";
  ssize_t ignored = write(STDERR_FILENO, msg, sizeof msg - 1);
  (void)ignored;

  // End by the same signal so the shell sees 128 + its number.
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  raise(sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  _exit(128 + sig);  // only if the signal did not end the process
}

sigset_t handledSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kSignals) {
    struct sigaction old {};
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaddset(&set, s);
  }
  return set;
}

}  // namespace

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    // An inherited ignored SIGCHLD would let the kernel reap every child
    // before waitpid sees it.
    signal(SIGCHLD, SIG_DFL);
    const sigset_t set = handledSet();
    takenSignals() = set;
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
      int sig = 0;
      while (sigwait(&set, &sig) != 0) {
      }
      cleanUpAndDie(sig);
    }).detach();
  });
}

void setBeforeMessage(std::function<void()> fn) {
  std::lock_guard lock(registryLock());
  beforeMessage() = std::move(fn);
}

bool createTracked(const std::string& path, const std::function<bool()>& create, Removal how) {
  std::lock_guard lock(registryLock());
  if (!create()) return false;
  paths().push_back({path, how});
  return true;
}

void removeTracked(const std::string& path) {
  std::lock_guard lock(registryLock());
  auto& v = paths();
  for (auto it = v.begin(); it != v.end(); ++it)
    if (it->path == path) {
      removePath(it->path, it->how);
      v.erase(it);
      return;
    }
  removePath(path, Removal::Tree);
}

int spawnTracked(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions, char* const argv[],
                 char* const envp[]) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Only what this process takes goes back to the default: a signal it was
  // started ignoring (nohup) stays ignored in the child too.
  posix_spawnattr_setsigdefault(&attr, &takenSignals());
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::lock_guard lock(registryLock());
  int rc = posix_spawnp(pid, file, actions, &attr, argv, envp);
  posix_spawnattr_destroy(&attr);
  if (rc == 0) children().push_back(*pid);
  return rc;
}

ChildWait waitChild(pid_t pid, int timeoutMs) {
  ChildWait r;
  // Wait without reaping, so that the pid cannot be reused while the
  // registry still names it; reap under the lock.
  const int step = 2;
  for (int waited = 0;;) {
    siginfo_t info{};
    int flags = WEXITED | WNOWAIT | (timeoutMs >= 0 ? WNOHANG : 0);
    int rc = waitid(P_PID, static_cast<id_t>(pid), &info, flags);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || info.si_pid == pid) break;
    if (waited >= timeoutMs) return r;
    usleep(step * 1000);
    waited += step;
  }
  std::lock_guard lock(registryLock());
  int rc;
  while ((rc = waitpid(pid, &r.status, 0)) < 0 && errno == EINTR) {
  }
  if (rc < 0) r.error = errno;
  erase(children(), pid);
  r.ended = true;
  return r;
}

}  // namespace interrupt
