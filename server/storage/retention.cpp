// SPDX-License-Identifier: Apache-2.0
#include "retention.hpp"

namespace {

// Deletions per transaction, and the pause between two: the single SQLite
// writer serves the submissions that queued meanwhile.
constexpr int kBatch = 200;
constexpr auto kPause = std::chrono::milliseconds(20);
constexpr auto kInterval = std::chrono::hours(24);

}  // namespace

// The thread starts in the body, once every member is ready for loop() to use. The store and the
// log must outlive this object.
Retention::Retention(Store& store, int keepDays, std::FILE* log) : store_(store), keepDays_(keepDays), log_(log) {
  thread_ = std::thread([this] { loop(); });
}

Retention::~Retention() {
  {
    std::lock_guard lk(mu_);  // not between the loop's test and its wait
    stopping_ = true;
  }
  cv_.notify_all();
  // Waits for a batch under way; expire() tests stopping_ before the next one.
  if (thread_.joinable()) thread_.join();
}

Result<int64_t> Retention::expire(Store& store, int keepDays, std::chrono::system_clock::time_point now,
                                  const std::atomic<bool>& stopping) {
  Result<int64_t> r;
  // Fixed once per pass: 7 days kept means 168 hours before now, however long the batches take.
  const int64_t before = epochNs(now - std::chrono::hours(24) * keepDays);
  while (!stopping) {
    auto batch = store.removeReceivedBefore(before, kBatch, epochNs());
    if (batch.err) {
      r.err = batch.err;
      return r;
    }
    r.value += batch.value;
    // A short batch was the last: 450 old reports go as 200, 200 and 50.
    if (batch.value < kBatch) break;
    std::this_thread::sleep_for(kPause);
  }
  return r;
}

void Retention::loop() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    // Unlocked during the pass, so the destructor can set stopping_ meanwhile.
    lk.unlock();
    auto r = expire(store_, keepDays_, std::chrono::system_clock::now(), stopping_);
    if (log_ && r.err) std::fprintf(log_, "torvane-server: --keep-days: %s\n", r.err.message().c_str());
    if (log_ && r.value > 0)
      std::fprintf(log_, "torvane-server: --keep-days %d: deleted %lld reports\n", keepDays_,
                   static_cast<long long>(r.value));
    if (log_) std::fflush(log_);
    lk.lock();
    // A stop set during the pass is seen at once by the predicate. Otherwise the next pass starts
    // 24 hours after this one ended.
    cv_.wait_for(lk, kInterval, [&] { return stopping_.load(); });
  }
}
