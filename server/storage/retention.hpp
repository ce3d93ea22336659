// SPDX-License-Identifier: Apache-2.0
// --keep-days N: reports received more than N days ago are deleted, at start
// and then once a day, a batch at a time, so that submissions never wait
// long behind a large deletion.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "storage.hpp"

class Retention {
 public:
  // log: one line per pass that deleted something, and each error; may be null.
  Retention(Store& store, int keepDays, std::FILE* log);
  ~Retention();  // stops the thread
  Retention(const Retention&) = delete;
  Retention& operator=(const Retention&) = delete;

  // One pass: every report received before now minus the kept days, in
  // batches; the number deleted.
  static Result<int64_t> expire(Store& store, int keepDays, std::chrono::system_clock::time_point now,
                                const std::atomic<bool>& stopping);

 private:
  void loop();

  Store& store_;
  int keepDays_;
  std::FILE* log_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};
