// SPDX-License-Identifier: Apache-2.0
// The submission validator: what it refuses, and that no shape of body
// costs much more to check than a plain one of the same size.
#include "validate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>

namespace {

// Builds submissions by splicing text into one real report, then checks the verdict on each and
// the time it takes. Working on text rather than on a JSON object lets a body hold duplicate keys
// and broken UTF-8. This function strips trailing newlines and spaces so that the last byte is the
// closing brace, which withExtra cuts off and puts back after the new members; padded and the
// timing test's nested generator both go through withExtra. The first test compares status and
// error text, the second compares the time of awkward shapes with that of a flat body.
std::string realReport() {
  std::ifstream in(std::string(TORVANE_TEST_FIXTURES) + "/reports/01-first.json");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string body = ss.str();
  while (!body.empty() && (body.back() == '\n' || body.back() == ' ')) body.pop_back();
  return body;
}

// The report with extra members added at its top level.
std::string withExtra(const std::string& members) {
  std::string body = realReport();
  return body.substr(0, body.size() - 1) + "," + members + "}";
}

// Members "name":value repeated until the body reaches `size` bytes.
std::string padded(size_t size, const std::function<std::string(size_t)>& member) {
  std::string extra;
  const size_t base = realReport().size();
  // The comma operator makes this two appends per round: a separator, except before the first
  // member, then the member itself. Callers put the index into the key, as a repeated key would be
  // refused as a duplicate. The loop stops at the first member that reaches the size, so the body
  // may run over by part of one member.
  for (size_t i = 0; base + extra.size() < size; ++i) extra += i ? "," : "", extra += member(i);
  return withExtra(extra);
}

TEST(Validate, RefusesWhatCannotBeStoredAsDecoded) {
  // The untouched report has to pass first; otherwise a refusal below could come from the fixture
  // and not from the edit under test.
  const std::string good = realReport();
  ASSERT_EQ(validateSubmission(good).Status, 0) << validateSubmission(good).Error;
  auto replaced = [&](const std::string& from, const std::string& to) {
    const size_t at = good.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return good.substr(0, at) + to + good.substr(at + from.size());
  };
  // The statuses fall in two groups: 400 for bytes that are not acceptable UTF-8 or JSON text, 422
  // for JSON that parses but breaks a rule on keys, numbers or sizes. For the latter the error
  // text also has to name the place, such as x[1].a for the second object of an array.
  const struct {
    const char* what;
    std::string body;
    int status;
    std::string error;  // part of the error text
  } cases[] = {
      {"hostname twice", replaced("\"hostname\":", "\"hostname\":\"=x\",\"hostname\":"), 422,
       "duplicate key \"platform.hostname\""},
      {"a top-level key twice", withExtra("\"x\":1,\"y\":2,\"x\":1"), 422, "duplicate key \"x\""},
      {"twice inside an array's object", withExtra("\"x\":[{\"a\":1},{\"a\":1,\"a\":2}]"), 422,
       "duplicate key \"x[1].a\""},
      {"twice in the same words after an escape", withExtra("\"x\":{\"a\":1,\"\\u0061\":2}"), 422,
       "duplicate key \"x.a\""},
      {"a stray continuation byte", replaced("\"hostname\": \"", "\"hostname\": \"\x80"), 400, "not valid UTF-8"},
      {"a byte that is never UTF-8", withExtra("\"x\":\"\xff\""), 400, "not valid UTF-8"},
      {"an overlong slash", withExtra("\"x\":\"\xc0\xaf\""), 400, "not valid UTF-8"},
      {"an encoded surrogate", withExtra("\"x\":\"\xed\xa0\x80\""), 400, "not valid UTF-8"},
      {"past U+10FFFF", withExtra("\"x\":\"\xf4\x90\x80\x80\""), 400, "not valid UTF-8"},
      {"a sequence cut short", withExtra("\"x\":\"\xe2\x82\""), 400, "not valid UTF-8"},
      {"ill-formed in a key", withExtra("\"\xfe\":1"), 400, "not valid UTF-8"},
      {"an escaped lone surrogate", withExtra("\"x\":\"\\ud800\""), 400, "not valid JSON"},
      {"a byte order mark", "\xEF\xBB\xBF" + good, 400, "byte order mark"},
      {"a negative number inside an array", withExtra("\"x\":[{\"y\":[0,1,-2]}]"), 422,
       "key \"x[0].y[2]\": negative number"},
      {"a long string in an array", withExtra(std::string("\"x\":[\"a\",\"") + std::string(4097, 'b') + "\"]"), 422,
       "key \"x[1]\": string longer"},
      {"a long array",
       withExtra("\"x\":{\"y\":[0" +
                 [] {
                   std::string s;
                   // With the leading 0 this makes 1001 items, one more than the limit.
                   for (int i = 0; i < 1000; ++i) s += ",0";
                   return s;
                 }() +
                 "]}"),
       422, "key \"x.y\": array of more than 1000 items"},
      {"a long key", withExtra(std::string("\"x\":{\"") + std::string(4097, 'k') + "\":0}"), 422,
       "a key in \"x\" is longer than 4096 bytes"},
      {"keys over 64 KiB together",
       padded(200000, [](size_t i) { return std::string("\"") + std::to_string(i) + std::string(60, 'k') + "\":0"; }),
       422, "keys add up to more than 65536 bytes"},
  };
  for (const auto& c : cases) {
    const Verdict v = validateSubmission(c.body);
    EXPECT_EQ(v.Status, c.status) << c.what << ": " << v.Error;
    EXPECT_NE(v.Error.find(c.error), std::string::npos) << c.what << ": " << v.Error;
  }
  // The same key in different objects, and text that is well-formed.
  for (const std::string& body :
       {withExtra("\"x\":{\"a\":1},\"y\":{\"a\":1},\"z\":[{\"a\":1},{\"a\":1}]"),
        withExtra("\"x\":\"\xc3\xa9\xe2\x86\x92\xf0\x9f\x98\x80 \\ud83d\\ude00\""),
        padded(100000, [](size_t i) { return std::string("\"") + std::to_string(i) + "\":0"; })}) {
    // The padded body is larger than 64 KiB but still passes, because that limit counts key bytes
    // only: its roughly 11,000 short keys add up to about 44 KB.
    const Verdict v = validateSubmission(body);
    EXPECT_EQ(v.Status, 0) << v.Error << "\n" << body.substr(0, 300);
  }
}

// Seconds for the fastest of up to `runs` validations, stopping early once
// one is within `enough` or one is slower than `hopeless`.
double fastest(const std::string& body, int runs, double enough, double hopeless) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const Verdict v = validateSubmission(body);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // A refusal with 422 is a fair result to time, since some shapes go over the key limit.
    // Another status, such as 400, would mean that the generator built a malformed body.
    EXPECT_TRUE(v.Status == 0 || v.Status == 422) << v.Status << " " << v.Error;
    // Other load on the machine can only add time, so the smallest figure is the closest to the
    // real cost.
    best = std::min(best, s);
    if (best <= enough || s > hopeless) break;
  }
  return best;
}

// Shapes that pass the body's size limit but made checking cost far more
// than the size says: each is checked within a multiple of the time a flat
// body of the same size takes (a ratio, so that a slow or busy machine
// moves both sides).
TEST(Validate, NoShapeCostsMuchMoreThanAFlatBodyOfItsSize) {
  constexpr size_t kSize = 1000000;  // under the default --max-body
  constexpr double kRatio = 10;
  const std::string zeros = [] {
    // Exactly 1000 items, the most an array may have, so the validator cannot refuse it for its
    // length and has to look at each zero.
    std::string s = "[0";
    for (int i = 1; i < 1000; ++i) s += ",0";
    return s + "]";
  }();
  // Nested unknown keys around `inner`, which is padded to kSize.
  auto nested = [&](int levels, size_t keyBytes, const std::function<std::string(size_t)>& member) {
    std::string open, close;
    for (int i = 0; i < levels; ++i) {
      // Three bytes are kept for the number, 100 to 159 with 60 levels, so the key is exactly
      // keyBytes long. At 4096 it is the longest key allowed.
      open += std::string("\"") + std::string(keyBytes - 3, 'k') + std::to_string(100 + i) + "\":{";
      close += "}";
    }
    std::string inner;
    const size_t base = realReport().size() + open.size() + close.size() + 2;
    for (size_t i = 0; base + inner.size() < kSize; ++i) inner += i ? "," : "", inner += member(i);
    return withExtra(open + inner + close);
  };
  // The nested shapes punish a check that spells out the full path of each value: under 60 keys of
  // 1000 bytes that path is over 60,000 bytes, and there are hundreds of thousands of zeros below
  // it. Those keys alone stay under the 65,536-byte total, while 60 of 4096 bytes come to 245,760
  // and exceed it.
  const struct {
    const char* what;
    std::string body;
  } shapes[] = {
      {"60 nested keys of 4096 bytes, arrays of zeros at the bottom",
       nested(60, 4096, [&](size_t i) { return std::string("\"z") + std::to_string(i) + "\":" + zeros; })},
      {"60 nested keys of 1000 bytes, arrays of zeros at the bottom",
       nested(60, 1000, [&](size_t i) { return std::string("\"z") + std::to_string(i) + "\":" + zeros; })},
      {"60 nested keys of 1000 bytes, long strings at the bottom",
       nested(60, 1000,
              [&](size_t i) {
                return std::string("\"s") + std::to_string(i) + std::string("\":\"") + std::string(4000, 's') + "\"";
              })},
      {"arrays of zeros",
       padded(kSize, [&](size_t i) { return std::string("\"z") + std::to_string(i) + "\":" + zeros; })},
      {"one wide object of short keys",
       padded(kSize, [](size_t i) { return std::string("\"") + std::to_string(i) + "\":0"; })},
      {"arrays of small objects", padded(kSize,
                                         [](size_t i) {
                                           std::string s = std::string("\"o") + std::to_string(i) + "\":[{\"a\":0}";
                                           for (int k = 1; k < 1000; ++k) s += ",{\"a\":0}";
                                           return s + "]";
                                         })},
      {"arrays nested 60 deep", padded(kSize,
                                       [](size_t i) {
                                         // Each value is 121 bytes for a single number, so nearly
                                         // every byte opens or closes a level.
                                         return std::string("\"d") + std::to_string(i) + std::string("\":") +
                                                std::string(60, '[') + "0" + std::string(60, ']');
                                       })},
      {"escaped text", padded(kSize,
                              [](size_t i) {
                                std::string s = std::string("\"e") + std::to_string(i) + "\":\"";
                                // Six bytes of escape stand for one two-byte character: 3600 bytes
                                // in the body, 1200 once decoded.
                                for (int k = 0; k < 600; ++k) s += "\\u00e9";
                                return s + "\"";
                              })},
  };
  const std::string flat = padded(kSize, [](size_t i) {
    return std::string("\"f") + std::to_string(i) + std::string("\":\"") + std::string(200, 'f') + "\"";
  });
  // The yardstick has to be accepted: a refused body might return early, and its short time would
  // make the limit for the shapes too tight.
  ASSERT_EQ(validateSubmission(flat).Status, 0) << validateSubmission(flat).Error;
  // With 0 as enough and 1e9 as hopeless neither early stop applies in practice, so the baseline
  // is the best of all five runs.
  const double base = fastest(flat, 5, 0, 1e9);
  for (const auto& s : shapes) {
    // The ratio means something only between bodies of nearly the same size, so a generator that
    // misses the target ends the test.
    ASSERT_LE(s.body.size(), kSize + 5000) << s.what;
    ASSERT_GE(s.body.size(), kSize) << s.what;
    // One run within the limit settles a shape. If the flat body takes 5 ms, a run of 50 ms or
    // less passes at once, and one over 1 s ends the attempts instead of repeating a slow check
    // five times.
    const double t = fastest(s.body, 5, kRatio * base, 20 * kRatio * base);
    EXPECT_LE(t, kRatio * base) << s.what << ": " << t * 1e3 << " ms, a flat body of the same size " << base * 1e3
                                << " ms";
  }
}

}  // namespace
