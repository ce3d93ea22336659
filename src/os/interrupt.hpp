// SPDX-License-Identifier: Apache-2.0
// Clean exit on SIGINT, SIGTERM and SIGHUP: whatever the run has created on
// disk is removed and any running child is killed before the process ends by
// the same signal. The signals are blocked in every thread and taken by one
// thread with sigwait, so the cleanup runs as ordinary code, not in a handler.
//
// Everything that creates or removes a tracked resource does so under one
// lock, so the cleanup sees each resource either not yet made or registered.
// The cleanup keeps that lock until the process ends: a thread that touches
// the registry afterwards simply waits to be terminated.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <functional>
#include <string>

namespace interrupt {

// Call first in main, before any other thread exists, so that every thread
// inherits the blocked signals. Signals the process was started ignoring
// (nohup, background jobs) stay ignored, here and in every child. SIGCHLD is
// set to its default, so that children can be waited for.
void install();

// Runs fn just before the cleanup writes "interrupted" (a status line on the
// terminal is erased first); an empty fn removes it.
void setBeforeMessage(std::function<void()> fn);

// How a tracked path is removed: a tree with everything in it, or a single
// file by unlink (so that a directory put in its place is left alone).
enum class Removal { Tree, File };

// Runs create() under the lock and registers path when it returns true.
bool createTracked(const std::string& path, const std::function<bool()>& create, Removal how = Removal::Tree);

// Removes path as it was registered (as a tree when it was not) and forgets
// it, under the lock.
void removeTracked(const std::string& path);

// posix_spawnp under the lock; a started child is registered. The child's
// signal mask is cleared and the signals install() took are set to their
// default; an ignored one stays ignored.
int spawnTracked(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions, char* const argv[],
                 char* const envp[]);

// Waits for a registered child to end, reaps it and forgets it. Returns the
// wait status. timeoutMs < 0 waits without limit; otherwise returns false in
// `ended` when the child is still running after timeoutMs.
struct ChildWait {
  bool ended = false;
  int status = 0;
  int error = 0;  // errno of a failed wait; status is then meaningless
};
ChildWait waitChild(pid_t pid, int timeoutMs = -1);

}  // namespace interrupt
