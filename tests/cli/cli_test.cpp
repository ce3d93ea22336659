// SPDX-License-Identifier: Apache-2.0
// Runs the built torvane and checks what it writes where, and its exit status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/temp_tree.hpp"
#include "flags.hpp"
#include "process.hpp"
#include "support/http_server.hpp"
#include "support/schema_check.hpp"

namespace {

const std::string bin = TORVANE_BIN;

ProcessResult torvane(const std::vector<std::string>& args, const std::string& cwd = "") {
  ProcessOptions o;
  o.workingDirectory = cwd;
  o.timeout = std::chrono::minutes(10);  // a full run takes minutes on a busy machine
  return runProcess(bin, args, o);
}

// Loopback requests must not go through a proxy of the machine running the tests.
void clearProxies() {
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    unsetenv(v);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// ---------------------------------------------------------------------------
// Command lines that end before any stage runs.

TEST(CliCommandLine, HelpGoesToStandardError) {
  for (const char* h : {"-h", "--h", "-help", "--help"}) {
    ProcessResult r = torvane({"-json", h});
    EXPECT_EQ(r.exitStatus, 0) << h;
    EXPECT_EQ(r.out, "") << h;
    EXPECT_EQ(r.err, usageText(bin)) << h;
  }
}

TEST(CliCommandLine, VersionRunsNothing) {
  TempTree dir;
  ProcessResult r = torvane({"-skip-gpu", "--version", "-json", "-workdir", dir.root(), "-submit", "-server=x"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "2026.09.07-2\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(std::filesystem::is_empty(dir.root()));
}

TEST(CliCommandLine, RejectedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  };
  const std::vector<Case> cases = {
      {{"-version", "-frobnicate"}, "flag provided but not defined: -frobnicate"},
      {{"-workdir"}, "flag needs an argument: -workdir"},
      {{"-json=maybe"}, "invalid boolean value \"maybe\" for flag -json"},
      {{"---version"}, "bad flag syntax: ---version"},
      {{"-\xff\xfe\n"}, "flag provided but not defined: -\xff\xfe\\x0a"},
      // Nothing is measured: a bad count stops the run before it starts.
      {{"-repeat", "0"}, "invalid value \"0\" for flag -repeat: must be a whole number from 1 to 20"},
      {{"-repeat", "21"}, "invalid value \"21\" for flag -repeat: must be a whole number from 1 to 20"},
      {{"-json", "-repeat=x"}, "invalid value \"x\" for flag -repeat: must be a whole number from 1 to 20"},
  };
  for (const auto& c : cases) {
    ProcessResult r = torvane(c.args);
    EXPECT_EQ(r.exitStatus, 2) << c.firstLine;
    EXPECT_EQ(r.out, "") << c.firstLine;
    EXPECT_EQ(r.err, c.firstLine + "\n" + usageText(bin));
  }
}

// A relative work directory needs the current directory; when that has been
// removed the run ends at once with status 1.
TEST(CliCommandLine, UnresolvableWorkDirectory) {
  TempTree tree;
  tree.mkdir("gone");
  ProcessOptions o;
  o.timeout = std::chrono::minutes(1);
  ProcessResult r = runProcess(
      "/bin/sh", {"-c", "cd \"$1\" && rmdir \"$1\" && exec \"$2\" -workdir sub -json", "sh", tree.path("gone"), bin},
      o);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "getwd: No such file or directory\n");
}

// ---------------------------------------------------------------------------
// Full runs without the device stages. A run takes long, so there are only
// two, each checking everything about its output; the other combinations of
// output form and submission outcome are covered by the entry point's unit
// tests. One run per test lets CTest run them side by side.

class CliRun : public ::testing::Test {
 protected:
  void SetUp() override { clearProxies(); }
  TempTree work;
};

const std::string reportURL = "https://results.example/r/abc123";

std::string okReply(const HttpRequest&, int) {
  return HttpServer::reply("201 Created", R"({"slug":"abc123","url":")" + reportURL + R"("})",
                           "Content-Type: application/json\r\n");
}

// The text report of a -skip-gpu -skip-ai run in dir: sections in order, every
// figure line in the label column, device sections in their skipped form.
void expectSkippedTextReport(const std::string& text, const std::string& dir) {
  const std::vector<std::string> ls = lines(text);
  ASSERT_GE(ls.size(), 10u) << text;
  EXPECT_EQ(ls[0], "torvane 2026.09.07-2");
  std::vector<std::string> headings;
  const std::regex kvLine("  .{18,} : .*");
  bool inWarnings = false;
  for (size_t i = 1; i < ls.size(); ++i) {
    const std::string& l = ls[i];
    if (l.rfind("=== ", 0) == 0) {
      EXPECT_EQ(ls[i - 1], "") << "heading without an empty line before it: " << l;
      headings.push_back(l);
      inWarnings = l == "=== Warnings ===";
    } else if (!l.empty()) {
      if (inWarnings)
        EXPECT_EQ(l.rfind("  - ", 0), 0u) << l;
      else
        EXPECT_TRUE(std::regex_match(l, kvLine)) << l;
    }
  }
  std::vector<std::string> want = {
      "=== System ===", "=== Disk ===", "=== CPU ===", "=== Memory ===", "=== I/O ===", "=== GPU ===", "=== AI ==="};
  if (text.find("\n=== Warnings ===\n") != std::string::npos) want.push_back("=== Warnings ===");
  want.push_back("=== Summary ===");
  EXPECT_EQ(headings, want);

  EXPECT_NE(text.find("\n  Work directory     : " + dir + "\n"), std::string::npos);
  EXPECT_NE(text.find("\n=== GPU ===\n  Status             : skipped (-skip-gpu)\n\n=== AI ===\n"
                      "  Status             : skipped (-skip-ai)\n\n"),
            std::string::npos);
  EXPECT_TRUE(std::regex_search(text, std::regex("\n=== Summary ===\n  Conditions         : [^\n]+\n"
                                                 "  Total runtime      : [0-9]+\\.[0-9]{2} s\n\n$")))
      << text;
}

// Every object's keys come in the documented order; omittable keys may be missing.
void expectKeyOrder(const nlohmann::ordered_json& obj, const std::vector<std::string>& order,
                    const std::vector<std::string>& required, const std::string& where) {
  ASSERT_TRUE(obj.is_object()) << where;
  size_t next = 0;
  for (const auto& [key, value] : obj.items()) {
    while (next < order.size() && order[next] != key) ++next;
    ASSERT_LT(next, order.size()) << where << ": key \"" << key << "\" unknown or out of order";
    ++next;
  }
  for (const auto& k : required) EXPECT_TRUE(obj.contains(k)) << where << ": missing " << k;
}

void expectSkippedJsonReport(const nlohmann::ordered_json& doc, const std::string& dir) {
  expectKeyOrder(
      doc,
      {"name", "version", "generated_at", "duration_seconds", "platform", "cpu", "memory", "disk", "io", "gpu", "ai",
       "warnings", "conditions"},
      {"name", "version", "generated_at", "duration_seconds", "platform", "cpu", "memory", "disk", "io", "conditions"},
      "report");
  ASSERT_TRUE(doc.contains("conditions"));
  const auto& cond = doc["conditions"];
  expectKeyOrder(cond, {"load_average", "governors", "transparent_hugepages", "disk", "compute", "gpu", "ai"},
                 {"disk", "compute"}, "conditions");
  EXPECT_FALSE(cond.contains("gpu"));
  EXPECT_FALSE(cond.contains("ai"));
  for (const char* stage : {"disk", "compute"}) {
    expectKeyOrder(cond[stage],
                   {"elapsed_seconds", "other_load_percent", "steal_percent", "other_io_bytes", "own_io_bytes"},
                   {"elapsed_seconds", "other_load_percent", "steal_percent"}, stage);
    EXPECT_GT(cond[stage]["elapsed_seconds"].get<double>(), 0) << stage;
  }
  EXPECT_FALSE(doc.contains("gpu"));
  EXPECT_FALSE(doc.contains("ai"));
  EXPECT_EQ(doc["name"], "torvane");
  EXPECT_EQ(doc["version"], "2026.09.07-2");
  EXPECT_TRUE(std::regex_match(doc["generated_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z)")))
      << doc["generated_at"];
  EXPECT_GT(doc["duration_seconds"].get<double>(), 0);
  expectKeyOrder(doc["platform"],
                 {"hostname", "os", "arch", "distribution", "model", "chip", "logical_cores", "perf_cores", "eff_cores",
                  "physical_cores", "memory_bytes", "kernel", "gpus", "working_directory"},
                 {"hostname", "os", "arch", "logical_cores", "memory_bytes", "working_directory"}, "platform");
  EXPECT_EQ(doc["platform"]["working_directory"], dir);
  expectKeyOrder(doc["cpu"],
                 {"single_core_fp_gflops", "all_core_fp_gflops", "all_core_int_gops", "workers", "kernel",
                  "integer_kernel", "duration_seconds", "notes"},
                 {"single_core_fp_gflops", "all_core_fp_gflops", "all_core_int_gops", "workers", "duration_seconds"},
                 "cpu");
  expectKeyOrder(doc["memory"],
                 {"copy_mib_s", "triad_mib_s", "pointer_chase_ns", "buffer_bytes", "workers", "method",
                  "duration_seconds", "notes"},
                 {"copy_mib_s", "triad_mib_s", "pointer_chase_ns", "buffer_bytes", "workers", "duration_seconds"},
                 "memory");
  expectKeyOrder(doc["disk"],
                 {"path", "file_size_bytes", "sequential_write_mib_s", "sequential_read_mib_s", "random_read_us",
                  "sync_write_us", "cache_bypass", "direct_io", "duration_seconds"},
                 {"path", "file_size_bytes", "sequential_write_mib_s", "sequential_read_mib_s", "random_read_us",
                  "sync_write_us", "direct_io", "duration_seconds"},
                 "disk");
  expectKeyOrder(doc["io"], {"source", "model", "storage_bus", "pcie_max", "interfaces", "notes"}, {}, "io");
  if (doc["io"].contains("interfaces"))
    for (const auto& i : doc["io"]["interfaces"])
      expectKeyOrder(i, {"name", "count", "gbps_max", "detail"}, {"name"}, "interface");
  if (doc.contains("warnings")) {
    EXPECT_FALSE(doc["warnings"].empty());
    for (const auto& w : doc["warnings"]) EXPECT_TRUE(w.is_string());
  }
}

// Text report, then a successful submission. A plain word ends the flags, so
// the -json after it is ignored; -workdir "" is the current directory.
TEST_F(CliRun, TextReportThenSubmittedLine) {
  HttpServer server(okReply);
  ProcessResult r = torvane(
      {"-workdir", "", "-skip-gpu", "--skip-ai=true", "-submit", "-server", server.base() + "//", "word", "-json"},
      work.root());
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string submitted = "Submitted: " + reportURL + "\n";
  ASSERT_GT(r.out.size(), submitted.size());
  ASSERT_EQ(r.out.substr(r.out.size() - submitted.size()), submitted) << r.out;
  expectSkippedTextReport(r.out.substr(0, r.out.size() - submitted.size()), work.root());

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/submit");
  EXPECT_EQ(reqs[0].header("User-Agent"), "torvane/2026.09.07-2");
  expectSkippedJsonReport(nlohmann::ordered_json::parse(reqs[0].body), work.root());
  EXPECT_TRUE(std::filesystem::is_empty(work.root())) << "the run left files behind";
}

// JSON report, then a refused submission: the complete document stays on
// standard output, the server's reason goes to standard error, and the server
// received the same document in compact form.
TEST_F(CliRun, JsonReportThenFailedSubmission) {
  HttpServer server([](const HttpRequest&, int) {
    return HttpServer::reply("422 Unprocessable Entity", R"({"error":"stale version"})");
  });
  ProcessResult r = torvane(
      {"--json", "-skip-gpu", "-skip-ai", "-workdir", work.root() + "/./x/..", "-submit", "-server=" + server.base()});
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(r.err, "submit failed: 422 Unprocessable Entity: stale version\n");
  EXPECT_EQ(r.out.rfind("{\n  \"name\": \"torvane\",\n  \"version\": \"2026.09.07-2\",\n", 0), 0u) << r.out;
  ASSERT_GE(r.out.size(), 2u);
  EXPECT_EQ(r.out.substr(r.out.size() - 2), "}\n");
  const auto doc = nlohmann::ordered_json::parse(r.out);
  expectSkippedJsonReport(doc, work.root());
  const std::string saved = ::testing::TempDir() + "/cli-report-" + std::to_string(getpid()) + ".json";
  std::ofstream(saved) << r.out;
  EXPECT_EQ(schemaErrors(kReportSchemaPath, {saved}), "");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body.find('\n'), std::string::npos);
  EXPECT_EQ(nlohmann::ordered_json::parse(reqs[0].body), doc);
}

// -redact on a real run: neither the host name nor the work directory is in
// the printed text or in the submitted JSON; the host name as a word, since
// a short one ("vm") occurs inside other words.
TEST_F(CliRun, RedactedReport) {
  HttpServer server(okReply);
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  ProcessResult r =
      torvane({"-redact", "-skip-gpu", "-skip-ai", "-workdir", work.root(), "-submit", "-server", server.base()});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto doc = nlohmann::ordered_json::parse(reqs[0].body);
  EXPECT_EQ(doc["platform"]["working_directory"], "(redacted)");
  EXPECT_EQ(doc["disk"]["path"], "(redacted)");
  EXPECT_TRUE(
      std::regex_match(doc["platform"]["hostname"].get<std::string>(), std::regex("host-([0-9a-f]{10}|unknown)")))
      << doc["platform"]["hostname"];
  const std::regex hostWord("(^|[^A-Za-z0-9_-])" +
                            std::regex_replace(std::string(host), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                            "($|[^A-Za-z0-9_-])");
  for (const std::string& out : {r.out, reqs[0].body}) {
    EXPECT_EQ(out.find(work.root()), std::string::npos) << out;
    EXPECT_FALSE(std::regex_search(out, hostWord)) << host << " in\n" << out;
  }
  EXPECT_NE(r.out.find(doc["platform"]["hostname"].get<std::string>()), std::string::npos) << r.out;
}

// A repeated run's report, with its "repeat" key, is what the published
// schema describes.
TEST_F(CliRun, RepeatedRunReportMatchesTheSchema) {
  ProcessResult r = torvane({"-json", "-skip-gpu", "-skip-ai", "-repeat", "2", "-workdir", work.root()});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  const auto doc = nlohmann::json::parse(r.out);
  ASSERT_TRUE(doc.contains("repeat")) << r.out;
  EXPECT_EQ(doc["repeat"]["repetitions"], 2);
  const std::string saved = ::testing::TempDir() + "/cli-repeat-" + std::to_string(getpid()) + ".json";
  std::ofstream(saved) << r.out;
  EXPECT_EQ(schemaErrors(kReportSchemaPath, {saved}), "");
}

}  // namespace
