// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "submit.hpp"
#include "support/http_server.hpp"

// A server that never answers: the call gives up after the 15-second limit
// with the client's framed error.
TEST(SubmitTimeout, SilentServerHitsTheLimit) {
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  std::atomic<bool> release{false};
  HttpServer server([&](const HttpRequest&, int) {
    for (int i = 0; i < 600 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return HttpServer::reply("200 OK", R"({"url":"late"})");
  });
  Report report;
  const auto start = std::chrono::steady_clock::now();
  auto r = submitReport(server.base(), report);
  const auto took = std::chrono::steady_clock::now() - start;
  release = true;
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message().rfind("Post \"" + server.base() + "/api/submit\": ", 0), 0u) << r.err.message();
  EXPECT_GE(took, std::chrono::seconds(14));
  EXPECT_LT(took, std::chrono::seconds(25));
}
