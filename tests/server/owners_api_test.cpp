// SPDX-License-Identifier: Apache-2.0
// Who may do what with a report, against a real torvane-server on each
// back-end: delete tokens, the operator's tokens, unlisted reports, submit
// tokens for a fleet, retention, and deletion from the command line.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "backends.hpp"
#include "figures.hpp"
#include "json.hpp"
#include "seed.hpp"
#include "server_harness.hpp"
#include "storage.hpp"
#include "store_fixture.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono;

// A request with one more header line.
std::string withHeader(std::string request, const std::string& header) {
  return request.insert(request.find("\r\n") + 2, header + "\r\n");
}

std::string bearer(const std::string& token) { return "Authorization: Bearer " + token; }

std::string fileHolding(const std::string& name, const std::string& text) {
  const auto path = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()));
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

class OwnersApi : public DatabaseOnBackend {
 protected:
  void start(std::vector<std::string> flags = {}) {
    server_ = std::make_unique<ServerProcess>();
    std::vector<std::string> args = {"--database", db_, "--rate-limit", "0"};
    args.insert(args.end(), flags.begin(), flags.end());
    ASSERT_TRUE(server_->start(args)) << server_->stderrText();
  }

  RawReply send(const std::string& request) { return rawExchange(server_->port(), request); }
  RawReply get(const std::string& target, const std::string& header = "") {
    const std::string req = httpRequest("GET", target);
    return send(header.empty() ? req : withHeader(req, header));
  }
  RawReply del(const std::string& slug, const std::string& header = "") {
    const std::string req = httpRequest("DELETE", "/api/reports/" + slug);
    return send(header.empty() ? req : withHeader(req, header));
  }

  struct Stored {
    std::string slug, token;
  };
  Stored submit(const Report& r, const std::string& query = "", const std::string& header = "") {
    const std::string req = httpRequest("POST", "/api/submit" + query, encodeReport(r, JsonStyle::Compact).value);
    RawReply reply = send(header.empty() ? req : withHeader(req, header));
    EXPECT_EQ(reply.status, 201) << reply.body;
    const json j = json::parse(reply.body, nullptr, false);
    if (!j.is_object() || !j.contains("delete_token")) return {};
    return {j["slug"], j["delete_token"]};
  }

  // Where a slug shows up: the list, the CSV, the browse page, its host's
  // history.
  std::map<std::string, bool> listedIn(const std::string& slug, const std::string& host) {
    return {
        {"list", get("/api/reports").body.find("\"" + slug + "\"") != std::string::npos},
        {"csv", get("/api/reports.csv").body.find(slug) != std::string::npos},
        {"browse", get("/").body.find("/r/" + slug) != std::string::npos},
        {"host", get("/host/" + urlEncode(host)).body.find("/r/" + slug) != std::string::npos},
    };
  }

  std::string fleetPanel() {
    const std::string html = get("/").body;
    const size_t at = html.find("id=\"fleet\"");
    return at == std::string::npos ? "" : html.substr(at, html.find("</section>", at) - at);
  }

  std::unique_ptr<ServerProcess> server_;
};

const std::map<std::string, bool> kEverywhere = {{"list", true}, {"csv", true}, {"browse", true}, {"host", true}};
const std::map<std::string, bool> kNowhere = {{"list", false}, {"csv", false}, {"browse", false}, {"host", false}};

// How many reports the first rank on a report page counts ("of 1,204 reports").
int rankedAmong(const std::string& page) {
  std::smatch m;
  if (!std::regex_search(page, m, std::regex("of ([0-9,]+) reports?\\b"))) return -1;
  std::string digits = m[1];
  std::erase(digits, ',');
  return std::stoi(digits);
}

TEST_P(OwnersApi, ADeleteTokenDeletesItsOwnReportOnly) {
  const std::string admin = "operator-token-0c51";
  start({"--admin-token-file", fileHolding("admin-tokens", "# operators\n" + admin + "\n")});
  const auto t0 = sys_days{2026y / 10 / 1} + 0h;
  const std::string gone = "owners-gone-4f2a91";
  // Host "slipping" has a confirmed regression on its last two runs; the
  // last is the one deleted, which leaves the step only suspected.
  std::vector<Stored> slipping;
  for (int i = 0; i < 10; ++i) {
    Report r = seed::base("slipping", "Chip A", t0 + hours(i));
    r.Memory.TriadMiBPerSecond = i >= 8 ? 500 : 1000;
    slipping.push_back(submit(r));
  }
  const Stored mine = submit(seed::base(gone, "Chip A", t0 + hours(5)));
  const Stored other = submit(seed::base("owners-other", "Chip A", t0 + hours(6)));
  ASSERT_FALSE(mine.token.empty());
  EXPECT_EQ(mine.token.size(), 64u);
  EXPECT_NE(mine.token, other.token);
  EXPECT_EQ(listedIn(mine.slug, gone), kEverywhere);
  const std::string before = get("/r/" + other.slug).body;
  EXPECT_NE(fleetPanel().find(">slipping<"), std::string::npos) << "the fleet panel lacks the regressed host";

  // Another report's token, none, another scheme, an unknown slug.
  EXPECT_EQ(del(mine.slug, bearer(other.token)).status, 403);
  EXPECT_EQ(del(mine.slug).status, 403);
  EXPECT_EQ(del(mine.slug, "Authorization: Basic " + mine.token).status, 403);
  EXPECT_EQ(del("zzzzzzzzzzzz", bearer(mine.token)).status, 404);
  EXPECT_EQ(get("/api/reports/" + mine.slug).status, 200);

  RawReply deleted = del(mine.slug, bearer(mine.token));
  EXPECT_EQ(deleted.status, 204) << deleted.body;
  EXPECT_EQ(deleted.body, "");
  EXPECT_EQ(del(mine.slug, bearer(mine.token)).status, 410);
  for (const std::string& target :
       {"/api/reports/" + mine.slug, "/r/" + mine.slug, "/compare?r=" + other.slug + "," + mine.slug}) {
    EXPECT_EQ(get(target).status, 410) << target;
  }
  EXPECT_EQ(listedIn(mine.slug, gone), kNowhere);
  EXPECT_EQ(get("/host/" + gone).status, 404);
  // The ranks count one report fewer.
  const std::string after = get("/r/" + other.slug).body;
  const int stored = static_cast<int>(slipping.size()) + 2;
  EXPECT_EQ(rankedAmong(before), stored);
  EXPECT_EQ(rankedAmong(after), stored - 1);

  // The operator deletes any report; the regressed run goes and so does the
  // host's place in the fleet panel.
  EXPECT_EQ(del(slipping.back().slug, bearer(admin)).status, 204);
  EXPECT_EQ(fleetPanel().find(">slipping<"), std::string::npos);

  if (GetParam() == "sqlite") {
    std::string bytes;
    for (const std::string& path : {db_, db_ + "-wal"}) {
      std::ifstream in(path, std::ios::binary);
      bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_NE(bytes.find("owners-other"), std::string::npos);
    EXPECT_EQ(bytes.find(gone), std::string::npos) << "the deleted report's host name is still in " << db_;
  }
  // The request log has the paths, never a token.
  const std::string log = server_->stderrWith("DELETE \"/api/reports/" + slipping.back().slug + "\" 204");
  for (const std::string& t : {mine.token, other.token, admin}) EXPECT_EQ(log.find(t), std::string::npos);
}

TEST_P(OwnersApi, UnlistedReportsAreReachedOnlyByTheirAddress) {
  const std::string admin = "operator-token-77d0";
  start({"--admin-token-file", fileHolding("admin-unlisted", admin + "\n")});
  const auto t0 = sys_days{2026y / 10 / 1} + 0h;
  submit(seed::base("owners-elsewhere", "Chip A", t0));
  const Stored listed = submit(seed::base("owners-shared", "Chip A", t0));
  const std::string before = get("/r/" + listed.slug).body;
  const Stored hidden = submit(seed::base("owners-shared", "Chip A", t0 + hours(1)), "?unlisted=yes");
  ASSERT_FALSE(hidden.slug.empty());

  EXPECT_EQ(listedIn(hidden.slug, "owners-shared"), kNowhere);
  EXPECT_EQ(listedIn(listed.slug, "owners-shared"), kEverywhere);
  EXPECT_EQ(rankedAmong(before), 2);
  EXPECT_EQ(rankedAmong(get("/r/" + listed.slug).body), 2) << "an unlisted report is ranked";
  EXPECT_EQ(get("/api/reports/" + hidden.slug).status, 200);
  const RawReply page = get("/r/" + hidden.slug);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Unlisted"), std::string::npos);
  EXPECT_EQ(get("/r/" + listed.slug).body.find("Unlisted"), std::string::npos);
  EXPECT_EQ(get("/compare?r=" + listed.slug + "," + hidden.slug).status, 200);

  // A regressed last run that is unlisted puts its host in no fleet panel
  // (the same history, listed, does: see the deletion test above).
  for (int i = 0; i < 4; ++i) {
    Report r = seed::base("owners-quiet", "Chip A", t0 + hours(i));
    r.Memory.TriadMiBPerSecond = i == 3 ? 500 : 1000;
    submit(r, i == 3 ? "?unlisted=yes" : "");
  }
  EXPECT_EQ(fleetPanel().find(">owners-quiet<"), std::string::npos) << fleetPanel();

  // The operator's list shows it, marked; nobody else's.
  EXPECT_EQ(get("/api/reports?unlisted=yes").status, 403);
  EXPECT_EQ(get("/api/reports?unlisted=yes", bearer(hidden.token)).status, 403);
  const RawReply all = get("/api/reports?unlisted=yes", bearer(admin));
  ASSERT_EQ(all.status, 200) << all.body;
  std::map<std::string, bool> marked;
  const json items = json::parse(all.body)["reports"];
  for (const auto& item : items) marked[item["slug"]] = item["unlisted"];
  EXPECT_EQ(marked.size(), 7u);
  EXPECT_EQ(marked[listed.slug], false);
  EXPECT_EQ(marked[hidden.slug], true);
  EXPECT_EQ(get("/api/reports?unlisted=maybe").status, 400);
  EXPECT_EQ(send(httpRequest("POST", "/api/submit?unlisted=maybe",
                             encodeReport(seed::base("x", "Chip A", t0), JsonStyle::Compact).value))
                .status,
            400);

  // Its own token deletes it like any other.
  EXPECT_EQ(del(hidden.slug, bearer(hidden.token)).status, 204);
  EXPECT_EQ(get("/r/" + hidden.slug).status, 410);
}

TEST_P(OwnersApi, SubmitTokensForAFleet) {
  const std::string tokens = fileHolding("submit-tokens", "fleet-token-a\nfleet-token-b\n");
  start({"--submit-token-file", tokens});
  const std::string body =
      encodeReport(seed::base("fleet-1", "Chip A", sys_days{2026y / 10 / 1} + 0h), JsonStyle::Compact).value;
  const std::string req = httpRequest("POST", "/api/submit", body);
  RawReply none = send(req);
  EXPECT_EQ(none.status, 401) << none.body;
  EXPECT_EQ(none.headers["www-authenticate"], "Bearer");
  EXPECT_EQ(send(withHeader(req, bearer("fleet-token-c"))).status, 403);
  EXPECT_EQ(send(withHeader(req, bearer("fleet-token-a "))).status, 201);
  EXPECT_EQ(send(withHeader(req, bearer("fleet-token-b"))).status, 201);
  EXPECT_EQ(json::parse(get("/api/reports").body)["reports"].size(), 2u);

  // SIGHUP reads the file again: the old token goes, a new one works.
  std::ofstream(tokens, std::ios::trunc) << "fleet-token-c\n";
  server_->signal(SIGHUP);
  server_->stderrWith("token");
  const auto deadline = steady_clock::now() + seconds(10);
  while (send(withHeader(req, bearer("fleet-token-c"))).status != 201 && steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(send(withHeader(req, bearer("fleet-token-a"))).status, 403);

  const std::string log = server_->stderrWith("\"/api/submit\" 201");
  for (const char* t : {"fleet-token-a", "fleet-token-b", "fleet-token-c"}) EXPECT_EQ(log.find(t), std::string::npos);
  std::filesystem::remove(tokens);
}

// Reports received two days ago go, the day-old limit keeps the rest; they
// answer 410 afterwards. The old ones are stored through the Store with a
// receiving time in the past, as a server running then would have.
TEST_P(OwnersApi, KeepDaysDeletesWhatWasReceivedBeforeTheLimit) {
  const int64_t now = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  const int64_t day = duration_cast<nanoseconds>(hours(24)).count();
  std::vector<std::string> old, recent;
  {
    auto store = openStore(db_, 1);
    ASSERT_FALSE(store.err) << store.err.message();
    for (int i = 0; i < 5; ++i) {
      const Report r = seed::base("kept-" + std::to_string(i), "Chip A", sys_days{2026y / 10 / 1} + hours(i));
      const std::string body = encodeReport(r, JsonStyle::Compact).value;
      ReportRow row = summarize(r);
      row.Slug = (i < 3 ? "old" : "new") + std::string(9, static_cast<char>('a' + i));
      row.ClientAddr = "192.0.2.1";
      row.ReceivedNs = i < 3 ? now - 2 * day - i : now - day / 24 - i;
      ASSERT_TRUE(store.value->put(row, body, "").value);
      (i < 3 ? old : recent).push_back(row.Slug);
    }
  }
  start({"--keep-days", "1"});
  const auto deadline = steady_clock::now() + seconds(30);
  while (get("/api/reports/" + old.back()).status != 410 && steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(50));
  for (const auto& slug : old) EXPECT_EQ(get("/api/reports/" + slug).status, 410) << slug;
  for (const auto& slug : recent) EXPECT_EQ(get("/api/reports/" + slug).status, 200) << slug;
  EXPECT_EQ(json::parse(get("/api/reports").body)["reports"].size(), recent.size());
}

// torvane-server --delete SLUG works on the database directly; a server
// running on it sees the deletion.
TEST_P(OwnersApi, DeleteFromTheCommandLine) {
  start();
  const Stored s = submit(seed::base("owners-cli", "Chip A", sys_days{2026y / 10 / 1} + 0h));
  ASSERT_EQ(get("/r/" + s.slug).status, 200);
  auto run = [&](const std::string& slug) {
    ServerProcess cli;
    cli.launch({"--database", db_, "--delete", slug});
    const int status = cli.wait();
    return std::pair{WIFEXITED(status) ? WEXITSTATUS(status) : -1, cli.stderrText()};
  };
  const auto [deleted, out] = run(s.slug);
  EXPECT_EQ(deleted, 0) << out;
  EXPECT_EQ(get("/r/" + s.slug).status, 410);
  EXPECT_EQ(get("/api/reports/" + s.slug).status, 410);
  EXPECT_EQ(run(s.slug).first, 1);
  EXPECT_EQ(run("zzzzzzzzzzzz").first, 1);
}

// The browse page is served from what was rendered last while nothing
// changed: each view after an insert, an unlisted insert, a deletion through
// the API or one by another process on the same database shows the change,
// on every filter and sort that was viewed before it.
TEST_P(OwnersApi, TheBrowsePageShowsEachChangeAtItsNextView) {
  start();
  const auto t0 = sys_days{2026y / 10 / 2} + 0h;
  const std::vector<std::string> views = {"/", "/?chip=Chip%20A", "/?sort=triad_mib_s", "/?chip=Chip%20B&page=1"};
  // Which of the slugs each view shows, in the order of `views`.
  auto shown = [&](const std::vector<std::string>& slugs) {
    std::vector<std::string> out;
    for (const auto& v : views) {
      const RawReply page = get(v);
      EXPECT_EQ(page.status, 200) << v;
      std::string seen;
      for (const auto& slug : slugs) seen += page.body.find("/r/" + slug) != std::string::npos ? "1" : "0";
      out.push_back(seen);
    }
    return out;
  };
  const Stored a = submit(seed::base("browse-a", "Chip A", t0));
  const Stored b = submit(seed::base("browse-b", "Chip B", t0 + hours(1)));
  using V = std::vector<std::string>;
  EXPECT_EQ(shown({a.slug, b.slug}), (V{"11", "10", "11", "01"}));
  // The same page however its query is spelled.
  EXPECT_EQ(get("/?chip=Chip+A&page=1&sort=").body, get("/?chip=Chip%20A").body);

  const Stored c = submit(seed::base("browse-c", "Chip A", t0 + hours(2)));
  EXPECT_EQ(shown({a.slug, b.slug, c.slug}), (V{"111", "101", "111", "010"}));
  const Stored hidden = submit(seed::base("browse-hidden", "Chip A", t0 + hours(3)), "?unlisted=yes");
  EXPECT_EQ(shown({a.slug, b.slug, c.slug, hidden.slug}), (V{"1110", "1010", "1110", "0100"}));

  ASSERT_EQ(del(a.slug, bearer(a.token)).status, 204);
  EXPECT_EQ(shown({a.slug, b.slug, c.slug}), (V{"011", "001", "011", "010"}));

  // Another process, as another server on the same database would.
  ServerProcess cli;
  cli.launch({"--database", db_, "--delete", b.slug});
  ASSERT_EQ(cli.wait(), 0) << cli.stderrText();
  EXPECT_EQ(shown({a.slug, b.slug, c.slug}), (V{"001", "001", "001", "000"}));
}

INSTANTIATE_TEST_SUITE_P(Backends, OwnersApi, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
