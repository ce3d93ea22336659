// SPDX-License-Identifier: Apache-2.0
// Running part of a test in a forked child, for what must not touch the test
// process itself: a host name in a private UTS namespace, a mount namespace.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

// Runs body in a child and returns the text it returned, once the child has
// ended. Empty when the child could not be started.
inline std::string outputOfChild(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]), close(fds[1]);
    return {};
  }
  if (pid == 0) {
    close(fds[0]);
    const std::string out = body();
    (void)!write(fds[1], out.data(), out.size());
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return got;
}

// In a child: a private mount namespace, inside a new user namespace that maps
// this user to root where unprivileged ones are allowed. False, with errno
// set, when neither can be had.
inline bool enterPrivateMountNamespace() {
  const auto put = [](const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)!write(fd, text.data(), text.size());
    close(fd);
  };
  // Read before unshare: inside the new namespace they read as the overflow ids.
  const std::string uid = std::to_string(getuid()), gid = std::to_string(getgid());
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
    put("/proc/self/setgroups", "deny");
    put("/proc/self/uid_map", "0 " + uid + " 1");
    put("/proc/self/gid_map", "0 " + gid + " 1");
    return true;
  }
  return unshare(CLONE_NEWNS) == 0;
}
