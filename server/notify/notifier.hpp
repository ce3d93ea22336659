// SPDX-License-Identifier: Apache-2.0
// Signed webhooks: after a report is stored, its host's runs are judged
// again on a thread of their own, by the histories the pages read, and each
// newly confirmed regression (and, when asked, improvement) is queued in
// the database's outbox, once per receiver; another thread sends what is
// due, signs it, and tries again with growing delays. A submission only
// hands over its host and never waits for either.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "history.hpp"
#include "outbox.hpp"
#include "regression.hpp"
#include "storage.hpp"
#include "webhook.hpp"

struct WebhookConfig {
  std::vector<std::string> Urls;
  std::string Secret;
  bool Improvements = false;
  std::string PublicURL;  // no trailing "/"
  DeliveryLimits Limits;
  // The delay after the first failed attempt, doubled after each one up to
  // LongestRetry; an event still not taken after GiveUpAfter is given up.
  std::chrono::milliseconds FirstRetry{2000};
  std::chrono::milliseconds LongestRetry{std::chrono::minutes(30)};
  std::chrono::milliseconds GiveUpAfter{std::chrono::hours(24)};
  // At start, the hosts of the reports received in this time before the
  // newest one are judged again: a server that stopped between storing a
  // report and queueing its events queues them now.
  std::chrono::milliseconds CatchUp{std::chrono::hours(1)};
  FILE* Log = stderr;
};

// The hex SHA-256 of a receiver's URL, the outbox's name for it.
std::string receiverKey(const std::string& url);
// The delay before attempt `attempts + 1` after `attempts` failed ones.
std::chrono::milliseconds retryDelay(const WebhookConfig& config, int attempts);

// Delivery attempts since start by outcome, and the events waiting.
struct DeliveryCounts {
  uint64_t Delivered = 0;
  uint64_t Failed = 0;   // to be tried again
  uint64_t GivenUp = 0;  // the last attempt
  int64_t Waiting = -1;  // pending in the outbox for this server's receivers; -1: unknown
};

class Notifier {
 public:
  // The histories are the pages' own: an event is sent for a mark exactly
  // when the host page shows it.
  Notifier(Store& store, Histories& histories, std::unique_ptr<Outbox> outbox, WebhookConfig config);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Judges the recent hosts again, then keeps judging and sending until
  // destroyed.
  void start();
  // A report of `host` received at receivedNs was stored.
  void reportStored(const std::string& host, int64_t receivedNs);
  // For /metrics: the waiting events are counted in the database at most
  // every few seconds.
  DeliveryCounts counts();

 private:
  void judgeLoop();
  void sendLoop();
  Error catchUp();
  Error judge(const std::string& host, int64_t sinceNs);
  void send(const OutboxEvent& event);
  void log(const std::string& line);

  Store& store_;
  Histories& histories_;
  std::unique_ptr<Outbox> outbox_;
  const WebhookConfig config_;
  std::map<std::string, std::string> urls_;  // by receiver key

  std::atomic<uint64_t> delivered_{0}, failed_{0}, givenUp_{0};
  std::mutex waitingMu_;
  std::chrono::steady_clock::time_point waitingAt_{};
  int64_t waiting_ = -1;

  std::mutex mu_;
  std::condition_variable judgeCv_, sendCv_;
  std::deque<std::pair<std::string, int64_t>> hosts_;  // host, received since
  bool queued_ = false;                                // events queued since the sender looked
  bool stopping_ = false;
  std::thread judgeThread_, sendThread_;
};
