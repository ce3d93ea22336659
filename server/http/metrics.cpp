// SPDX-License-Identifier: Apache-2.0
#include "metrics.hpp"

#include <charconv>

#include "prometheus_text.hpp"

namespace {

using prometheus::labelValue;
using prometheus::number;

// Keeps counters and duration histograms for answered requests and writes them out as Prometheus
// text. request() joins method and route pattern into one string key, which indexes the durations
// and, together with the status, the request counts; exposition() splits the key into labels
// again. Both hold mu_ while they touch the maps, so a scrape sees each request wholly or not at
// all. The gauges come from the caller on each scrape and are not stored here.
constexpr std::string_view kSubmitRoute = "POST /api/submit";

// "POST /api/submit": the key of a route's series. Unmatched paths share one
// ("(none)"), so that clients cannot mint series.
std::string routeKey(std::string_view method, std::string_view route) {
  return std::string(method) + " " + std::string(route.empty() ? "(none)" : route);
}

// The labels of a route's series: method="POST",route="/api/submit".
std::string routeLabels(const std::string& key) {
  // Cuts at the first space, so a route that held a space would stay whole. The key must come from
  // routeKey: without a space sp would be npos, sp + 1 would wrap to 0 and both labels would carry
  // the whole key.
  const size_t sp = key.find(' ');
  return "method=\"" + labelValue(key.substr(0, sp)) + "\",route=\"" + labelValue(key.substr(sp + 1)) + "\"";
}

// A bucket's bound as people write it ("0.0005", not "5e-04").
std::string boundText(double v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

// The returned texts become label values, so changing one starts a new series in Prometheus.
// Statuses not listed, such as 500, share "other".
std::string_view ServerMetrics::refusalReason(int status) {
  switch (status) {
    case 400:
      return "malformed";
    case 401:
      return "no_token";
    case 403:
      return "forbidden";
    case 408:
      return "timeout";
    case 413:
      return "too_large";
    case 415:
      return "media_type";
    case 422:
      return "not_a_report";
    case 429:
      return "rate_limited";
    case 503:
      return "unavailable";
    default:
      return "other";
  }
}

void ServerMetrics::request(std::string_view method, std::string_view route, int status, double seconds,
                            std::string_view refusal) {
  const std::string label = routeKey(method, route);
  std::lock_guard lock(mu_);
  ++requests_[{label, status}];
  Histogram& h = durations_[label];
  // Finds the first bound not below the duration, as le includes its bound: 0.003 s passes 0.0005,
  // 0.001 and 0.0025 and lands in bucket 3 (0.005). Beyond 2.5 s b runs off the end, and only
  // Count and Sum record the request.
  size_t b = 0;
  while (b < kBuckets.size() && seconds > kBuckets[b]) ++b;
  if (b < kBuckets.size()) ++h.Counts[b];
  ++h.Count;
  h.Sum += seconds;
  // kSubmitRoute is spelled the way routeKey builds its keys, so the two must change together.
  // Replies of 500 and up count as refusals too.
  if (label == kSubmitRoute && status >= 400)
    ++refused_[std::string(refusal.empty() ? refusalReason(status) : refusal)];
  // Every 503 of this server is a database that failed or did not answer.
  if (status == 503) ++databaseErrors_;
}

std::string ServerMetrics::exposition(const Gauges& gauges, std::string_view version) const {
  std::string out;
  std::lock_guard lock(mu_);
  prometheus::family(out, "torvane_server_http_requests_total", "counter", "Requests answered, by route and status.");
  for (const auto& [key, n] : requests_)
    out += "torvane_server_http_requests_total{" + routeLabels(key.first) + ",status=\"" + std::to_string(key.second) +
           "\"} " + std::to_string(n) + "\n";

  prometheus::family(out, "torvane_server_http_request_duration_seconds", "histogram",
                     "Time from a request's head to its reply, by route.");
  for (const auto& [route, h] : durations_) {
    const std::string l = routeLabels(route);
    uint64_t cumulative = 0;
    for (size_t b = 0; b < kBuckets.size(); ++b) {
      // Counts are kept per bucket but le buckets are cumulative: 2, 1, 0 goes out as 2, 3, 3.
      cumulative += h.Counts[b];
      out += "torvane_server_http_request_duration_seconds_bucket{" + l + ",le=\"" + boundText(kBuckets[b]) + "\"} " +
             std::to_string(cumulative) + "\n";
    }
    // Taken from Count and not from the running sum, which misses requests slower than the last
    // bound.
    out +=
        "torvane_server_http_request_duration_seconds_bucket{" + l + ",le=\"+Inf\"} " + std::to_string(h.Count) + "\n";
    out += "torvane_server_http_request_duration_seconds_sum{" + l + "} " + number(h.Sum) + "\n";
    out += "torvane_server_http_request_duration_seconds_count{" + l + "} " + std::to_string(h.Count) + "\n";
  }

  prometheus::family(out, "torvane_server_submissions_refused_total", "counter",
                     "Submissions refused, by reason (the status they were answered with).");
  for (const auto& [reason, n] : refused_)
    out +=
        "torvane_server_submissions_refused_total{reason=\"" + labelValue(reason) + "\"} " + std::to_string(n) + "\n";

  prometheus::family(out, "torvane_server_database_errors_total", "counter",
                     "Requests answered 503 because the database failed or did not answer.");
  // Written even at 0, so that the series exists before the first failure.
  out += "torvane_server_database_errors_total " + std::to_string(databaseErrors_) + "\n";

  // A negative value leaves the whole family out, so a failed read shows as a gap and not as -1; 0
  // is still written.
  if (gauges.ReportsStored >= 0) {
    prometheus::family(out, "torvane_server_reports_stored", "gauge", "Reports in the database.");
    out += "torvane_server_reports_stored " + std::to_string(gauges.ReportsStored) + "\n";
  }
  if (gauges.HostsWithRegression >= 0) {
    prometheus::family(out, "torvane_server_hosts_with_confirmed_regression", "gauge",
                       "Hosts whose latest runs hold a confirmed regression.");
    out += "torvane_server_hosts_with_confirmed_regression " + std::to_string(gauges.HostsWithRegression) + "\n";
  }

  if (const auto& w = gauges.Deliveries) {
    prometheus::family(out, "torvane_server_webhook_deliveries_total", "counter",
                       "Webhook delivery attempts, by outcome: delivered (a 2xx), failed (to be tried again), "
                       "given_up (the last attempt failed).");
    for (const auto& [outcome, n] :
         {std::pair<const char*, uint64_t>{"delivered", w->Delivered}, {"failed", w->Failed}, {"given_up", w->GivenUp}})
      out += std::string("torvane_server_webhook_deliveries_total{outcome=\"") + outcome + "\"} " + std::to_string(n) +
             "\n";
    if (w->Waiting >= 0) {
      prometheus::family(out, "torvane_server_webhook_events_waiting", "gauge",
                         "Webhook events in the outbox not yet delivered nor given up.");
      out += "torvane_server_webhook_events_waiting " + std::to_string(w->Waiting) + "\n";
    }
  }

  prometheus::family(out, "torvane_server_build_info", "gauge", "The server's version, as a label; always 1.");
  out += "torvane_server_build_info{version=\"" + labelValue(version) + "\"} 1\n";
  return out;
}
