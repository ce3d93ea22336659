// SPDX-License-Identifier: Apache-2.0
// Reports of every shape the results server has stored stay readable: each
// file in tests/fixtures/reports is a report as one version of the writer
// wrote it, read here through the strict reader, the completeness check and
// the server's validator (which its pages run again on stored reports).
//
// One file is added each time the report gains a key: NN-what-came.json,
// numbered in the order the shapes appeared, its text exactly as that
// writer's indented output. The newest file must hold every key of today's
// field tables, so a new key fails here until its shape is added; and a key
// marked always-present after the fact fails on every older file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "json.hpp"
#include "json_internal.hpp"
#include "validate.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kCorpus = fs::path(TORVANE_SOURCE_DIR) / "tests/fixtures/reports";

struct Stored {
  std::string name;
  std::string text;
};

std::vector<Stored> corpus() {
  std::vector<Stored> out;
  for (const auto& entry : fs::directory_iterator(kCorpus)) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    out.push_back({entry.path().filename().string(), text.str()});
  }
  std::sort(out.begin(), out.end(), [](const Stored& a, const Stored& b) { return a.name < b.name; });
  return out;
}

// Key paths as "memory.copy_mib_s", array elements as "io.interfaces[].name".
// A record used in several places (the stages' conditions) is walked at its
// first place only: each of its keys must be stored somewhere, not
// everywhere.
struct KeyWalk {
  std::set<std::string> paths;
  std::set<std::type_index> seen;
};

template <class R>
void tableKeys(const std::string& where, KeyWalk& walk);

template <class M>
void memberKeys(const std::string& where, KeyWalk& walk) {
  if constexpr (jsonimpl::JsonRecord<M>) {
    if (walk.seen.insert(typeid(M)).second) tableKeys<M>(where, walk);
  } else if constexpr (jsonimpl::IsOptional<M>::value) {
    memberKeys<typename M::value_type>(where, walk);
  } else if constexpr (jsonimpl::IsVector<M>::value) {
    memberKeys<typename M::value_type>(where + "[]", walk);
  }
}

template <class R>
void tableKeys(const std::string& where, KeyWalk& walk) {
  jsonimpl::forEachField<R>([&](const auto& f) {
    const std::string path = where.empty() ? std::string(f.key) : where + "." + std::string(f.key);
    walk.paths.insert(path);
    memberKeys<std::remove_cvref_t<decltype(std::declval<R&>().*(f.member))>>(path, walk);
  });
}

void documentKeys(const json& v, const std::string& where, std::set<std::string>& out) {
  if (v.is_object()) {
    for (const auto& [key, item] : v.items()) {
      const std::string path = where.empty() ? key : where + "." + key;
      out.insert(path);
      documentKeys(item, path, out);
    }
  } else if (v.is_array()) {
    for (const auto& item : v) documentKeys(item, where + "[]", out);
  }
}

TEST(StoredReports, EveryShapeReadsCompleteAndPassesTheServersValidator) {
  const auto files = corpus();
  ASSERT_GE(files.size(), 2u) << "no stored reports under " << kCorpus;
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const auto parsed = parseOneObject(f.text);
    ASSERT_FALSE(parsed.err) << parsed.err.message();
    EXPECT_FALSE(checkReportComplete(parsed.value)) << checkReportComplete(parsed.value).message();

    const Result<Report> read = decodeReport(f.text);
    ASSERT_FALSE(read.err) << read.err.message();
    // Written back unchanged: no key of the stored shape was dropped or
    // renamed on the way in.
    const Result<std::string> again = encodeReport(read.value, JsonStyle::Indented);
    ASSERT_FALSE(again.err) << again.err.message();
    EXPECT_EQ(again.value, f.text);

    const Verdict v = validateSubmission(f.text);
    EXPECT_EQ(v.Status, 0) << v.Error;
    EXPECT_EQ(v.Decoded.Platform.Hostname, read.value.Platform.Hostname);
    EXPECT_EQ(v.Decoded.Memory.CopyMiBPerSecond, read.value.Memory.CopyMiBPerSecond);
  }
}

TEST(StoredReports, TheNewestShapeHasEveryKeyOfTodaysTables) {
  const auto files = corpus();
  ASSERT_FALSE(files.empty());
  KeyWalk want;
  tableKeys<Report>("", want);
  std::set<std::string> have;
  documentKeys(json::parse(files.back().text), "", have);
  for (const auto& key : want.paths) {
    EXPECT_TRUE(have.count(key)) << key << " is in the report but in no stored shape: add a report with it as the next "
                                 << "file of tests/fixtures/reports (after " << files.back().name << ")";
  }
}

}  // namespace
