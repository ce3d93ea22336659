// SPDX-License-Identifier: Apache-2.0
// Hostile HTTP against a real torvane-server on loopback: one row per attack,
// each checking the hazard itself (bytes on the wire, replies per connection,
// the server's own peak memory, latency beside slow clients), with bounded
// loops throughout. The HTTP layer does not depend on the storage, so the
// rows run on SQLite only.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "backends.hpp"
#include "json.hpp"
#include "seed.hpp"
#include "server_harness.hpp"

namespace {

using namespace std::chrono;
using nlohmann::json;

// The server's peak resident memory in KiB (VmHWM), or -1.
long peakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// A connection from a chosen loopback address (127.0.0.0/8 is all local),
// so that one test can be several clients.
int connectFrom(const char* from, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(fd);
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes, up to `cap` bytes or `ms`.
std::string readAll(int fd, size_t cap, int ms) {
  std::string out;
  const auto deadline = steady_clock::now() + milliseconds(ms);
  char buf[65536];
  while (out.size() < cap) {
    const int left = static_cast<int>(duration_cast<milliseconds>(deadline - steady_clock::now()).count());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) break;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Whether the server has closed fd (or reset it) without waiting.
bool closedByServer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void expectSecurityHeaders(const RawReply& r, const std::string& what) {
  EXPECT_EQ(r.headers.at("x-content-type-options"), "nosniff") << what;
  EXPECT_EQ(r.headers.count("x-frame-options") ? r.headers.at("x-frame-options") : "", "DENY") << what;
  EXPECT_EQ(r.headers.count("referrer-policy") ? r.headers.at("referrer-policy") : "", "no-referrer") << what;
  EXPECT_NE(r.headers.count("content-security-policy") ? r.headers.at("content-security-policy").find("default-src")
                                                       : std::string::npos,
            std::string::npos)
      << what;
  const json j = json::parse(r.body, nullptr, false);
  EXPECT_TRUE(j.is_object() && j.contains("error")) << what << ": " << r.body;
}

std::string reportBody(const std::string& host) {
  auto e = encodeReport(seed::base(host, "Test CPU 9000", std::chrono::sys_days{std::chrono::year{2026} / 9 / 7}),
                        JsonStyle::Compact);
  EXPECT_FALSE(e.err);
  return e.value;
}

std::string postSubmit(const std::string& body, const std::string& extra = "") {
  return "POST /api/submit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A stored report's slug, for the rows that read one back.
std::string storeOne(const ServerProcess& s, const std::string& body) {
  RawReply r = rawExchange(s.port(), postSubmit(body, "Connection: close\r\n"));
  EXPECT_EQ(r.status, 201) << r.body;
  const json j = json::parse(r.body, nullptr, false);
  return j.is_object() ? j.value("slug", "") : "";
}

struct Row {
  const char* name;
  std::vector<std::string> flags;
  std::function<void(ServerProcess&)> check;
};

// 1: a Range header never makes a reply larger than its representation,
// on a refusal (whose body is a small buffer) or on a stored report.
void rangeOnRefusalAndReport(ServerProcess& s) {
  for (const char* type : {"text/plain", "application/json"}) {
    // 415 for the wrong type; 400 for "x", which is not JSON.
    const std::string req =
        "POST /api/submit HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nRange: bytes=0-1048575\r\n"
        "Content-Type: " +
        std::string(type) + "\r\nContent-Length: 1\r\n\r\nx";
    const int fd = connectLoopback(s.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, req);
    const std::string all = readAll(fd, 4 << 20, 10000);
    close(fd);
    EXPECT_LT(all.size(), 2048u) << type << ": reply of " << all.size() << " bytes";
    EXPECT_EQ(all.find(" 206 "), std::string::npos) << all.substr(0, 200);
    EXPECT_EQ(all.find("Content-Range"), std::string::npos) << all.substr(0, 400);
  }
  const std::string body = reportBody("ranged");
  const std::string slug = storeOne(s, body);
  RawReply r =
      rawExchange(s.port(), "GET /api/reports/" + slug +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nRange: bytes=5-9\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, body) << "the whole representation, not a part";
}

// 2: thousands of ranges never multiply a reply.
void manyRanges(ServerProcess& s) {
  const std::string body = reportBody("many-ranges");
  const std::string slug = storeOne(s, body);
  std::string ranges = "bytes=0-";
  for (int i = 0; i < 1500; ++i) ranges += ",0-";
  const int fd = connectLoopback(s.port());
  ASSERT_GE(fd, 0);
  sendAll(fd, "GET /api/reports/" + slug + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nRange: " + ranges +
                  "\r\n\r\n");
  const std::string all = readAll(fd, 64 << 20, 10000);
  close(fd);
  EXPECT_LT(all.size(), body.size() + 2048) << "reply of " << all.size() << " bytes for a body of " << body.size();
  EXPECT_EQ(count(all, "HTTP/1.1 "), 1u);
}

// 3: a body where none is taken is refused before it is read, and the
// connection closed: the server's peak memory does not follow the body.
void bodiesRefusedUnread(ServerProcess& s) {
  const long before = peakKiB(s.pid());
  ASSERT_GT(before, 0);
  const size_t declared = 200u << 20;
  for (const char* request : {"POST /nowhere", "PUT /api/reports", "PATCH /healthz", "DELETE /", "POST /healthz"}) {
    const int fd = connectLoopback(s.port());
    ASSERT_GE(fd, 0);
    std::atomic<size_t> sent{0};
    std::thread sender([&] {
      sendAll(fd, std::string(request) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                      "Content-Length: " + std::to_string(declared) + "\r\n\r\n");
      const std::string chunk(1 << 20, 'z');
      while (sent < declared && sendAll(fd, chunk)) sent += chunk.size();
    });
    RawReply r = readReply(fd, 30000);
    shutdown(fd, SHUT_RDWR);
    sender.join();
    close(fd);
    EXPECT_GE(r.status, 400) << request;
    EXPECT_TRUE(r.closed) << request << ": the unread body must not be taken for requests";
    expectSecurityHeaders(r, request);
  }
  const long after = peakKiB(s.pid());
  EXPECT_LT(after - before, 64 << 10) << "peak memory grew from " << before << " KiB to " << after << " KiB";
}

// 3: a compressed submission is refused as it stands, never inflated.
void compressedBodyRefused(ServerProcess& s) {
  // 64 MiB of zeros compressed to a few dozen KiB, made by gzip itself.
  std::string bomb;
  FILE* p = popen("head -c 67108864 /dev/zero | gzip -c", "r");
  ASSERT_NE(p, nullptr);
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) bomb.append(buf, n);
  pclose(p);
  ASSERT_GT(bomb.size(), 1000u);
  ASSERT_LT(bomb.size(), 1u << 20);
  const long before = peakKiB(s.pid());
  for (const char* encoding : {"gzip", "br", "deflate"}) {
    RawReply r = rawExchange(s.port(), postSubmit(bomb, "Content-Encoding: " + std::string(encoding) + "\r\n"));
    EXPECT_EQ(r.status, 415) << encoding << ": " << r.body;
    expectSecurityHeaders(r, encoding);
  }
  const long after = peakKiB(s.pid());
  EXPECT_LT(after - before, 32 << 10) << "peak memory grew from " << before << " KiB to " << after << " KiB";
}

// 3: "100 Continue" only where a body is taken and would be accepted.
void continueOnlyWhereABodyIsTaken(ServerProcess& s) {
  struct Case {
    std::string head;
    bool granted;
  };
  const std::vector<Case> cases = {
      {"POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n", false},
      {"POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n", false},
      {"POST /api/submit HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n", false},
      {"POST /api/submit HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n", true},
  };
  for (const auto& c : cases) {
    const int fd = connectLoopback(s.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, c.head + "Expect: 100-continue\r\nContent-Length: 1000\r\n\r\n");
    const std::string first = readAll(fd, 12, 10000);
    close(fd);
    EXPECT_EQ(first.rfind("HTTP/1.1 100", 0) == 0, c.granted) << c.head << "-> " << first;
    if (!c.granted) {
      EXPECT_EQ(first.rfind("HTTP/1.1 4", 0), 0u) << c.head << "-> " << first;
    }
  }
}

// 4: the body of a GET, arriving in a packet of its own, is never read as a
// request: one reply per request sent.
void getBodyIsNotASecondRequest(ServerProcess& s) {
  const std::string inner = "GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (const char* path : {"/healthz", "/api/reports", "/"}) {
    const int fd = connectLoopback(s.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, std::string("GET ") + path +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(inner.size()) + "\r\n\r\n");
    std::this_thread::sleep_for(milliseconds(300));
    sendAll(fd, inner);
    const std::string all = readAll(fd, 1 << 20, 3000);
    close(fd);
    EXPECT_EQ(count(all, "HTTP/1.1 "), 1u) << path << ":\n" << all.substr(0, 2000);
    EXPECT_EQ(all.find("HTTP/1.1 404"), std::string::npos) << path << ": the body was answered as a request";
  }
}

// 5: 64 clients that send their headers a byte at a time neither starve the
// server nor are dropped: /healthz and a page are answered within a second.
void slowHeadersDoNotStarve(ServerProcess& s) {
  std::vector<int> slow;
  const char* from[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  for (int i = 0; i < 64; ++i) {
    const int fd = connectFrom(from[i % 4], s.port());
    ASSERT_GE(fd, 0) << i;
    slow.push_back(fd);
  }
  const std::string head = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (size_t at = 0; !stop; ++at) {
      for (int fd : slow) {
        const char c = at < head.size() ? head[at] : 'a';
        send(fd, &c, 1, MSG_NOSIGNAL);
      }
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(milliseconds(100));
    }
  });
  std::this_thread::sleep_for(milliseconds(1500));
  for (int round = 0; round < 3; ++round) {
    for (const char* path : {"/healthz", "/", "/api/reports"}) {
      const auto start = steady_clock::now();
      RawReply r = rawExchange(s.port(), httpRequest("GET", path));
      const double ms = duration<double, std::milli>(steady_clock::now() - start).count();
      EXPECT_EQ(r.status, 200) << path;
      EXPECT_LT(ms, 1000) << path << " took " << ms << " ms beside 64 slow clients";
    }
    std::this_thread::sleep_for(milliseconds(500));
  }
  int open = 0;
  for (int fd : slow) open += closedByServer(fd) ? 0 : 1;
  EXPECT_EQ(open, 64) << "slow clients within the limits are served, not dropped";
  stop = true;
  trickle.join();
  for (int fd : slow) close(fd);
}

// 5: a head that never ends is cut off, however steadily its bytes come.
void headerDeadline(ServerProcess& s) {
  const int fd = connectLoopback(s.port());
  ASSERT_GE(fd, 0);
  const std::string head = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  sendAll(fd, head);
  const auto start = steady_clock::now();
  bool closed = false;
  while (!closed && steady_clock::now() - start < seconds(25)) {
    if (send(fd, "a", 1, MSG_NOSIGNAL) != 1) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) > 0) {
      readAll(fd, 1 << 20, 2000);
      closed = true;
    }
  }
  const double secs = duration<double>(steady_clock::now() - start).count();
  close(fd);
  EXPECT_LT(secs, 20) << "a head sent a byte a second was still read after " << secs << " s";
  EXPECT_GT(secs, 3) << "closed before any deadline could have passed";
}

// 5: a client address holds at most --connections-per-address connections;
// others are still served.
void connectionsPerAddress(ServerProcess& s) {
  std::vector<int> fds;
  for (int i = 0; i < 12; ++i) {
    const int fd = connectFrom("127.0.0.6", s.port());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    std::this_thread::sleep_for(milliseconds(20));
  }
  std::this_thread::sleep_for(milliseconds(1500));
  int open = 0;
  for (int fd : fds) open += closedByServer(fd) ? 0 : 1;
  EXPECT_EQ(open, 8);
  EXPECT_EQ(rawExchange(s.port(), httpRequest("GET", "/healthz")).status, 200);
  for (int fd : fds) close(fd);
  // Closed connections are counted out again.
  std::this_thread::sleep_for(milliseconds(500));
  const int fd = connectFrom("127.0.0.6", s.port());
  ASSERT_GE(fd, 0);
  sendAll(fd, httpRequest("GET", "/healthz"));
  EXPECT_EQ(readReply(fd).status, 200);
  close(fd);
}

// 5: keep-alive serves many requests on one connection, one reply each.
void keepAliveServesMany(ServerProcess& s) {
  const int fd = connectLoopback(s.port());
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(sendAll(fd, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) << i;
    RawReply r = readReply(fd, 10000);
    ASSERT_EQ(r.status, 200) << "request " << i;
    ASSERT_FALSE(r.closed) << "closed after request " << i;
  }
  close(fd);
}

// 8: reads from one client address are limited (a page view counts once:
// its style sheet and icon are not counted, nor is /healthz); other
// addresses are served meanwhile.
void readLimit(ServerProcess& s) {
  auto from = [&](const char* addr, const std::string& target) {
    const int fd = connectFrom(addr, s.port());
    EXPECT_GE(fd, 0);
    sendAll(fd, httpRequest("GET", target));
    RawReply r = readReply(fd);
    close(fd);
    return r;
  };
  const char* targets[] = {"/api/reports", "/", "/api/reports.csv", "/nowhere", "/api/reports"};
  for (const char* t : targets) EXPECT_NE(from("127.0.0.7", t).status, 429) << t;
  for (const char* t : {"/static/torvane.css", "/favicon.ico", "/healthz"})
    EXPECT_EQ(from("127.0.0.7", t).status, 200) << t;
  RawReply refused = from("127.0.0.7", "/");
  EXPECT_EQ(refused.status, 429) << refused.body;
  EXPECT_GE(std::atoi(refused.headers["retry-after"].c_str()), 1);
  expectSecurityHeaders(refused, "429");
  EXPECT_EQ(from("127.0.0.8", "/api/reports").status, 200);
}

// The replies the HTTP layer makes by itself carry the security headers and
// a JSON error, as every handler's do.
void libraryRepliesCarryTheHeaders(ServerProcess& s) {
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"malformed request line", "NONSENSE\r\n\r\n"},
      {"header too large",
       "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n"},
      {"bad chunk",
       "POST /api/submit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"two lengths",
       "POST /api/submit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: 2\r\nContent-Length: 5\r\n\r\n{}"},
      {"unknown path", httpRequest("GET", "/no/such/page")},
  };
  for (const auto& [what, request] : requests) {
    RawReply r = rawExchange(s.port(), request);
    EXPECT_GE(r.status, 400) << what;
    if (r.status != 0) expectSecurityHeaders(r, what);
  }
}

const std::vector<Row>& rows() {
  static const std::vector<Row> all = {
      {"RangeOnRefusalAndReport", {}, rangeOnRefusalAndReport},
      {"ManyRanges", {}, manyRanges},
      {"BodiesRefusedUnread", {}, bodiesRefusedUnread},
      {"CompressedBodyRefused", {}, compressedBodyRefused},
      {"ContinueOnlyWhereABodyIsTaken", {}, continueOnlyWhereABodyIsTaken},
      {"GetBodyIsNotASecondRequest", {}, getBodyIsNotASecondRequest},
      {"SlowHeadersDoNotStarve", {}, slowHeadersDoNotStarve},
      {"HeaderDeadline", {}, headerDeadline},
      {"ConnectionsPerAddress", {"--connections-per-address", "8"}, connectionsPerAddress},
      {"KeepAliveServesMany", {}, keepAliveServesMany},
      {"ReadLimit", {"--read-limit", "5"}, readLimit},
      {"LibraryRepliesCarryTheHeaders", {}, libraryRepliesCarryTheHeaders},
  };
  return all;
}

class HostileHttp : public ::testing::TestWithParam<size_t> {};

TEST_P(HostileHttp, Row) {
  const Row& row = rows()[GetParam()];
  Backend* be = backend("sqlite");
  ASSERT_NE(be, nullptr);
  ServerProcess s;
  std::vector<std::string> args = {"--database", be->freshDatabase(), "--rate-limit", "0"};
  args.insert(args.end(), row.flags.begin(), row.flags.end());
  ASSERT_TRUE(s.start(args)) << s.stderrText();
  row.check(s);
  // The server survived the row.
  EXPECT_EQ(rawExchange(s.port(), httpRequest("GET", "/healthz")).status, 200) << s.stderrText();
}

INSTANTIATE_TEST_SUITE_P(Attacks, HostileHttp, ::testing::Range<size_t>(0, rows().size()),
                         [](const auto& info) { return std::string(rows()[info.param].name); });

}  // namespace
