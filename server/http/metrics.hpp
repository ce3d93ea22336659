// SPDX-License-Identifier: Apache-2.0
// The server's own metrics for Prometheus (GET /metrics): requests by route
// and status, their durations, submissions refused by reason, database
// failures, and what the caller reads at scrape time (gauges, and the
// webhooks' delivery counters, which the notifier keeps).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

class ServerMetrics {
 public:
  // Upper bounds of the duration histogram's buckets, in seconds.
  static constexpr std::array<double, 12> kBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                      0.05,   0.1,   0.25,   0.5,   1,    2.5};

  // One answered request. route is the pattern that matched (a bounded set,
  // never the path a client sent), or "" when none did. A refused
  // submission is counted under refusal, or else under its status's reason.
  void request(std::string_view method, std::string_view route, int status, double seconds,
               std::string_view refusal = {});

  // Values that only the store knows, read when Prometheus scrapes.
  struct Gauges {
    int64_t ReportsStored = -1;        // -1: the database did not answer
    int64_t HostsWithRegression = -1;  // hosts whose latest runs hold a confirmed regression
    // The webhooks' delivery attempts since start, by outcome, and the
    // events waiting in the outbox (-1: the database did not answer); left
    // out when no webhook is configured.
    struct Webhooks {
      uint64_t Delivered = 0, Failed = 0, GivenUp = 0;
      int64_t Waiting = -1;
    };
    std::optional<Webhooks> Deliveries;
  };
  std::string exposition(const Gauges& gauges, std::string_view version) const;

  // Why a submission was refused, by the status it was answered with.
  static std::string_view refusalReason(int status);

 private:
  struct Histogram {
    std::array<uint64_t, kBuckets.size()> Counts{};  // per bucket, not cumulative
    uint64_t Count = 0;
    double Sum = 0;
  };
  mutable std::mutex mu_;
  std::map<std::pair<std::string, int>, uint64_t> requests_;  // ("METHOD route", status)
  std::map<std::string, Histogram> durations_;                // by method route
  std::map<std::string, uint64_t> refused_;                   // by reason
  uint64_t databaseErrors_ = 0;
};
