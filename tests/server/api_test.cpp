// SPDX-License-Identifier: Apache-2.0
// The API against a real torvane-server on loopback, once per storage
// back-end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backends.hpp"
#include "json.hpp"
#include "migrations.hpp"
#include "server_harness.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono;

// A complete report that the server accepts. Two calls with the same arguments encode to the same
// bytes, so tests may compare bodies directly. It sets no GPU or AI figures, and the list and CSV
// tests use that to see how missing values are shown.
Report sampleReport(const std::string& host = "box", const std::string& chip = "Test CPU 9000") {
  Report r;
  r.Name = "torvane";
  r.Version = "2026.09.07-2";
  // The half second shows that fractions survive: the list and the CSV print "08:15:30.5Z".
  r.GeneratedAt = sys_days{2026y / 9 / 7} + 8h + 15min + 30s + 500ms;
  r.DurationSeconds = 61.5;
  r.Platform.Hostname = host;
  r.Platform.OS = "linux";
  r.Platform.Arch = "amd64";
  r.Platform.Chip = chip;
  r.Platform.Distribution = "Debian GNU/Linux 12 (bookworm)";
  r.Platform.LogicalCores = 8;
  r.Platform.MemoryBytes = 16ull << 30;
  r.Platform.Kernel = "6.1.0-18-amd64";
  r.Platform.WorkingDirectory = "/data";
  // The refusal test looks for "single_core_fp_gflops":12.5 and "triad_mib_s":18000.5 in the
  // encoded text, so changing these figures means changing those cases too.
  r.CPU = {12.5, 80.25, 40.0, 8, "avx2-fma", "avx2-int", 10.0, ""};
  r.Memory = {20000, 18000.5, 95.25, 268435456, 8, "native", 20, ""};
  r.Disk = {"/data", 268435456, 1500, 2500, 80.5, 900.25, "O_DIRECT", true, 12};
  return r;
}

// The compact form has no spaces between keys and values, which the literal replacements in the
// refusal test depend on.
std::string compact(const Report& r) {
  auto e = encodeReport(r, JsonStyle::Compact);
  EXPECT_FALSE(e.err) << e.err.message();
  return e.value;
}

// The parameter is the name of a storage back-end, and each TEST_P below runs once for each name
// listed at the end. Tests start their servers through startServer(), then talk to them over raw
// sockets, so they can also send requests that no proper client would produce.
class ApiTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    be_ = backend(GetParam());
    // A fatal failure in SetUp() keeps the test body from running, so the bodies may use be_
    // unchecked.
    ASSERT_NE(be_, nullptr) << GetParam();
    // A back-end that cannot run fails its tests: test.sh installs both.
    ASSERT_EQ(be_->unavailable(), "");
  }

  // A server on a fresh database; extra flags appended.
  std::unique_ptr<ServerProcess> startServer(const std::vector<std::string>& flags = {}, std::string db = "") {
    // Without a name the server gets a database of its own. Passing the name of an earlier one
    // reopens it, which is how the restart tests check what was kept.
    if (db.empty()) db = be_->freshDatabase();
    db_ = db;
    auto s = std::make_unique<ServerProcess>();
    std::vector<std::string> args = {"--database", db};
    args.insert(args.end(), flags.begin(), flags.end());
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return the server.
    EXPECT_TRUE(s->start(args)) << s->stderrText();
    return s;
  }

  // An empty type stands for a request without a Content-Type, as the refusal test uses it.
  static RawReply submit(const ServerProcess& s, const std::string& body,
                         const std::string& type = "application/json") {
    return rawExchange(s.port(), httpRequest("POST", "/api/submit", body, type));
  }
  static RawReply get(const ServerProcess& s, const std::string& target) {
    return rawExchange(s.port(), httpRequest("GET", target));
  }
  static std::string slugOf(const RawReply& r) {
    // Parsing without exceptions: a reply cut short yields a value that is not an object, and so
    // an empty slug. The kill test counts on this.
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("slug") ? j["slug"].get<std::string>() : "";
  }
  // A status other than 200 is reported with the query, and the test goes on with whatever the
  // body parses to.
  static json listOf(const ServerProcess& s, const std::string& query) {
    RawReply r = get(s, "/api/reports" + query);
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }

  Backend* be_ = nullptr;
  std::string db_;
};

TEST_P(ApiTest, StoresTheExactBodyAndListsIt) {
  // The trailing slash of the public URL must not be doubled in links; the reply is expected to
  // hold "/base/r/" and the slug.
  auto s = startServer({"--public-url", "https://results.example/base/"});
  const std::string body = compact(sampleReport());
  RawReply r = submit(*s, body);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.headers["content-type"], "application/json");
  const json reply = json::parse(r.body);
  const std::string slug = reply["slug"];
  // Twelve characters from an alphabet of 32 carry 5 bits each, 60 bits in all.
  EXPECT_EQ(slug.size(), 12u);
  EXPECT_EQ(slug.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos) << slug;
  EXPECT_EQ(reply["url"], "https://results.example/base/r/" + slug);

  RawReply back = get(*s, "/api/reports/" + slug);
  EXPECT_EQ(back.status, 200);
  // Byte for byte: the report is given back as it was sent, not encoded anew.
  EXPECT_EQ(back.body, body);
  // Neither a longer slug that begins with a stored one nor a well-formed one that was not handed
  // out may find a report.
  EXPECT_EQ(get(*s, "/api/reports/" + slug + "x").status, 404);
  EXPECT_EQ(get(*s, "/api/reports/aaaaaaaaaaaa").status, 404);

  const json list = listOf(*s, "");
  ASSERT_EQ(list["reports"].size(), 1u) << list.dump();
  const json& item = list["reports"][0];
  EXPECT_EQ(item["slug"], slug);
  EXPECT_EQ(item["url"], "https://results.example/base/r/" + slug);
  EXPECT_EQ(item["host"], "box");
  EXPECT_EQ(item["chip"], "Test CPU 9000");
  EXPECT_EQ(item["generated_at"], "2026-09-07T08:15:30.5Z");
  EXPECT_EQ(item["single_core_fp_gflops"], 12.5);
  EXPECT_EQ(item["triad_mib_s"], 18000.5);
  EXPECT_EQ(item["sync_write_us"], 900.25);
  // Not measured is null, never zero.
  EXPECT_TRUE(item["gpu_device_copy_gb_s"].is_null());
  EXPECT_TRUE(item["ai_fp16_tflops"].is_null());
  // On the last page the key is left out rather than null; the paging loop in a later test ends on
  // that.
  EXPECT_FALSE(list.contains("next_cursor"));

  RawReply health = get(*s, "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");
}

TEST_P(ApiTest, EveryReplyCarriesTheSecurityHeaders) {
  auto s = startServer();
  // The set mixes replies from the API's own handlers with ones for requests that reach none of
  // them, such as an unknown path or a broken request line.
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"unknown path (the library's own 404)", httpRequest("GET", "/no/such/page")},
      {"unknown method", httpRequest("DELETE", "/api/submit")},
      {"malformed request line", "NONSENSE\r\n\r\n"},
      {"health", httpRequest("GET", "/healthz")},
      {"list", httpRequest("GET", "/api/reports")},
      {"csv", httpRequest("GET", "/api/reports.csv")},
      {"missing report", httpRequest("GET", "/api/reports/zzzzzzzzzzzz")},
      {"refused submission", httpRequest("POST", "/api/submit", "[]")},
  };
  for (const auto& [what, request] : requests) {
    RawReply r = rawExchange(s->port(), request);
    // Status 0 means that no reply came back, so the header checks would say nothing.
    EXPECT_NE(r.status, 0) << what;
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff") << what;
    EXPECT_EQ(r.headers["x-frame-options"], "DENY") << what;
    EXPECT_EQ(r.headers["referrer-policy"], "no-referrer") << what;
    EXPECT_NE(r.headers["content-security-policy"].find("default-src 'none'"), std::string::npos) << what;
    // Errors must be JSON with a non-empty "error" text, whichever layer refused the request.
    if (r.status >= 400) {
      const json j = json::parse(r.body, nullptr, false);
      EXPECT_TRUE(j.is_object() && j.contains("error") && j["error"].is_string() && !j["error"].empty())
          << what << ": " << r.body;
    }
  }
}

// Writes only the head. The caller decides how much of the announced body follows, which makes
// cut, oversized and delayed bodies possible. Lines in extra must bring their own CRLF.
std::string postHead(size_t length, const std::string& extra = "") {
  return "POST /api/submit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Replaces the first occurrence. A missing one fails the test, since the case would otherwise send
// a good report and blame the server for accepting it.
std::string replaceOnce(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Frames a body in HTTP chunks: the size in hex, the data, and a zero-sized chunk at the end. A
// part of 65536 bytes is announced as "10000".
std::string chunked(const std::string& body, size_t chunk) {
  std::string out;
  for (size_t i = 0; i < body.size(); i += chunk) {
    const std::string part = body.substr(i, chunk);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST_P(ApiTest, RefusesBadSubmissionsAndStoresNothing) {
  // Limit off: the many submissions from one address would otherwise start to get 429.
  auto s = startServer({"--rate-limit", "0"});
  const std::string good = compact(sampleReport());
  const std::string twoMiB(2 << 20, 'x');
  // 200,000 bytes in all, well under the body limit, so it is the depth that gets this one
  // refused.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  Report manyWarnings = sampleReport();
  // One more than the 1000 items allowed.
  manyWarnings.Warnings.assign(1001, "w");
  // The string stops 2048 bytes short of 1 MiB to leave room for the rest of the report. The body
  // then passes the size limit and is refused for the string, with 422 and not 413.
  const std::string bigString =
      replaceOnce(good, "{\"name\"", "{\"x\":\"" + std::string((1 << 20) - 2048, 'a') + "\",\"name\"");

  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string error;  // part of the "error" text
  };
  // Most cases are the good report with one thing changed, so the refusal can be pinned to that
  // change. Bodies that cannot be read as JSON give 400, and readable ones that are not an
  // acceptable report give 422.
  const std::vector<Case> cases = {
      {"wrong content type", httpRequest("POST", "/api/submit", good, "text/plain"), 415, "application/json"},
      {"no content type", httpRequest("POST", "/api/submit", good, ""), 415, "application/json"},
      // Only the head and 64 KiB are sent: the refusal must not wait for the rest.
      {"2 MiB body", postHead(twoMiB.size()) + twoMiB.substr(0, 65536), 413, "larger than 1048576 bytes"},
      {"truncated body", postHead(good.size()) + good.substr(0, good.size() / 2), 400, "incomplete"},
      {"invalid JSON", httpRequest("POST", "/api/submit", good.substr(0, good.size() - 1)), 400, "not valid JSON"},
      {"a JSON array", httpRequest("POST", "/api/submit", "[" + good + "]"), 422, "not a JSON object"},
      {"no \"name\"", httpRequest("POST", "/api/submit", replaceOnce(good, "\"name\":\"torvane\",", "")), 422,
       "missing key \"name\""},
      {"\"name\": \"other\"", httpRequest("POST", "/api/submit", replaceOnce(good, "\"torvane\"", "\"other\"")), 422,
       "key \"name\""},
      {"a figure that is a string",
       httpRequest("POST", "/api/submit",
                   replaceOnce(good, "\"single_core_fp_gflops\":12.5", "\"single_core_fp_gflops\":\"12.5\"")),
       422, "cpu.single_core_fp_gflops"},
      {"a negative figure",
       httpRequest("POST", "/api/submit",
                   replaceOnce(good, "\"single_core_fp_gflops\":12.5", "\"single_core_fp_gflops\":-12.5")),
       422, "\"cpu.single_core_fp_gflops\": negative number"},
      {"a missing always-written key",
       httpRequest("POST", "/api/submit", replaceOnce(good, "\"triad_mib_s\":18000.5,", "")), 422,
       "\"memory.triad_mib_s\""},
      {"nesting 100,000 levels deep", httpRequest("POST", "/api/submit", deep), 400, "nested deeper"},
      {"a 1 MiB string", httpRequest("POST", "/api/submit", bigString), 422, "\"x\": string longer than 4096 bytes"},
      {"1001 warnings", httpRequest("POST", "/api/submit", compact(manyWarnings)), 422,
       "\"warnings\": array of more than 1000 items"},
      {"not a time", httpRequest("POST", "/api/submit", replaceOnce(good, "2026-09-07T08:15:30.5Z", "yesterday")), 422,
       "\"generated_at\""},
      // What is stored must read the same to every client: no key twice, no
      // bytes that a strict reader refuses.
      {"hostname twice",
       httpRequest("POST", "/api/submit",
                   replaceOnce(good, "\"hostname\":\"box\"", "\"hostname\":\"a\",\"hostname\":\"b\"")),
       422, "duplicate key \"platform.hostname\""},
      {"ill-formed UTF-8 in the host name",
       httpRequest("POST", "/api/submit",
                   replaceOnce(good, "\"hostname\":\"box\"", "\"hostname\":\"bad\xff\xfe utf8\xc3\"")),
       400, "not valid UTF-8"},
  };
  for (const auto& c : cases) {
    // A cut body is answered when the server stops waiting for the rest (10 s).
    RawReply r = rawExchange(s->port(), c.request);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    const json j = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object() && j.contains("error")) << c.what << ": " << r.body;
    // The text must name the key or limit at fault, not merely refuse.
    EXPECT_NE(j["error"].get<std::string>().find(c.error), std::string::npos) << c.what << ": " << j["error"];
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff") << c.what;
    if (c.status == 413) {
      EXPECT_TRUE(r.closed) << c.what << ": the unread body must not be taken for a request";
    }
  }
  // A chunked body has no length to refuse up front: reading stops at the limit.
  {
    const int fd = connectLoopback(s->port());
    ASSERT_GE(fd, 0);
    sendAll(fd,
            "POST /api/submit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Transfer-Encoding: chunked\r\n\r\n");
    // 4096 bytes over the limit, in chunks of 64 KiB. The result of sending is not checked, as the
    // server may answer and stop reading before all of it has gone out.
    sendAll(fd, chunked(std::string((1 << 20) + 4096, 'y'), 64 << 10));
    RawReply r = readReply(fd);
    close(fd);
    EXPECT_EQ(r.status, 413) << r.body;
  }
  // Has to come before the accepted submission below, which puts the first report into the list.
  EXPECT_EQ(listOf(*s, "")["reports"].size(), 0u) << "a refused submission was stored";

  // Accepted as they are: SQL meta-characters in a host name.
  {
    const std::string body =
        replaceOnce(good, "\"hostname\":\"box\"", "\"hostname\":\"x'); DROP TABLE reports; --\\\" OR 1=1 \\\\ %_\"");
    RawReply r = submit(*s, body);
    ASSERT_EQ(r.status, 201) << r.body;
    RawReply back = get(*s, "/api/reports/" + slugOf(r));
    EXPECT_EQ(back.body, body) << "stored unchanged";
  }
  const json list = listOf(*s, "");
  ASSERT_EQ(list["reports"].size(), 1u);
  EXPECT_EQ(list["reports"][0]["host"], "x'); DROP TABLE reports; --\" OR 1=1 \\ %_");
  // The same name percent-encoded as a filter must find its report again.
  EXPECT_EQ(
      listOf(*s, "?host=x%27%29%3B%20DROP%20TABLE%20reports%3B%20--%22%20OR%201%3D1%20%5C%20%25_")["reports"].size(),
      1u);
}

TEST_P(ApiTest, RateLimitAndSubmitFrom) {
  {
    // Two a minute: a token comes back every 30 s, so the third submission
    // is refused however slowly this machine sends the three.
    auto s = startServer({"--rate-limit", "2"});
    // Taken before the first submission, so elapsed is never shorter than the time in which tokens
    // could have come back.
    const auto start = steady_clock::now();
    // "{}" is refused as a report but still uses up a token.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(submit(*s, "{}").status, 422) << i;  // refused bodies count too
    RawReply r = submit(*s, compact(sampleReport()));
    const double elapsed = duration<double>(steady_clock::now() - start).count();
    // Past 30 s a token would be back and the third submission rightly accepted, so a machine this
    // slow fails here with a clear message instead.
    ASSERT_LT(elapsed, 29) << "three local requests took most of a refill period";
    EXPECT_EQ(r.status, 429) << r.body;
    EXPECT_NE(r.body.find("more than 2 submissions a minute"), std::string::npos) << r.body;
    // The next token is due 30 s after the second one was taken.
    const int retry = std::atoi(r.headers["retry-after"].c_str());
    EXPECT_LE(retry, 30) << r.headers["retry-after"];
    // If the three requests took 0.4 s, at least 29.6 s remain, and the cast makes that 29.
    EXPECT_GE(retry, static_cast<int>(30 - elapsed)) << r.headers["retry-after"];
    EXPECT_EQ(get(*s, "/healthz").status, 200) << "reading is not limited";
    // The one valid report was the one turned away, so nothing is stored.
    EXPECT_EQ(listOf(*s, "")["reports"].size(), 0u);
  }
  {
    // On by default at 60 a minute: 60 pass at once, and no more than the
    // tokens that came back (one a second) while they were sent.
    auto s = startServer();
    const auto start = steady_clock::now();
    // The cap of 1000 in the loop below ends the test even if the limit never takes effect.
    int accepted = 0;
    RawReply r;
    while (accepted < 1000 && (r = submit(*s, "{}")).status == 422) ++accepted;
    const double elapsed = duration<double>(steady_clock::now() - start).count();
    // The loop leaves the first reply that was not 422 in r.
    EXPECT_EQ(r.status, 429) << r.body;
    EXPECT_GE(accepted, 60);
    // Rounded up for a token that came back part way through: after 0.3 s at most 61 may have
    // passed.
    EXPECT_LE(accepted, 60 + static_cast<int>(std::ceil(elapsed))) << elapsed << " s";
    EXPECT_NE(r.body.find("more than 60 submissions a minute"), std::string::npos) << r.body;
  }
  {
    auto s = startServer({"--rate-limit", "0"});
    // 70 is more than the default of 60, so passing them all shows that 0 turns the limit off.
    for (int i = 0; i < 70; ++i) ASSERT_EQ(submit(*s, "{}").status, 422) << i;
  }
  {
    auto s = startServer({"--submit-from", "10.0.0.0/8,2001:db8::/32"});
    RawReply r = submit(*s, compact(sampleReport()));
    EXPECT_EQ(r.status, 403) << r.body;
    // The refusal names the address the server saw, so whoever runs it can tell which network to
    // add.
    EXPECT_NE(r.body.find("127.0.0.1"), std::string::npos) << r.body;
    EXPECT_EQ(listOf(*s, "")["reports"].size(), 0u);
    EXPECT_EQ(get(*s, "/healthz").status, 200) << "reading is open to all";
  }
  {
    // The client matches the second entry only; one match in the list is enough.
    auto s = startServer({"--submit-from", "192.168.0.0/16,127.0.0.0/8"});
    EXPECT_EQ(submit(*s, compact(sampleReport())).status, 201);
  }
  // An entry with host bits set stops the start rather than admitting more.
  for (const char* entry : {"192.168.1.7/1", "::ffff:10.0.0.0/8"}) {
    ServerProcess bad;
    if (bad.start({"--database", be_->freshDatabase(), "--submit-from", std::string("10.0.0.0/8,") + entry})) {
      ADD_FAILURE() << entry << ": the server started";
      // A server that did start has to be stopped here, or the wait() below would hang on it.
      bad.kill9();
      continue;
    }
    const int status = bad.wait();
    // A bad flag ends with status 2; a database the server cannot use ends with 1, as the
    // migration test shows.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << entry << ": " << status;
    EXPECT_NE(bad.stderrText().find(std::string("--submit-from: ") + entry + " has host bits set"), std::string::npos)
        << bad.stderrText();
  }
}

TEST_P(ApiTest, ListPagesFiltersAndCsv) {
  auto s = startServer();
  std::vector<std::string> slugs;  // in submission order
  for (int i = 0; i < 7; ++i) {
    // Reports 0, 2 and 4 come from "even", 1, 3 and 5 from "odd", and the last from a name with a
    // comma and quotes for the CSV check. Chip A covers the first three, so a host and a chip
    // filter overlap only in part.
    const std::string host = i == 6 ? "we,ird \"host\"" : (i % 2 ? "odd" : "even");
    Report r = sampleReport(host, i < 3 ? "Chip A" : "Chip B");
    r.CPU.SingleCoreFPGFLOPS = 10 + i;
    RawReply reply = submit(*s, compact(r));
    ASSERT_EQ(reply.status, 201) << reply.body;
    slugs.push_back(slugOf(reply));
  }
  // The list runs from the newest report to the oldest, so expected orders below are the
  // submission order reversed.
  const std::vector<std::string> newestFirst(slugs.rbegin(), slugs.rend());
  auto slugsIn = [](const json& page) {
    std::vector<std::string> out;
    for (const auto& item : page["reports"]) out.push_back(item["slug"]);
    return out;
  };

  // Pages of three through the cursor: every report once, newest first.
  std::vector<std::string> seen;
  std::string cursor;
  int pages = 0;
  do {
    const json page = listOf(*s, "?limit=3" + (cursor.empty() ? "" : "&cursor=" + cursor));
    const auto got = slugsIn(page);
    EXPECT_LE(got.size(), 3u);
    seen.insert(seen.end(), got.begin(), got.end());
    // A missing key gives an empty cursor, which ends the loop. The bound of ten pages stops a
    // cursor that leads round in circles.
    cursor = page.value("next_cursor", "");
    ++pages;
  } while (!cursor.empty() && pages < 10);
  // Seven reports in threes: 3, 3 and 1.
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(seen, newestFirst);

  const std::vector<std::string> even = {slugs[4], slugs[2], slugs[0]};
  EXPECT_EQ(slugsIn(listOf(*s, "?host=even")), even);
  EXPECT_EQ(slugsIn(listOf(*s, "?chip=Chip%20A")), (std::vector<std::string>{slugs[2], slugs[1], slugs[0]}));
  // Filters combine: of the odd reports 1, 3 and 5, only 3 and 5 have Chip B.
  EXPECT_EQ(slugsIn(listOf(*s, "?host=odd&chip=Chip%20B")), (std::vector<std::string>{slugs[5], slugs[3]}));
  EXPECT_EQ(slugsIn(listOf(*s, "?host=even&limit=2")), (std::vector<std::string>{slugs[4], slugs[2]}));
  // The bounds lie far from both the fixed generated_at and the present, so the clock of the test
  // machine does not matter.
  EXPECT_EQ(slugsIn(listOf(*s, "?since=2000-01-01T00:00:00Z")), newestFirst);
  EXPECT_TRUE(slugsIn(listOf(*s, "?since=2200-01-01T00:00:00Z")).empty());
  EXPECT_TRUE(slugsIn(listOf(*s, "?until=2000-01-01T00:00:00Z")).empty());
  EXPECT_EQ(slugsIn(listOf(*s, "?until=2200-01-01T00:00:00Z&host=even")), even);
  EXPECT_EQ(listOf(*s, "?host=nobody")["reports"].size(), 0u);

  // The CSV has the same rows, quoted as RFC 4180 asks.
  RawReply csv = get(*s, "/api/reports.csv?limit=3");
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.headers["content-type"], "text/csv; charset=utf-8");
  const json page1 = listOf(*s, "?limit=3");
  // CSV rows have no place for a cursor, so it travels in a header and must equal the one in the
  // JSON page.
  EXPECT_EQ(csv.headers["x-next-cursor"], page1["next_cursor"]);
  std::vector<std::string> lines;
  // Splits on CRLF alone, without regard to quotes; this works because no name in this test holds
  // a line break.
  for (size_t p = 0; p < csv.body.size();) {
    const size_t e = csv.body.find("\r\n", p);
    ASSERT_NE(e, std::string::npos) << "every line ends in CRLF";
    lines.push_back(csv.body.substr(p, e - p));
    p = e + 2;
  }
  // The header line and three rows.
  ASSERT_EQ(lines.size(), 4u) << csv.body;
  EXPECT_EQ(lines[0].rfind("slug,url,host,chip,generated_at,single_core_fp_gflops,", 0), 0u) << lines[0];
  // The name holds a comma and quotes, so the cell is quoted and its inner quotes doubled. The
  // figure is 10 + 6, printed as 16 without decimals.
  EXPECT_EQ(lines[1].rfind(slugs[6] + "," + s->base() + "/r/" + slugs[6] +
                               ",\"we,ird \"\"host\"\"\",Chip B,2026-09-07T08:15:30.5Z,16,",
                           0),
            0u)
      << lines[1];
  EXPECT_EQ(lines[2].rfind(slugs[5] + ",", 0), 0u);
  EXPECT_EQ(lines[3].rfind(slugs[4] + ",", 0), 0u);
  // Not measured is an empty field: the GPU and AI figures end the line.
  EXPECT_EQ(lines[1].substr(lines[1].size() - 8), ",,,,,,,,");

  // The limit runs from 1 to 500, and a time needs more than a date. Both forms of the list must
  // refuse alike.
  for (const char* bad :
       {"?limit=0", "?limit=501", "?limit=ten", "?cursor=zz", "?since=yesterday", "?until=2026-09-07"}) {
    RawReply r = get(*s, std::string("/api/reports") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(get(*s, std::string("/api/reports.csv") + bad).status, 400) << bad;
  }
  // The largest limit allowed, and more than there are reports.
  EXPECT_EQ(listOf(*s, "?limit=500")["reports"].size(), 7u);
}

// Host and chip names come from the reports: a cell that a spreadsheet would
// run as a formula starts with a single quote; figures stay numbers.
TEST_P(ApiTest, CsvTextCellsNeverStartAFormula) {
  auto s = startServer({"--rate-limit", "0"});
  const struct {
    // Only the first character decides, so "plain=1", "a-b" and " =1" stay as they are. A carriage
    // return also forces quotes, since it could end the line; a tab does not.
    std::string host, cell;  // the name, and its CSV cell as sent
  } cases[] = {
      {"=HYPERLINK(\"http://e.example\",\"x\")", "\"'=HYPERLINK(\"\"http://e.example\"\",\"\"x\"\")\""},
      {"=1+2", "'=1+2"},
      {"+1", "'+1"},
      {"-5", "'-5"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tcmd", "'\tcmd"},
      {"\rcmd", "\"'\rcmd\""},
      {"plain=1", "plain=1"},
      {"a-b", "a-b"},
      {" =1", " =1"},
  };
  for (const auto& c : cases) {
    // The chip starts with a minus, so each row checks the second text column as well.
    Report r = sampleReport(c.host, "-273 Chip");
    r.CPU.SingleCoreFPGFLOPS = 0.25;
    RawReply reply = submit(*s, compact(r));
    ASSERT_EQ(reply.status, 201) << reply.body;
    const std::string slug = slugOf(reply);
    // The filter uses the name as submitted: the leading quote is added in the CSV and is not part
    // of what is stored.
    RawReply csv = get(*s, "/api/reports.csv?host=" + urlEncode(c.host));
    ASSERT_EQ(csv.status, 200) << c.host;
    // Skips the header line. Each host name is used once, so a single row follows.
    const size_t row = csv.body.find("\r\n") + 2;
    const std::string expected =
        slug + "," + s->base() + "/r/" + slug + "," + c.cell + ",'-273 Chip,2026-09-07T08:15:30.5Z,0.25,";
    EXPECT_EQ(csv.body.compare(row, expected.size(), expected), 0) << c.host << ": " << csv.body.substr(row);
  }
}

// A host page's link must survive path normalisation: a browser resolves
// "/host/.." (and "/host/%2E%2E") to "/", and "/host/" names no host.
TEST_P(ApiTest, HostsNamedDotsOrNothingGetLinksThatWork) {
  auto s = startServer({"--rate-limit", "0"});
  // The first three need a special link; "..." and "other" are ordinary names that must keep
  // working beside them.
  const std::vector<std::string> hosts = {"", ".", "..", "...", "other"};
  std::map<std::string, std::vector<std::string>> slugs;  // two runs each
  for (int run = 0; run < 2; ++run)
    for (const auto& host : hosts) {
      RawReply r = submit(*s, compact(sampleReport(host)));
      ASSERT_EQ(r.status, 201) << r.body;
      slugs[host].push_back(slugOf(r));
    }
  for (const auto& host : hosts) {
    // The page of the second run, from which the link to the host's history is taken.
    const RawReply report = get(*s, "/r/" + slugs[host][1]);
    ASSERT_EQ(report.status, 200);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(report.body, m, std::regex(R"re(<a href="(/host[^"]*)">History of this host</a>)re")))
        << host;
    // The link is read from markup, so its escaped ampersands are turned back before it is used as
    // a request target.
    const std::string href = std::regex_replace(m[1].str(), std::regex("&amp;"), "&");
    // The last path segment is one that normalisation leaves alone.
    std::string last = href.substr(0, href.find('?'));
    // Encoded dots are decoded before the check because a browser treats "%2E%2E" as "..". A link
    // that merely encoded the dots would fail here.
    last = std::regex_replace(last.substr(last.rfind('/') + 1), std::regex("%2[eE]"), ".");
    EXPECT_TRUE(last != "" && last != "." && last != "..") << host << ": " << href;
    const RawReply page = get(*s, href);
    EXPECT_EQ(page.status, 200) << host << ": " << href;
    // Goes through all ten reports: the page must link to both runs of its own host and to none of
    // the others, so the odd names cannot share one page either.
    for (const auto& [other, theirs] : slugs)
      for (const auto& slug : theirs)
        EXPECT_EQ(page.body.find("/r/" + slug) != std::string::npos, other == host)
            << "host \"" << host << "\", run of \"" << other << "\"";
  }
}

TEST_P(ApiTest, LogsOneLinePerRequest) {
  auto s = startServer();
  get(*s, "/healthz");
  submit(*s, "[]");
  get(*s, "/api/reports/%0Aforged");
  s->stderrWith("\"/healthz\" 200");
  s->stderrWith("\"/api/submit\" 422");
  const std::string log = s->stderrWith("forged\" 404");
  // Time, client, method, quoted path, status, body size and duration. The 2 is the length of
  // "ok". The line breaks at both ends make sure that nothing else is on the line.
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(\n\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z 127\.0\.0\.1 GET "/healthz" 200 2 \d+\.\dms\n)")))
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(Z 127\.0\.0\.1 POST "/api/submit" 422 \d+ \d+\.\dms\n)"))) << log;
  // A decoded line break stays inside its line.
  EXPECT_NE(log.find("GET \"/api/reports/\\x0aforged\" 404"), std::string::npos) << log;
}

TEST_P(ApiTest, DrainsRequestsInFlightOnSigterm) {
  // The name is kept so that a second server can open the same database at the end.
  const std::string db = be_->freshDatabase();
  auto s = startServer({}, db);
  const std::string body = compact(sampleReport());
  const int fd = connectLoopback(s->port());
  ASSERT_GE(fd, 0);
  // "100 Continue" comes once the server has read the head: the request is
  // in flight when the signal arrives.
  ASSERT_TRUE(sendAll(fd, postHead(body.size(), "Expect: 100-continue\r\n")));
  {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1) << "no 100 Continue";
    char buf[64];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    // Compared whole: the final reply must not have started before the body was sent.
    ASSERT_EQ(std::string(buf, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  }
  // Only a part of the body, so the signal arrives while the server is still reading.
  ASSERT_TRUE(sendAll(fd, body.substr(0, 100)));
  s->signal(SIGTERM);
  // Waits for the server to say it is stopping before the rest is sent. Otherwise the request
  // might finish first and prove nothing about draining.
  EXPECT_NE(s->stderrWith("SIGTERM: finishing the requests in flight").find("finishing the requests in flight"),
            std::string::npos)
      << s->stderrText();
  // The rest of the body after the server began to stop: still answered.
  ASSERT_TRUE(sendAll(fd, body.substr(100)));
  RawReply r = readReply(fd);
  close(fd);
  EXPECT_EQ(r.status, 201) << r.body;
  // A drained stop counts as success and ends with status 0, and SIGINT below must do the same.
  const int status = s->wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << s->stderrText();

  // The 201 sent while stopping has to hold after a restart, with the body unchanged.
  auto again = startServer({}, db);
  EXPECT_EQ(get(*again, "/api/reports/" + slugOf(r)).body, body);
  again->signal(SIGINT);
  const int st = again->wait();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// Submissions arrive together and the server is killed in the middle of
// them; on PostgreSQL a second round first stops the database server at once
// (no shutdown checkpoint, as a power cut would), then kills the server.
// Every report that was answered 201 must be there afterwards.
TEST_P(ApiTest, ReportsAnsweredWith201SurviveAKillDuringSubmissions) {
  const std::string db = be_->freshDatabase();
  // Guards stored, which all client threads append to.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> stored;  // slug, body
  const bool canCrash = be_->name() == "postgres";
  for (int round = 0; round < (canCrash ? 2 : 1); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Eight clients share one address, so the rate limit has to be off.
    auto s = startServer({"--rate-limit", "0"}, db);
    std::atomic<int> answered{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
      // c is copied because the loop changes it. The rest is taken by reference, which holds
      // because the threads are joined before these variables go out of scope.
      clients.emplace_back([&, c] {
        for (int i = 0; !stop; ++i) {
          // Each report has its own host name, so the check at the end would notice one body
          // returned in place of another.
          const std::string body = compact(
              sampleReport("host-" + std::to_string(round) + "-" + std::to_string(c) + "-" + std::to_string(i)));
          const RawReply r = submit(*s, body);
          if (r.status == 0) return;  // the server has gone
          // A reply cut off by the kill names no report: only a whole 201 counts.
          const std::string slug = slugOf(r);
          if (r.status != 201 || slug.empty()) continue;
          std::lock_guard lk(mu);
          stored.emplace_back(slug, body);
          ++answered;
        }
      });
    }
    // Well into the stream of commits, with more on the way.
    const auto deadline = steady_clock::now() + seconds(60);
    while (answered < 30 && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(2));
    if (round == 1) {
      // In the second round the database goes down while the server is still answering, so its
      // replies are tested against a loss beneath it.
      EXPECT_EQ(be_->crashServer(), "");
    }
    // Killed before stop is set, so submissions are still under way when it happens. The clients
    // then end by themselves, on a reply of status 0 or on the flag.
    s->signal(SIGKILL);
    stop = true;
    for (auto& t : clients) t.join();
    s->wait();
    // Fewer means that the deadline passed first, and the kill did not fall into a busy stream of
    // commits.
    EXPECT_GE(answered, 30);
    if (round == 1) {
      // The database must be back before the next server starts on it, here the one that checks
      // the results.
      ASSERT_EQ(be_->startServer(), "");
    }
  }
  auto s = startServer({}, db);
  for (const auto& [slug, body] : stored) EXPECT_EQ(get(*s, "/api/reports/" + slug).body, body) << slug;
  // A report may be stored whose answer was lost with the server: never fewer.
  EXPECT_GE(listOf(*s, "?limit=500")["reports"].size(), stored.size());
}

// A fleet: servers behind a load balancer share one database. They start
// together on a fresh one, so both try to create the schema at once.
TEST_P(ApiTest, TwoServersOnOneDatabaseListEachOthersReports) {
  // Repeated because the two starts race, and one round may miss the moment when both create the
  // schema.
  for (int round = 0; round < 3; ++round) {
    const std::string db = be_->freshDatabase();
    ServerProcess a, b;
    // launch() comes first for both and the waiting after, so that the starts overlap.
    a.launch({"--database", db});
    b.launch({"--database", db});
    ASSERT_TRUE(a.awaitListening()) << a.stderrText();
    ASSERT_TRUE(b.awaitListening()) << b.stderrText();
    // The whole output is compared, so a second version row left by the race would fail too.
    EXPECT_EQ(be_->sql(db, "SELECT version FROM schema_version"), std::to_string(latestSchemaVersion()) + "\n");

    std::map<std::string, std::string> bodies;  // slug -> body
    for (int i = 0; i < 4; ++i) {
      for (ServerProcess* s : {&a, &b}) {
        // Hosts are named after the server that took them, a0 to a3 and b0 to b3; the filters
        // below ask each server for one of the other's.
        const std::string body = compact(sampleReport((s == &a ? "a" : "b") + std::to_string(i)));
        RawReply r = submit(*s, body);
        ASSERT_EQ(r.status, 201) << r.body;
        bodies[slugOf(r)] = body;
      }
    }
    for (ServerProcess* s : {&a, &b}) {
      const json list = listOf(*s, "");
      std::set<std::string> listed;
      for (const auto& item : list["reports"]) listed.insert(item["slug"]);
      // Four rounds on two servers make eight, and a set would shrink if two reports had been
      // given the same slug.
      EXPECT_EQ(listed.size(), 8u);
      for (const auto& [slug, body] : bodies) {
        EXPECT_TRUE(listed.count(slug)) << slug;
        EXPECT_EQ(get(*s, "/api/reports/" + slug).body, body);
      }
    }
    EXPECT_EQ(listOf(a, "?host=b3")["reports"].size(), 1u);
    EXPECT_EQ(listOf(b, "?host=a0")["reports"].size(), 1u);
  }
}

TEST_P(ApiTest, ClosesConnectionsThatSendNothing) {
  auto s = startServer();
  const int fd = connectLoopback(s->port());
  ASSERT_GE(fd, 0);
  const auto start = std::chrono::steady_clock::now();
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 60000), 1) << "still open after a minute";
  char c;
  // A result of 0 is an orderly close. The server must not send anything on a connection that
  // never made a request.
  EXPECT_EQ(recv(fd, &c, 1, 0), 0);
  close(fd);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The poll above waits longer than this limit, so a late close is reported with its time rather
  // than as a connection left open.
  EXPECT_LE(seconds, 30);
}

TEST_P(ApiTest, MigratesAnOldSchemaAndRefusesANewerOne) {
  const bool pg = be_->name() == "postgres";
  const std::string db = be_->freshDatabase();
  // The oldest schema, from which the test builds a version 1 database by hand.
  const Migration& first = migrations().front();
  const std::string body = compact(sampleReport("old-host"));
  // Both databases accept binary data as hex, though they write it differently: '\x...'::bytea on
  // PostgreSQL and X'...' on SQLite.
  std::string hexBody;
  // unsigned char matters: a negative char would be widened with its sign and print more than two
  // digits.
  for (unsigned char c : body) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", c);
    hexBody += b;
  }
  // The values below must follow this order exactly. Besides the body, only has_warnings is
  // written differently for the two databases, as false or 0.
  std::string cols =
      "slug, received_ns, client_addr, host, chip, model, distribution, kernel, logical_cores, "
      "physical_cores, memory_bytes, version, generated_ns, has_warnings, single_core_fp_gflops, body";
  std::string values =
      "'abcdefghijkl', 1000, '127.0.0.1', 'old-host', 'Test CPU 9000', '', '', '', 8, 0, 0, "
      "'2026.09.07-2', 0, " +
      std::string(pg ? "false" : "0") + ", 12.5, " + (pg ? "'\\x" + hexBody + "'::bytea" : "X'" + hexBody + "'");
  const std::string setup = std::string(pg ? first.Postgres : first.Sqlite) +
                            "; CREATE TABLE schema_version (version INTEGER NOT NULL);"
                            "INSERT INTO schema_version VALUES (1);"
                            "INSERT INTO reports (" +
                            cols + ") VALUES (" + values + ")";
  ASSERT_EQ(be_->sql(db, setup).find("error"), std::string::npos) << be_->sql(db, "SELECT 1");
  {
    auto s = startServer({}, db);
    // The body stored before the migration must come back unchanged.
    EXPECT_EQ(get(*s, "/api/reports/abcdefghijkl").body, body);
    const json list = listOf(*s, "?host=old-host");
    ASSERT_EQ(list["reports"].size(), 1u);
    EXPECT_EQ(list["reports"][0]["single_core_fp_gflops"], 12.5);
    // The migrated tables must take new reports as well as give back old ones.
    EXPECT_EQ(submit(*s, compact(sampleReport())).status, 201);
    // The server is stopped before the version row is read and then changed behind its back.
    s->signal(SIGTERM);
    s->wait();
  }
  EXPECT_EQ(be_->sql(db, "SELECT version FROM schema_version"), std::to_string(latestSchemaVersion()) + "\n");

  // A version no server here knows, as if a later release had used the database. The server must
  // refuse it rather than work on tables it does not understand.
  be_->sql(db, "UPDATE schema_version SET version = 99");
  ServerProcess newer;
  EXPECT_FALSE(newer.start({"--database", db}));
  const int status = newer.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(newer.stderrText().find("schema version 99 is newer than this server's"), std::string::npos)
      << newer.stderrText();
}

// A server that hangs before it listens is killed and reported, rather
// than left for the suite's timeout.
TEST(ServerHarness, KillsAServerThatNeverListens) {
  // The process id in the name keeps test runs at the same time from sharing a script.
  const auto script =
      std::filesystem::temp_directory_path() / ("torvane-hanging-server-" + std::to_string(getpid()) + ".sh");
  {
    // The block closes the file before it is run, so the script is complete and no longer open for
    // writing.
    std::ofstream out(script);
    // exec replaces the shell with sleep, so the kill reaches the process that hangs and leaves no
    // child behind.
    out << "#!/bin/sh\necho starting >&2\nexec sleep 600\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ServerProcess hanging(script.string());
  hanging.launch({});
  const auto start = steady_clock::now();
  // The server is given two seconds. The bound below is generous, but far shorter than the
  // script's 600.
  EXPECT_FALSE(hanging.awaitListening(seconds(2)));
  EXPECT_LT(duration<double>(steady_clock::now() - start).count(), 30);
  // -1 means that the harness no longer has a running process.
  ASSERT_EQ(hanging.pid(), -1) << "still running";
  const int status = hanging.wait();
  // Ended by the signal, not by an exit of its own.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // What was written before the kill must still be readable, as it is the only clue to why a
  // server hung.
  EXPECT_NE(hanging.stderrText().find("starting"), std::string::npos);
  std::filesystem::remove(script);
}

}  // namespace

// The lambda uses the back-end's name as the suffix, so a failing test ends in "/sqlite" or
// "/postgres" instead of a number.
INSTANTIATE_TEST_SUITE_P(Backends, ApiTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });
