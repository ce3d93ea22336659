// SPDX-License-Identifier: Apache-2.0
// Signed webhooks: after a report is stored, its host's runs are judged
// again on a thread of their own and each newly confirmed regression (and,
// when asked, improvement) is queued in the database's outbox, once per
// receiver; another thread sends what is due, signs it, and tries again
// with growing delays. A submission only hands over its host and never
// waits for either.
#pragma once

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

#include "judge.hpp"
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
  // How many of a host's newest runs are judged.
  int Depth = 200;
  FILE* Log = stderr;
};

// The hex SHA-256 of a receiver's URL, the outbox's name for it.
std::string receiverKey(const std::string& url);
// The delay before attempt `attempts + 1` after `attempts` failed ones.
std::chrono::milliseconds retryDelay(const WebhookConfig& config, int attempts);

class Notifier {
 public:
  Notifier(Store& store, std::unique_ptr<Outbox> outbox, WebhookConfig config, RegressionSettings settings);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Judges the recent hosts again, then keeps judging and sending until
  // destroyed.
  void start();
  // A report of `host` received at receivedNs was stored.
  void reportStored(const std::string& host, int64_t receivedNs);

 private:
  void judgeLoop();
  void sendLoop();
  Error catchUp();
  Error judge(const std::string& host, int64_t sinceNs);
  void send(const OutboxEvent& event);
  void log(const std::string& line);

  Store& store_;
  std::unique_ptr<Outbox> outbox_;
  const WebhookConfig config_;
  const RegressionSettings settings_;
  HostReader reader_;
  std::map<std::string, std::string> urls_;  // by receiver key

  std::mutex mu_;
  std::condition_variable judgeCv_, sendCv_;
  std::deque<std::pair<std::string, int64_t>> hosts_;  // host, received since
  bool queued_ = false;                                // events queued since the sender looked
  bool stopping_ = false;
  std::thread judgeThread_, sendThread_;
};
