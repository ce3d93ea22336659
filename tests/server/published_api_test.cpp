// SPDX-License-Identifier: Apache-2.0
// The published descriptions are the server's truth: its replies to every
// route of the API, in success and in error, validate against the OpenAPI
// description it serves (by Debian's python3-jsonschema, not by our code),
// every operation there is exercised here, and the schema and description it
// serves are the repository's files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "backends.hpp"
#include "report_schema.hpp"
#include "server_harness.hpp"
#include "support/promtool.hpp"
#include "support/schema_check.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Binary mode keeps the bytes as they are, so a served body can be compared with a repository file
// byte for byte. A file that cannot be opened reads as "".
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// "~" and "/" escaped for a JSON pointer's reference token.
std::string pointerToken(const std::string& s) {
  // Built in one pass over the input, so the "~" of an inserted "~1" is never escaped again:
  // "/api/submit" becomes "~1api~1submit".
  std::string out;
  for (char c : s) out += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
  return out;
}

// A request with one more header line.
std::string withHeader(std::string request, const std::string& header) {
  // The header goes in right after the request line, ahead of the other headers. The request must
  // therefore contain at least one line end.
  return request.insert(request.find("\r\n") + 2, header + "\r\n");
}

// SetUp writes both tokens to the files the server is started with. This one goes with
// submissions; the operator's lists unlisted reports and deletes those of others.
constexpr const char* kFleetToken = "fleet-token-1";
constexpr const char* kOperatorToken = "operator-token-1";

// Drops the parameters of a content type: "text/csv; charset=utf-8" gives "text/csv". Without a
// ";" the find returns npos and the whole string is kept.
std::string mediaType(const std::string& contentType) {
  std::string t = contentType.substr(0, contentType.find(';'));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

// One server on a fresh database per test, with helpers that send requests through exchange(). It
// checks path, status and media type at once but only collects JSON bodies: a test that wants them
// held against their schemas must pass items_ to schemaErrors itself before it ends. GoogleTest
// builds a new fixture for each test, so the collections start empty.
class PublishedAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    doc_ = json::parse(readFile(kOpenAPIPath));
    be_ = backend("sqlite");
    ASSERT_NE(be_, nullptr);
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("torvane-openapi-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    // Submissions need the fleet's token, so that the refusals without one
    // are served too.
    std::ofstream(dir_ / "submit-tokens") << kFleetToken << "\n";
    // Each temporary stream is closed at the end of its statement, so both token files are
    // complete before the server starts.
    std::ofstream(dir_ / "admin-tokens") << kOperatorToken << "\n";
    ASSERT_TRUE(
        server_.start({"--database", be_->freshDatabase(), "--rate-limit", "0", "--submit-token-file",
                       (dir_ / "submit-tokens").string(), "--admin-token-file", (dir_ / "admin-tokens").string()}))
        << server_.stderrText();
  }
  // The collected replies lie in this directory too, so validation has to happen in the test body.
  void TearDown() override { fs::remove_all(dir_); }

  // Sends the request and files its reply for validation against the
  // operation that the description gives for its path, method and status.
  RawReply exchange(const std::string& method, const std::string& target, const std::string& request) {
    // The request is sent exactly as given; method and target serve only to find the operation, so
    // the caller must pass the ones the request really uses.
    RawReply r = rawExchange(server_.port(), request);
    // The description's path keys carry no query, so it is cut off before matching.
    const std::string path = target.substr(0, target.find('?'));
    std::string templ;
    for (const auto& [p, item] : doc_["paths"].items()) {
      // Each {name} in a path template becomes "[^/]+", so "/api/reports/{slug}" matches
      // "/api/reports/abc" but not "/api/reports" or a path with a further segment.
      const std::regex pattern(std::regex_replace(p, std::regex(R"(\{[^}]+\})"), "[^/]+"));
      if (std::regex_match(path, pattern) && item.contains(lowerMethod(method))) templ = p;
    }
    const std::string what = method + " " + target + " " + std::to_string(r.status);
    // The failures in here are not fatal: the reply still goes back, so the caller's own check of
    // the status runs as well.
    if (templ.empty()) {
      ADD_FAILURE() << "no operation in the description for " << what;
      return r;
    }
    // Recorded before the status is looked at, so an error reply also counts as exercising the
    // operation. The form "TEMPLATE method" must stay the one that the coverage loop builds.
    exercised_.insert(templ + " " + lowerMethod(method));
    const json& responses = doc_["paths"][templ][lowerMethod(method)]["responses"];
    const std::string status = std::to_string(r.status);
    if (!responses.contains(status)) {
      ADD_FAILURE() << "status not in the description: " << what << "\n" << r.body;
      return r;
    }
    // A status described without content, as a 204 would be, must come with neither a body nor a
    // content type.
    if (!responses[status].contains("content")) {
      EXPECT_EQ(r.body, "") << what << ": the description gives this reply no content";
      EXPECT_EQ(r.headers.count("content-type"), 0u) << what;
      return r;
    }
    // A missing header reads as "" here and then fails below as a media type the description does
    // not have.
    const std::string media = mediaType(r.headers["content-type"]);
    const json& content = responses[status].value("content", json::object());
    if (!content.contains(media)) {
      ADD_FAILURE() << "media type " << media << " not in the description: " << what;
      return r;
    }
    // Only JSON bodies go on to the schema validator; for others, such as CSV or the metrics text,
    // the checks end with the media type.
    if (media.find("json") != std::string::npos) {
      // The count of items so far names the file, so no two replies share one: 0.json, 1.json and
      // so on.
      const fs::path file = dir_ / (std::to_string(items_.size()) + ".json");
      std::ofstream(file, std::ios::binary) << r.body;
      // For a JSON reply with status 200 to GET /healthz this gives
      // "#/paths/~1healthz/get/responses/200/content/application~1json/schema::DIR/0.json". Path
      // and media type are escaped because their slashes would otherwise split the pointer.
      items_.push_back("#/paths/" + pointerToken(templ) + "/" + lowerMethod(method) + "/responses/" + status +
                       "/content/" + pointerToken(media) + "/schema::" + file.string());
      described_.push_back(what);
    }
    return r;
  }
  // An empty token sends no Authorization header at all, which is a different case from sending a
  // wrong one.
  RawReply get(const std::string& target, const std::string& token = "") {
    const std::string req = httpRequest("GET", target);
    return exchange("GET", target, token.empty() ? req : withHeader(req, "Authorization: Bearer " + token));
  }
  RawReply del(const std::string& slug, const std::string& token) {
    const std::string target = "/api/reports/" + slug;
    return exchange("DELETE", target, withHeader(httpRequest("DELETE", target), "Authorization: Bearer " + token));
  }
  // A submission with the fleet's token, unless another (or "" for none) is given.
  RawReply post(const std::string& body, const std::string& contentType = "application/json",
                const std::string& token = kFleetToken, const std::string& query = "") {
    // The query is appended as it is, so callers include its "?".
    const std::string req = httpRequest("POST", "/api/submit" + query, body, contentType);
    return exchange("POST", "/api/submit" + query,
                    token.empty() ? req : withHeader(req, "Authorization: Bearer " + token));
  }

  // A host's nightly history from the first fixture: nine quiet nights,
  // then one night for each factor of the tail, its triad scaled by it and
  // its kernel new when the factor is below 1; a factor of 0 is a quiet
  // night whose compute stage other load disturbed.
  std::vector<std::string> submitHistory(const std::string& host, const std::vector<double>& tail,
                                         const std::string& query = "") {
    // Filled in order of the nights, so back() is the latest run.
    std::vector<std::string> slugs;
    const json base = json::parse(readFile(fs::path(TORVANE_SOURCE_DIR) / "tests/fixtures/reports/01-first.json"));
    for (size_t night = 0; night < 9 + tail.size(); ++night) {
      json r = base;
      r["platform"]["hostname"] = host;
      // Night 0 is 2026-11-01 and night 9, the first of the tail, 2026-11-10. The zero keeps the
      // day at two digits, and November's 30 days allow a tail of at most 21.
      r["generated_at"] = "2026-11-" + std::string(night < 9 ? "0" : "") + std::to_string(night + 1) + "T02:00:00Z";
      // A factor of 1 in the tail adds one more quiet night, since neither branch below applies to
      // it.
      const double factor = night < 9 ? 1 : tail[night - 9];
      if (factor == 0) r["warnings"].push_back("compute: other processes kept 3 CPUs busy during the measurement");
      if (factor > 0 && factor < 1) {
        // Scaled from the fixture's own value, not from the night before: {0.79, 0.79} gives two
        // nights at 79%, a lasting step rather than a continuing fall.
        r["memory"]["triad_mib_s"] = r["memory"]["triad_mib_s"].get<double>() * factor;
        r["platform"]["kernel"] = "6.1.0-99-amd64";
      }
      const RawReply reply = post(r.dump(), "application/json", kFleetToken, query);
      EXPECT_EQ(reply.status, 201) << reply.body;
      slugs.push_back(json::parse(reply.body, nullptr, false).value("slug", ""));
    }
    return slugs;
  }

  // OpenAPI keys its operations in lower case. The cast to unsigned char is needed because tolower
  // is undefined for negative values.
  static std::string lowerMethod(std::string m) {
    for (auto& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return m;
  }

  // Read from the repository's file, not from the server; that the server hands out the same text
  // is a check of its own in the first test.
  json doc_;
  Backend* be_ = nullptr;
  ServerProcess server_;
  fs::path dir_;
  // Grows together with described_, so an index means the same reply in both.
  std::vector<std::string> items_;      // POINTER::FILE for the validator
  std::vector<std::string> described_;  // what each item is, for failures
  std::set<std::string> exercised_;
};

// The requests run first and their JSON replies pile up; the coverage check and the single
// validator run come last, so a new request belongs above them to be included.
TEST_F(PublishedAPI, EveryReplyMatchesTheDescriptionItServes) {
  std::string slug, deleteToken, report;
  for (const auto& e : fs::directory_iterator(fs::path(TORVANE_SOURCE_DIR) / "tests/fixtures/reports")) {
    // After the loop, report, slug and deleteToken belong to whichever fixture came last.
    // Directory order is unspecified, so nothing below may depend on which one that is.
    report = readFile(e.path());
    const RawReply r = post(report);
    ASSERT_EQ(r.status, 201) << e.path() << ": " << r.body;
    slug = json::parse(r.body)["slug"];
    deleteToken = json::parse(r.body)["delete_token"];
  }
  // The same body is accepted again and gets its own slug, so the two reports can be deleted
  // separately below.
  const RawReply unlisted = post(report, "application/json", kFleetToken, "?unlisted=yes");
  ASSERT_EQ(unlisted.status, 201) << unlisted.body;
  const std::string unlistedSlug = json::parse(unlisted.body)["slug"];
  // The refusals a client meets.
  EXPECT_EQ(post(report, "application/json", "").status, 401);
  EXPECT_EQ(post(report, "application/json", "not-the-fleet-token").status, 403);
  EXPECT_EQ(post(report, "application/json", kFleetToken, "?unlisted=maybe").status, 400);
  EXPECT_EQ(post("not json").status, 400);
  EXPECT_EQ(post(R"({"name":"torvane"})").status, 422);
  EXPECT_EQ(post("{}", "text/plain").status, 415);
  // Written by hand because it announces 100000000 bytes and sends none: the 413 has to come from
  // the header alone, without waiting for a body.
  EXPECT_EQ(exchange("POST", "/api/submit",
                     "POST /api/submit HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n"
                     "Authorization: Bearer " +
                         std::string(kFleetToken) + "\r\nContent-Length: 100000000\r\n\r\n")
                .status,
            413);
  // Reads, their pages and their refusals.
  EXPECT_EQ(get("/api/reports").status, 200);
  EXPECT_EQ(json::parse(get("/api/reports?limit=1").body).count("next_cursor"), 1u);
  EXPECT_EQ(get("/api/reports?limit=0").status, 400);
  EXPECT_EQ(get("/api/reports?since=yesterday").status, 400);
  EXPECT_EQ(get("/api/reports.csv?limit=2").status, 200);
  EXPECT_EQ(get("/api/reports.csv?cursor=x").status, 400);
  EXPECT_EQ(get("/api/reports?unlisted=yes").status, 403);
  EXPECT_EQ(get("/api/reports.csv?unlisted=yes").status, 403);
  // The same query that was just refused with 403 succeeds with the operator's token, and the body
  // must really show an unlisted report.
  const RawReply all = get("/api/reports?unlisted=yes", kOperatorToken);
  EXPECT_EQ(all.status, 200);
  EXPECT_NE(all.body.find("\"unlisted\":true"), std::string::npos) << all.body;
  EXPECT_EQ(get("/api/reports.csv?unlisted=yes", kOperatorToken).status, 200);
  EXPECT_EQ(get("/api/reports/" + slug).status, 200);
  // Unlisted only means left out of lists: whoever has the slug reads the report without a token.
  EXPECT_EQ(get("/api/reports/" + unlistedSlug).status, 200);
  EXPECT_EQ(get("/api/reports/nosuchreport").status, 404);
  // Deletion: another's token, the report's own, then the slug is gone.
  EXPECT_EQ(del(slug, kFleetToken).status, 403);
  // The order matters: the first deletion gives 204, and from then on both deleting and reading
  // give 410, even with the right token. A slug that never existed gives 404 instead.
  EXPECT_EQ(del(slug, deleteToken).status, 204);
  EXPECT_EQ(del(slug, deleteToken).status, 410);
  EXPECT_EQ(get("/api/reports/" + slug).status, 410);
  EXPECT_EQ(del("nosuchreport", kOperatorToken).status, 404);
  EXPECT_EQ(del(unlistedSlug, kOperatorToken).status, 204);
  // Twelve nights: nine quiet, one disturbed, then two at 79% of the triad. The second low night
  // is what confirms the first.
  submitHistory("stepper", {0, 0.79, 0.79});
  const json history = json::parse(get("/api/hosts/stepper/history").body);
  std::set<std::string> kinds;
  // A confirmed mark is noted with a "+" after its kind, so "regression+" cannot be satisfied by
  // one that is only suspected.
  for (const auto& run : history["runs"])
    for (const auto& m : run["marks"]) kinds.insert(m["kind"].get<std::string>() + (m["confirmed"] ? "+" : ""));
  EXPECT_TRUE(kinds.count("regression+")) << history.dump();
  EXPECT_EQ(get("/api/hosts/stepper/history?limit=3").status, 200);
  EXPECT_EQ(get("/api/hosts/stepper/history?limit=0").status, 400);
  EXPECT_EQ(get("/api/hosts/nobody/history").status, 404);
  EXPECT_EQ(get("/healthz").status, 200);
  EXPECT_EQ(get("/metrics").status, 200);

  const RawReply schema = get("/api/schema/report.json");
  EXPECT_EQ(schema.status, 200);
  // The comparison is of bytes, not of parsed JSON, so even a change of spacing between file and
  // reply fails.
  EXPECT_EQ(schema.body, readFile(kReportSchemaPath));
  const RawReply description = get("/api/openapi.json");
  EXPECT_EQ(description.status, 200);
  EXPECT_EQ(description.body, readFile(kOpenAPIPath));

  // Each key under a path is taken as a method, so an operation added to the description fails
  // here until a request for it is added above.
  for (const auto& [p, item] : doc_["paths"].items())
    for (const auto& [method, op] : item.items())
      EXPECT_TRUE(exercised_.count(p + " " + method)) << "not exercised: " << method << " " << p;

  // The description and the report schema are each given with the address they are served under,
  // so that references between them can be resolved.
  std::vector<std::string> args = {"--base", "http://localhost/api/openapi.json", "--resource",
                                   "http://localhost/api/schema/report.json=" + kReportSchemaPath};
  args.insert(args.end(), items_.begin(), items_.end());
  // The validator is given only numbered files, so a failure also prints the requests behind them,
  // in the same order.
  std::string replies;
  for (const auto& d : described_) replies += "\n  " + d;
  EXPECT_EQ(schemaErrors(kOpenAPIPath, args), "") << "replies checked:" << replies;
}

// The validator is not a formality: a reply of another shape fails it.
TEST_F(PublishedAPI, RepliesOfAnotherShapeFailTheDescription) {
  // Each body is well-formed JSON, so a finding is about its shape and not about its syntax.
  const struct {
    const char* pointer;
    const char* body;
  } cases[] = {
      {"#/components/schemas/Error", R"({"message":"x"})"},
      {"#/components/schemas/Submitted", R"({"slug":"abc"})"},
      {"#/components/schemas/ReportList", R"({"reports":[{"slug":"a"}]})"},
      {"#/components/schemas/Report", R"({"name":"torvane"})"},
      {"#/components/schemas/WebhookEvent", R"({"id":"x","event":"regression","host":"h"})"},
      {"#/components/schemas/HostHistory", R"({"host":"a","runs":[{"slug":"a","marks":[{"kind":"worse"}]}]})"},
  };
  for (const auto& c : cases) {
    // One file serves all cases: opening it again truncates it, and the temporary stream closes
    // before the validator reads it.
    const fs::path file = dir_ / "bad.json";
    std::ofstream(file) << c.body;
    // The pointer names a component schema directly, without going through a path and status. An
    // empty result means no findings, so here it would be the failure.
    EXPECT_NE(schemaErrors(kOpenAPIPath, {"--base", "http://localhost/api/openapi.json", "--resource",
                                          "http://localhost/api/schema/report.json=" + kReportSchemaPath,
                                          std::string(c.pointer) + "::" + file.string()}),
              "")
        << c.pointer;
  }
}

// The metrics move with the requests sent, and Prometheus' linter accepts them.
TEST_F(PublishedAPI, MetricsCountTheRequestsSent) {
  // The newline before and the space after make only a whole series name at the start of a line
  // match, not a HELP line or a longer name. The value starts after the name and those two
  // characters: for a 29-character name, 31 past the match. A series that is absent counts as 0.
  // Each call is itself a GET of /metrics, which does not touch the /healthz series.
  auto count = [&](const std::string& series) {
    const std::string text = get("/metrics").body;
    const size_t at = text.find("\n" + series + " ");
    return at == std::string::npos ? 0L : std::stol(text.substr(at + series.size() + 2));
  };
  const std::string health = R"m(torvane_server_http_requests_total{method="GET",route="/healthz",status="200"})m";
  const std::string refused = R"m(torvane_server_submissions_refused_total{reason="media_type"})m";
  const std::string noToken = R"m(torvane_server_submissions_refused_total{reason="no_token"})m";
  const std::string wrongToken = R"m(torvane_server_submissions_refused_total{reason="wrong_token"})m";
  const std::string stored = "torvane_server_reports_stored";
  // Taken before the requests below, so the checks compare differences and do not rely on counters
  // starting at zero.
  const long healthBefore = count(health), refusedBefore = count(refused), storedBefore = count(stored);
  const long noTokenBefore = count(noToken), wrongTokenBefore = count(wrongToken);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/healthz").status, 200);
  EXPECT_EQ(post("{}", "text/plain").status, 415);
  const std::string report = readFile(fs::path(TORVANE_SOURCE_DIR) / "tests/fixtures/reports/01-first.json");
  EXPECT_EQ(post(report).status, 201);
  EXPECT_EQ(post(report, "application/json", "").status, 401);
  EXPECT_EQ(post(report, "application/json", "wrong").status, 403);
  EXPECT_EQ(post(report, "application/json", "wrong").status, 403);
  EXPECT_EQ(count(health), healthBefore + 3);
  // Only the 415 adds to this reason; the 401 and the two 403s are counted under their own, and
  // only the 201 raises the number of stored reports.
  EXPECT_EQ(count(refused), refusedBefore + 1);
  EXPECT_EQ(count(noToken), noTokenBefore + 1);
  EXPECT_EQ(count(wrongToken), wrongTokenBefore + 2);
  EXPECT_EQ(count(stored), storedBefore + 1);
  // Hosts with a confirmed regression: a lasting step counts, a single run
  // 15% low (only suspected) does not.
  const std::string regressed = "torvane_server_hosts_with_confirmed_regression";
  EXPECT_EQ(count(regressed), 0);
  // Eleven nights, the last two at 79%. The slugs are kept because the last run is deleted further
  // down.
  const auto stepper = submitHistory("stepper", {0.79, 0.79});
  submitHistory("blip", {0.85});
  EXPECT_EQ(count(regressed), 1);
  // Unlisted reports are in no history; a deleted run leaves it.
  submitHistory("hidden", {0.79, 0.79}, "?unlisted=yes");
  // The same step as stepper's, yet the gauge stays at 1 and the host has no history, because all
  // its runs are unlisted.
  EXPECT_EQ(count(regressed), 1);
  EXPECT_EQ(get("/api/hosts/hidden/history").status, 404);
  // Removes the second low night. One low night is left, which is not enough to confirm, so the
  // gauge falls back to 0 and the history has 10 of its 11 runs.
  EXPECT_EQ(del(stepper.back(), kOperatorToken).status, 204);
  EXPECT_EQ(count(regressed), 0);  // the step is only suspected now
  EXPECT_EQ(json::parse(get("/api/hosts/stepper/history").body)["runs"].size(), stepper.size() - 1);
  RawReply metrics = get("/metrics");
  // rfind from position 0 can only match at the very start, so this is a prefix test that lets
  // further parameters follow the version.
  EXPECT_EQ(metrics.headers["content-type"].rfind("text/plain; version=0.0.4", 0), 0u)
      << metrics.headers["content-type"];
  EXPECT_NE(metrics.body.find(
                "torvane_server_http_request_duration_seconds_bucket{method=\"GET\",route=\"/healthz\",le=\"+Inf\"}"),
            std::string::npos);
  EXPECT_NE(metrics.body.find("torvane_server_build_info{version="), std::string::npos);
  // Linted last, when the counters, the duration histogram and the regression gauge have all had
  // requests to report on.
  EXPECT_EQ(promtoolFindings(metrics.body), "");
}

}  // namespace
