// SPDX-License-Identifier: Apache-2.0
#include "entry.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "fixtures/temp_tree.hpp"
#include "flags.hpp"
#include "json.hpp"
#include "openmetrics.hpp"
#include "report.hpp"
#include "support/http_server.hpp"
#include "support/scoped_env.hpp"

namespace {

// Fixed input for the tests: runEntry hands it back as the run's result unless told otherwise, and
// expectations rebuild it to compare whole outputs, so two calls must give equal reports. The
// -version output is tested with no run at all, so it does not come from the Version set here.
Report smallReport() {
  Report r;
  r.Name = "torvane";
  r.Version = "2026.09.07-2";
  r.Platform.Hostname = "host";
  r.DurationSeconds = 1.5;
  r.Warnings = {"a warning"};
  return r;
}

// Runs the entry point with a stand-in run and captured output streams.
struct Outcome {
  // Starts outside the statuses the tests expect (0 to 6), so a value that was not assigned cannot
  // pass for success.
  int status = -1;
  // out stays empty when the caller passes its own output stream, because runEntry reads back only
  // a stream it created.
  std::string out, err;
  std::vector<Options> runs;  // what the stand-in was called with
};

// Returns everything in the stream from its start and closes it, so the caller must not use or
// close f afterwards. The flush and rewind matter for streams just written to: C requires one of
// these between writing and reading the same stream.
std::string slurp(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  // For a stream from tmpfile, closing also deletes the file behind it.
  std::fclose(f);
  return s;
}

// Calls the real entry point with a callback that records its options and returns the given result
// instead of measuring anything. An empty runs list in the outcome therefore proves that the entry
// point stopped before the run. Passing out replaces the captured standard output; that stream
// stays the caller's to close.
Outcome runEntry(const std::vector<std::string>& args, Result<Report> result = {smallReport(), {}},
                 std::FILE* out = nullptr) {
  Outcome o;
  // The program name comes first, as in a real argument vector; it reappears in the usage text and
  // in the printed delete command.
  std::vector<std::string> argv{"prog"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::FILE* captured = out ? out : std::tmpfile();
  std::FILE* err = std::tmpfile();
  o.status = runEntryPoint(
      argv,
      [&](const Options& c) {
        // Stored as a copy, so the options can still be inspected after runEntryPoint has
        // returned.
        o.runs.push_back(c);
        return result;
      },
      captured, err);
  // A caller's stream may not be readable, as with /dev/full opened for writing, and slurp would
  // also close it.
  if (!out) o.out = slurp(captured);
  o.err = slurp(err);
  return o;
}

// Gives each test an environment without proxy settings or submission tokens and puts the old
// values back afterwards. Clearing the tokens also makes the tests that expect no Authorization
// header, or a missing-token message, independent of the machine.
class EntryPoint : public ::testing::Test {
 protected:
  // Proxy settings of the machine running the tests must not reroute loopback.
  void SetUp() override {
    for (const char* v :
         {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "TORVANE_TOKEN", "CREDENTIALS_DIRECTORY"}) {
      // The value is copied into a string before unsetenv, since the pointer from getenv may not
      // stay valid once the environment changes.
      if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
      unsetenv(v);
    }
  }
  // Restores only variables that had a value before the test. One that was unset is not in saved_,
  // so a test that sets it has to undo that itself.
  void TearDown() override {
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(EntryPoint, HelpVersionAndRejectedFlagsRunNothing) {
  Outcome help = runEntry({"-json", "--help"});
  EXPECT_EQ(help.status, 0);
  // Help goes to standard error even though the status is 0, which leaves standard output empty.
  EXPECT_EQ(help.out, "");
  EXPECT_EQ(help.err, usageText("prog"));

  Outcome version = runEntry({"-json", "-version", "-workdir", "/nonexistent"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "2026.09.07-2\n");
  EXPECT_EQ(version.err, "");

  // The unknown flag wins although -version stands before it: all flags are parsed before one of
  // them takes effect.
  Outcome bad = runEntry({"-version", "-nope"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "flag provided but not defined: -nope\n" + usageText("prog"));

  for (const auto& o : {help, version, bad}) EXPECT_TRUE(o.runs.empty());
}

TEST_F(EntryPoint, PassesTheRunSettings) {
  // Covers three spellings: a bare switch, a double dash with an attached value, and a switch
  // turned off explicitly.
  Outcome o = runEntry({"-skip-ai", "--workdir=/data", "-skip-gpu=false"});
  ASSERT_EQ(o.runs.size(), 1u);
  EXPECT_EQ(o.runs[0].WorkDir, "/data");
  EXPECT_TRUE(o.runs[0].SkipAI);
  EXPECT_FALSE(o.runs[0].SkipGPU);

  // A plain word ends the flags: -json after it is ignored.
  Outcome word = runEntry({"word", "-json"});
  EXPECT_EQ(word.status, 0);
  EXPECT_EQ(word.out, textReport(smallReport()));
  ASSERT_EQ(word.runs.size(), 1u);
  EXPECT_EQ(word.runs[0].WorkDir, ".");
}

TEST_F(EntryPoint, PrintsTextOrJson) {
  Outcome text = runEntry({});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, textReport(smallReport()));
  EXPECT_EQ(text.err, "");

  Outcome json = runEntry({"-json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, encodeReport(smallReport(), JsonStyle::Indented).value);
  // Together with the comparison above, this shows that the encoder itself ends the document with
  // a newline.
  EXPECT_EQ(json.out.back(), '\n');
  EXPECT_EQ(json.err, "");
}

// -redact changes what is printed, written and sent, in both formats, and
// names the machine the same way every run; without it the output is the
// run's report as it came (PrintsTextOrJson).
TEST_F(EntryPoint, RedactedBeforePrintingAndSubmitting) {
  HttpServer server([](const HttpRequest&, int) {
    return HttpServer::reply("201 Created", R"({"slug":"s","url":"https://results.example/r/s"})");
  });
  Report r = smallReport();
  r.Platform.Hostname = "lab-node-4471";
  r.Platform.WorkingDirectory = "/srv/scratch-9e1f/bench";
  r.Disk.Path = r.Platform.WorkingDirectory;
  // Holds the directory and the host name inside a longer sentence, so clearing the dedicated
  // fields alone would not pass.
  r.Warnings = {"disk benchmark: open /srv/scratch-9e1f/bench/f: denied on lab-node-4471"};

  std::vector<std::string> names;
  for (const bool json : {false, true}) {
    std::vector<std::string> args{"-redact", "-submit", "-server", server.base()};
    if (json) args.push_back("-json");
    Outcome o = runEntry(args, {r, {}});
    EXPECT_EQ(o.status, 0) << o.err;
    // Both rounds share one server, so the last request is the one this round sent.
    const std::string sent = server.requests().back().body;
    for (const std::string& out : {o.out, sent}) {
      EXPECT_EQ(out.find("lab-node-4471"), std::string::npos) << out;
      EXPECT_EQ(out.find("scratch-9e1f"), std::string::npos) << out;
    }
    const auto doc = nlohmann::json::parse(sent);
    names.push_back(doc["platform"]["hostname"]);
    EXPECT_EQ(doc["platform"]["working_directory"], "(redacted)");
    // Only the known directory is replaced: /srv/scratch-9e1f/bench/f becomes (redacted)/f, and
    // the host name becomes the same substitute as in the platform section.
    EXPECT_EQ(doc["warnings"][0], "disk benchmark: open (redacted)/f: denied on " + names.back());
    EXPECT_NE(o.out.find(names.back()), std::string::npos) << o.out;
  }
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], names[1]);
  // With a readable machine id the substitute is host- and ten hex digits; without one it is a
  // fixed word.
  if (access("/etc/machine-id", R_OK) == 0)
    EXPECT_TRUE(std::regex_match(names[0], std::regex("host-[0-9a-f]{10}"))) << names[0];
  else
    EXPECT_EQ(names[0], "host-unknown");
}

TEST_F(EntryPoint, RunErrorEndsWithStatusOne) {
  Result<Report> failed;
  failed.err = Error("getwd: No such file or directory");
  Outcome o = runEntry({"-json", "-submit"}, failed);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "getwd: No such file or directory\n");
}

TEST_F(EntryPoint, UnencodableReport) {
  HttpServer server([](const HttpRequest&, int) { return HttpServer::reply("200 OK", R"({"url":"u"})"); });
  Report nan = smallReport();
  // JSON has no notation for NaN, so encoding this report has to fail, while the text format can
  // still print it.
  nan.CPU.AllCoreFPGFLOPS = std::numeric_limits<double>::quiet_NaN();

  // JSON: nothing on standard output, one line on standard error, no submission.
  Outcome json = runEntry({"-json", "-submit", "-server", server.base()}, {nan, {}});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out, "");
  EXPECT_NE(json.err.find("NaN"), std::string::npos) << json.err;
  // The first newline being the last character means exactly one line.
  EXPECT_EQ(json.err.find('\n'), json.err.size() - 1) << json.err;

  // Text: the report is printed, then the submission fails before connecting.
  Outcome text = runEntry({"-submit", "-server", server.base()}, {nan, {}});
  EXPECT_EQ(text.status, 2);
  EXPECT_EQ(text.out, textReport(nan));
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(text.err.rfind("submit failed: encode report: ", 0), 0u) << text.err;
  // Counts over both runs above, as they share the server.
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(EntryPoint, RefusedStandardOutputWithJson) {
  // Opening /dev/full succeeds but writing to it fails with ENOSPC. Because stdio may hold a short
  // document in its buffer, the error may not show until the stream is flushed.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  Outcome o = runEntry({"-json"}, {smallReport(), {}}, full);
  std::fclose(full);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "write /dev/stdout: No space left on device\n");
}

TEST_F(EntryPoint, SubmitsAfterPrinting) {
  HttpServer server([](const HttpRequest&, int) {
    return HttpServer::reply("201 Created", R"({"slug":"s","url":"https://results.example/r/s"})");
  });
  // The trailing slash must not double up: the request target checked below is /api/submit.
  Outcome text = runEntry({"-submit", "-server", server.base() + "/"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, textReport(smallReport()) + "Submitted: https://results.example/r/s\n");
  EXPECT_EQ(text.err, "");

  Outcome json = runEntry({"-json", "-submit", "-server=" + server.base()});
  EXPECT_EQ(json.status, 0);
  const std::string doc = encodeReport(smallReport(), JsonStyle::Indented).value;
  EXPECT_EQ(json.out, doc + "Submitted: https://results.example/r/s\n");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.target, "/api/submit");
    // Compared as parsed values, so the body sent may differ from the printed document in
    // whitespace and key order.
    EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json::parse(doc));
  }
}

TEST_F(EntryPoint, FailedSubmissionKeepsTheReport) {
  HttpServer server([](const HttpRequest&, int i) {
    // The first request gets a body that is not JSON, so only the status line is reported; the
    // second has an error field, whose text is added after the status.
    return i == 0 ? HttpServer::reply("500 Internal Server Error", "oops")
                  : HttpServer::reply("400 Bad Request", R"({"error":"report too old"})");
  });
  Outcome text = runEntry({"-submit", "-server", server.base()});
  EXPECT_EQ(text.status, 2);
  EXPECT_EQ(text.out, textReport(smallReport()));
  EXPECT_EQ(text.err, "submit failed: 500 Internal Server Error\n");

  Outcome json = runEntry({"-submit", "-json", "-server", server.base()});
  EXPECT_EQ(json.status, 2);
  EXPECT_EQ(json.out, encodeReport(smallReport(), JsonStyle::Indented).value);
  EXPECT_EQ(json.err, "submit failed: 400 Bad Request: report too old\n");
}

// With a token in the reply, one more line tells how to delete the report;
// TORVANE_TOKEN, when set, is the submission's bearer token.
TEST_F(EntryPoint, SubmittedThenHowToDelete) {
  const std::string token(64, 'c');
  HttpServer server([&](const HttpRequest&, int) {
    return HttpServer::reply("201 Created",
                             R"({"slug":"s","url":"https://results.example/r/s","delete_token":")" + token + R"("})");
  });
  ScopedEnv fleet("TORVANE_TOKEN", "fleet-token-1");
  Outcome o = runEntry({"-submit", "-unlisted", "-server", server.base()});
  EXPECT_EQ(o.status, 0) << o.err;
  // The printed token is the one from the reply, not the fleet token that authorised the
  // submission.
  EXPECT_EQ(o.out, textReport(smallReport()) + "Submitted: https://results.example/r/s\nTo delete it: TORVANE_TOKEN=" +
                       token + " prog -delete https://results.example/r/s\n");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer fleet-token-1");
  EXPECT_EQ(server.requests()[0].target, "/api/submit?unlisted=yes");
}

// Without TORVANE_TOKEN, the nightly unit's credential is the bearer token;
// an empty one (the unit's fallback when no file is set up) is none.
TEST_F(EntryPoint, SubmitTokenFromTheUnitsCredential) {
  HttpServer server([](const HttpRequest&, int) {
    return HttpServer::reply("201 Created", R"({"slug":"s","url":"https://results.example/r/s"})");
  });
  TempTree creds;
  ScopedEnv dir("CREDENTIALS_DIRECTORY", creds.root());
  // The newline at the end of the file must not reach the header, as the first expectation below
  // shows.
  creds.write("torvane-token", "fleet-token-2\n");
  ASSERT_EQ(runEntry({"-submit", "-server", server.base()}).status, 0);
  creds.write("torvane-token", "");
  ASSERT_EQ(runEntry({"-submit", "-server", server.base()}).status, 0);
  {
    // The credential file is still empty here, so this token can only come from the environment.
    ScopedEnv env("TORVANE_TOKEN", "from-environment");
    ASSERT_EQ(runEntry({"-submit", "-server", server.base()}).status, 0);
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer fleet-token-2");
  EXPECT_EQ(reqs[1].header("Authorization"), "");
  EXPECT_EQ(reqs[2].header("Authorization"), "Bearer from-environment");
}

// -delete runs nothing; each answer has its message and exit status.
TEST_F(EntryPoint, DeleteMessagesAndStatuses) {
  // SetUp has removed TORVANE_TOKEN, so the command ends on the missing token whatever the
  // address.
  Outcome noToken = runEntry({"-delete", "http://127.0.0.1:9/r/abc"});
  EXPECT_EQ(noToken.status, 2);
  EXPECT_EQ(noToken.err, "-delete needs the report's delete token in the environment variable TORVANE_TOKEN\n");
  EXPECT_TRUE(noToken.runs.empty());

  struct Case {
    std::string status;
    int exit;
    std::string out, err;  // URL stands for the report's address
  };
  const std::vector<Case> cases = {
      {"204 No Content", 0, "Deleted: URL\n", ""},
      {"403 Forbidden", 4, "", "delete refused: TORVANE_TOKEN is not the delete token of URL\n"},
      {"404 Not Found", 5, "", "delete failed: the server has no report URL\n"},
      {"410 Gone", 6, "", "delete: URL was already deleted\n"},
      {"500 Internal Server Error", 2, "", "delete failed: 500 Internal Server Error\n"},
  };
  ScopedEnv token("TORVANE_TOKEN", "owner-token");
  for (const auto& c : cases) {
    // A new server for each case keeps the request count at one.
    HttpServer server([&](const HttpRequest&, int) { return HttpServer::reply(c.status, ""); });
    const std::string url = server.base() + "/r/abc";
    // Puts the real address, known only once the server has its port, into an expected message.
    // Only the first URL is replaced, which is enough as no message has two; text without it comes
    // back unchanged.
    auto fill = [&](std::string s) {
      if (auto at = s.find("URL"); at != std::string::npos) s.replace(at, 3, url);
      return s;
    };
    Outcome o = runEntry({"-json", "-delete", url});
    EXPECT_EQ(o.status, c.exit) << c.status;
    EXPECT_EQ(o.out, fill(c.out)) << c.status;
    EXPECT_EQ(o.err, fill(c.err)) << c.status;
    EXPECT_TRUE(o.runs.empty());
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer owner-token");
  }
  Outcome bad = runEntry({"-delete", "https://results.example/"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "delete failed: not the address of a report (.../r/CODE): https://results.example/\n");
}

}  // namespace

// Stands outside the unnamed namespace but can still use the fixture and helpers, since they
// belong to the same translation unit.
TEST_F(EntryPoint, OpenMetricsFile) {
  const std::string dir = ::testing::TempDir();
  // The process id keeps test processes running at the same time from sharing a file.
  const std::string path = dir + "/entry-" + std::to_string(getpid()) + ".prom";
  Outcome o = runEntry({"-openmetrics", path});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, textReport(smallReport()));
  std::FILE* f = std::fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(slurp(f), metricsText(smallReport()));
  std::remove(path.c_str());

  // An unwritable place is found before the run, not after it.
  Outcome bad = runEntry({"-openmetrics", "/nonexistent-dir/t.prom"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.runs.empty());
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("/nonexistent-dir"), std::string::npos) << bad.err;
}

// Compares a run with a stored report whose figures are doubled. Floating point falls from 200 to
// 100, a change of -50%, and counts as worse; pointer chasing falls from 160 to 80 ns, which is an
// improvement and must not appear in the verdict.
TEST_F(EntryPoint, BaselineGate) {
  Report now = smallReport();
  now.CPU.SingleCoreFPGFLOPS = 100;
  now.Memory.PointerChaseNS = 80;
  Report doubled = now;
  doubled.CPU.SingleCoreFPGFLOPS = 200;
  doubled.Memory.PointerChaseNS = 160;  // lower is better: this run is better
  const std::string dir = ::testing::TempDir() + "/baseline-" + std::to_string(getpid());
  ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
  // Creates or replaces a file in the test's directory and returns its full path, ready to be
  // passed as a flag value.
  const auto write = [&](const std::string& name, const std::string& text) {
    std::FILE* f = std::fopen((dir + "/" + name).c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    return dir + "/" + name;
  };
  const std::string self = write("self.json", encodeReport(now, JsonStyle::Indented).value);
  const std::string worse = write("doubled.json", encodeReport(doubled, JsonStyle::Indented).value);
  // Existing content lets the test show that the summary is appended to rather than overwritten.
  const std::string summary = write("summary.md", "earlier step\n");

  // Set for this one run only, so the later runs do not add to the summary file.
  setenv("GITHUB_STEP_SUMMARY", summary.c_str(), 1);
  Outcome gate = runEntry({"-baseline", worse}, {now, {}});
  unsetenv("GITHUB_STEP_SUMMARY");
  EXPECT_EQ(gate.status, 3);
  EXPECT_EQ(gate.out.rfind(textReport(now), 0), 0u) << "the table follows the report";
  EXPECT_NE(gate.out.find("Verdict            : worse by more than 10.0%: Single-core FP\n"), std::string::npos)
      << gate.out;
  std::FILE* f = std::fopen(summary.c_str(), "r");
  const std::string md = slurp(f);
  EXPECT_EQ(md.rfind("earlier step\n### torvane against its baseline", 0), 0u) << md;
  EXPECT_NE(md.find("| Single-core FP | 200.0 GFLOPS | 100.0 GFLOPS | -50.0% | worse |"), std::string::npos) << md;

  Outcome json = runEntry({"-json", "-baseline", worse}, {now, {}});
  EXPECT_EQ(json.status, 3);
  // ordered_json keeps keys in document order, which the checks on the last entry rely on; the
  // default type would sort them.
  const auto doc = nlohmann::ordered_json::parse(json.out);
  EXPECT_EQ(doc.back()["regressed"], true);
  EXPECT_EQ((--doc.end()).key(), "baseline");

  EXPECT_EQ(runEntry({"-baseline", self}, {now, {}}).status, 0);
  // The 50% drop is within a limit of 60, so the same baseline that gave status 3 now passes.
  EXPECT_EQ(runEntry({"-baseline", worse, "-max-regression", "60"}, {now, {}}).status, 0);

  // Found before the run: a missing or foreign file, a limit that is not one.
  const std::string foreign = write("foreign.json", R"({"results": 1})");
  // The last case has no baseline, yet its negative limit is still rejected.
  for (const auto& args : std::vector<std::vector<std::string>>{{"-baseline", dir + "/missing.json"},
                                                                {"-baseline", foreign},
                                                                {"-baseline", self, "-max-regression", "x"},
                                                                {"-max-regression=-5"}}) {
    Outcome o = runEntry(args, {now, {}});
    EXPECT_EQ(o.status, 2) << args.back();
    EXPECT_TRUE(o.runs.empty()) << args.back();
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(o.err.empty());
  }
  ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
}
