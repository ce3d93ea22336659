// SPDX-License-Identifier: Apache-2.0
// The published report schema: the repository's copy is what the field
// tables give, and reports that the strict reader accepts are valid under it
// by a validator that is not ours.
#include "report_schema.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "json.hpp"
#include "support/schema_check.hpp"
#include "utf8.hpp"

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string writeTemp(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + "/schema-" + std::to_string(getpid()) + "-" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

}  // namespace

TEST(ReportSchema, TheRepositoryCopyIsTheGeneratedOne) {
  EXPECT_EQ(readFile(kReportSchemaPath), reportSchemaJSON())
      << "schema/report.schema.json is out of date: regenerate it with "
         "`build/torvane_report_schema > schema/report.schema.json`";
}

TEST(ReportSchema, StoredReportsAndAcceptedFuzzInputsAreValid) {
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(fs::path(TORVANE_SOURCE_DIR) / "tests/fixtures/reports"))
    files.push_back(e.path().string());
  size_t fuzzAccepted = 0;
  for (const auto& dir : fs::directory_iterator(fs::path(TORVANE_SOURCE_DIR) / "tests/fuzz/corpus"))
    for (const auto& e : fs::directory_iterator(dir.path())) {
      const std::string text = readFile(e.path());
      auto obj = parseOneObject(text);
      // JSON text is UTF-8 (RFC 8259), and the server refuses a body that is
      // not; the strict reader alone would read ill-formed bytes as U+FFFD.
      if (illFormedAt(text) != std::string_view::npos || obj.err || checkReportComplete(obj.value) ||
          decodeReport(text).err)
        continue;
      files.push_back(e.path().string());
      ++fuzzAccepted;
    }
  ASSERT_GE(files.size(), 4u);
  EXPECT_EQ(schemaErrors(kReportSchemaPath, files), "");
  RecordProperty("fuzz_inputs_validated", static_cast<int>(fuzzAccepted));
}

TEST(ReportSchema, ReportsOfAnotherShapeAreRejected) {
  const std::string good = readFile(fs::path(TORVANE_SOURCE_DIR) / "tests/fixtures/reports/03-repeat.json");
  auto doc = nlohmann::json::parse(good);
  const struct {
    const char* what;
    void (*change)(nlohmann::json&);
  } cases[] = {
      {"a figure as text", [](nlohmann::json& d) { d["cpu"]["single_core_fp_gflops"] = "fast"; }},
      {"a section missing", [](nlohmann::json& d) { d.erase("platform"); }},
      {"a required key missing", [](nlohmann::json& d) { d["disk"].erase("direct_io"); }},
      {"a repeated figure without values", [](nlohmann::json& d) { d["repeat"]["figures"][0].erase("values"); }},
      {"a fractional count", [](nlohmann::json& d) { d["platform"]["logical_cores"] = 2.5; }},
  };
  for (const auto& c : cases) {
    nlohmann::json bad = doc;
    c.change(bad);
    const std::string path = writeTemp("bad.json", bad.dump());
    EXPECT_NE(schemaErrors(kReportSchemaPath, {path}), "") << c.what;
  }
}
