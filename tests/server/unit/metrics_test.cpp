// SPDX-License-Identifier: Apache-2.0
// The server's metrics text: series by route and status, cumulative
// histogram buckets, refusals by reason, webhook deliveries by outcome, and
// promtool's approval.
#include "metrics.hpp"

#include <gtest/gtest.h>

#include "support/promtool.hpp"

namespace {

bool has(const std::string& text, const std::string& line) { return text.find(line + "\n") != std::string::npos; }

}  // namespace

TEST(ServerMetrics, CountsRoutesBucketsAndRefusals) {
  ServerMetrics m;
  m.request("GET", "/api/reports/{}", 200, 0.0007);
  m.request("GET", "/api/reports/{}", 200, 0.003);
  m.request("GET", "/api/reports/{}", 404, 7.0);  // beyond the last bucket
  m.request("POST", "/api/submit", 201, 0.01);
  m.request("POST", "/api/submit", 415, 0.0001);
  m.request("POST", "/api/submit", 413, 0.0001);
  m.request("POST", "/api/submit", 413, 0.0001);
  // Two kinds of 403: the handler's reason wins over the status's.
  m.request("POST", "/api/submit", 403, 0.0001, "wrong_token");
  m.request("POST", "/api/submit", 403, 0.0001);
  m.request("GET", "", 404, 0.0001);  // no route matched
  m.request("GET", "/healthz", 503, 0.2);
  const std::string text = m.exposition(
      {.ReportsStored = 42, .HostsWithRegression = 3, .Deliveries = {{.Delivered = 5, .Failed = 2, .Waiting = 1}}},
      "v\"1");

  const std::string want[] = {
      R"m(torvane_server_http_requests_total{method="GET",route="/api/reports/{}",status="200"} 2)m",
      R"m(torvane_server_http_requests_total{method="GET",route="/api/reports/{}",status="404"} 1)m",
      R"m(torvane_server_http_requests_total{method="GET",route="(none)",status="404"} 1)m",
      R"m(torvane_server_http_request_duration_seconds_bucket{method="GET",route="/api/reports/{}",le="0.0005"} 0)m",
      R"m(torvane_server_http_request_duration_seconds_bucket{method="GET",route="/api/reports/{}",le="0.001"} 1)m",
      R"m(torvane_server_http_request_duration_seconds_bucket{method="GET",route="/api/reports/{}",le="0.005"} 2)m",
      R"m(torvane_server_http_request_duration_seconds_bucket{method="GET",route="/api/reports/{}",le="2.5"} 2)m",
      R"m(torvane_server_http_request_duration_seconds_bucket{method="GET",route="/api/reports/{}",le="+Inf"} 3)m",
      R"m(torvane_server_http_request_duration_seconds_count{method="GET",route="/api/reports/{}"} 3)m",
      R"m(torvane_server_submissions_refused_total{reason="too_large"} 2)m",
      R"m(torvane_server_submissions_refused_total{reason="media_type"} 1)m",
      R"m(torvane_server_submissions_refused_total{reason="wrong_token"} 1)m",
      R"m(torvane_server_submissions_refused_total{reason="forbidden"} 1)m",
      R"m(torvane_server_database_errors_total 1)m",
      R"m(torvane_server_reports_stored 42)m",
      R"m(torvane_server_hosts_with_confirmed_regression 3)m",
      R"m(torvane_server_webhook_deliveries_total{outcome="delivered"} 5)m",
      R"m(torvane_server_webhook_deliveries_total{outcome="failed"} 2)m",
      R"m(torvane_server_webhook_deliveries_total{outcome="given_up"} 0)m",
      R"m(torvane_server_webhook_events_waiting 1)m",
      R"m(torvane_server_build_info{version="v\"1"} 1)m",
  };
  for (const std::string& line : want) EXPECT_TRUE(has(text, line)) << line << "\n" << text;
  EXPECT_EQ(text.find("reason=\"other\""), std::string::npos) << "a 201 is no refusal";
  EXPECT_EQ(promtoolFindings(text), "");
}

TEST(ServerMetrics, GaugesTheDatabaseCouldNotGiveAreLeftOut) {
  const std::string text = ServerMetrics().exposition({}, "1");
  EXPECT_EQ(text.find("torvane_server_reports_stored"), std::string::npos);
  EXPECT_EQ(text.find("torvane_server_webhook"), std::string::npos) << "no webhooks configured";
  EXPECT_TRUE(has(text, "torvane_server_database_errors_total 0"));
  EXPECT_EQ(promtoolFindings(text), "");
}
