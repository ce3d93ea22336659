// SPDX-License-Identifier: Apache-2.0
#include "json.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::chrono;
using nlohmann::ordered_json;

// Checks the JSON writer for reports and AI results, the strict readers that take them back, the
// lenient reader for submit responses, and the timestamp text. Many writer tests start from
// minimalReport, change a member, encode it through encodeOk and examine the raw text with
// memberText, since a parsed value would hide how a number or string was spelled. Key order is
// checked through ordered_json, and layout against a literal document. Reader tests feed
// hand-written or edited texts, and round trips compare the result with the original. Several
// tests search for literal values set in the two sample reports, so those values are shared state.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The shape of a run with -skip-gpu -skip-ai and no warnings.
Report minimalReport() {
  Report r;
  r.Name = "torvane";
  r.Version = "2026.09.07-2";
  // StrictReaderNamesTheOffendingKey searches the encoded text for this exact timestamp and for
  // the 8 logical cores below, so changing either value means changing that test as well.
  r.GeneratedAt = sys_days{2026y / 9 / 7} + 8h + 15min + 30s;
  // A value other than 0 and exactly representable in binary, so its text is short and stable.
  r.DurationSeconds = 20.25;
  r.Platform.Hostname = "box";
  r.Platform.OS = "linux";
  r.Platform.Arch = "amd64";
  r.Platform.LogicalCores = 8;
  r.Platform.WorkingDirectory = "/data";
  return r;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// encoding the test therefore goes on with the returned string, which is empty in that case.
std::string encodeOk(const Report& r, JsonStyle style = JsonStyle::Compact) {
  auto res = encodeReport(r, style);
  EXPECT_FALSE(res.err) << res.err.message();
  return res.value;
}

// Text of the value that follows "key": in a compact document, up to the
// next member of the same object.
std::string memberText(const std::string& doc, const std::string& key, const std::string& nextKey) {
  // The opening quote is part of the search text, so "kernel" does not match inside
  // "integer_kernel". The first match in the document is taken: "duration_seconds" finds the
  // top-level member because it is written before those of the sections.
  const std::string from = "\"" + key + "\":";
  const std::string to = ",\"" + nextKey + "\":";
  const size_t a = doc.find(from);
  // A marker text is returned instead of throwing, so the caller's EXPECT_EQ fails and shows which
  // key was absent.
  if (a == std::string::npos) return "<missing " + key + ">";
  // Searching on from a skips earlier members of the same name. A string value cannot fake the
  // match, since its quotes are written as \".
  const size_t b = doc.find(to, a);
  if (b == std::string::npos) return "<missing " + nextKey + ">";
  // For "hostname":"box","os": at the start of a text, a is 0, the key part is 11 long and b is
  // 16, so the 5 characters of "box" with its quotes remain.
  return doc.substr(a + from.size(), b - a - from.size());
}

// Needs ordered_json, which keeps document order. Plain nlohmann::json sorts its keys and would
// make the order checks below meaningless.
std::vector<std::string> keysOf(const ordered_json& obj) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  return keys;
}

// The indented document with the white space between tokens removed.
std::string stripOutsideStrings(const std::string& s) {
  // Follows string boundaries with one flag, so blanks inside a value survive. It relies on
  // well-formed input, where a backslash is followed by another character.
  std::string out;
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (inString) {
      out += c;
      if (c == '\\') {
        out += s[++i];
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
      out += c;
    } else if (c != ' ' && c != '\n') {
      out += c;
    }
  }
  return out;
}

// Plain digits are used for magnitudes from 1e-6 up to, but not including, 1e21, and an exponent
// outside that range: 1e-6 is 0.000001 but 1e-7 stays 1e-7. Positive exponents carry a plus sign,
// and exponents are not padded with zeros. The negative rows show that the limits apply to the
// magnitude.
TEST(JsonFloat, ShortestFormWithExponentOutsidePlainRange) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},  // the sign of zero survives, as strconv prints it
      {2.5, "2.5"},
      {1234, "1234"},
      {0.000125, "0.000125"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {2.5e-9, "2.5e-9"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      // Plain form is the shortest digits padded with zeros, not the exact
      // binary value (999999999999999868928, 9223372036854775808).
      {9.999999999999999e20, "999999999999999900000"},
      {9223372036854775808.0, "9223372036854776000"},
      {123456.789, "123456.789"},
      {-2.5, "-2.5"},
      {-1234, "-1234"},
      {-0.000125, "-0.000125"},
      {-1e-7, "-1e-7"},
      {-1e21, "-1e+21"},
      {-std::numeric_limits<double>::max(), "-1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    Report r = minimalReport();
    r.DurationSeconds = c.in;
    const std::string doc = encodeOk(r);
    // This works because "platform" directly follows the top-level duration.
    const std::string got = memberText(doc, "duration_seconds", "platform");
    EXPECT_EQ(got, c.want) << "value " << c.in;
    // Reads back as the same double.
    const auto parsed = nlohmann::json::parse(doc);
    const double back = parsed["duration_seconds"].get<double>();
    // An exact comparison, since the shortest digits must still identify the same double. It
    // cannot tell -0 from 0, which compare equal, so the text check above is what proves the sign.
    EXPECT_EQ(back, c.in) << got;
  }
}

// These figures exceed what a double holds exactly: 2^63 + 1 would come back as
// 9223372036854775808 if it passed through one. That is why the text is compared and not a parsed
// number.
TEST(JsonInteger, ExactSignedAndUnsigned) {
  struct Case {
    uint64_t memory;
    int64_t cores;
    const char* wantMemory;
    const char* wantCores;
  } cases[] = {
      {0, 0, "0", "0"},
      {(uint64_t{1} << 63) + 1, -1, "9223372036854775809", "-1"},
      {UINT64_MAX, INT64_MIN, "18446744073709551615", "-9223372036854775808"},
      {17179869184, INT64_MAX, "17179869184", "9223372036854775807"},
  };
  for (const auto& c : cases) {
    Report r = minimalReport();
    r.Platform.MemoryBytes = c.memory;
    r.Platform.LogicalCores = c.cores;
    const std::string doc = encodeOk(r);
    // The next key is working_directory because kernel and gpus, which can stand between, are
    // empty here and left out. Likewise the optional core counts are absent between logical_cores
    // and memory_bytes.
    EXPECT_EQ(memberText(doc, "memory_bytes", "working_directory"), c.wantMemory);
    EXPECT_EQ(memberText(doc, "logical_cores", "memory_bytes"), c.wantCores);
  }
}

TEST(JsonString, EscapingAndInvalidUtf8) {
  // Invalid UTF-8 follows the maximal-subpart rule: a valid lead byte and the
  // valid continuation bytes that follow it, cut short, make one U+FFFD
  // ("\xE2\x82" -> one); any other offending byte makes one on its own
  // (overlong C0 AF -> two, surrogate ED A0 80 -> three). Go's encoder differs
  // only for the cut-short case, where it writes one U+FFFD per byte.
  struct Case {
    // A std::string rather than a character pointer, because one case holds a zero byte at its
    // start and gives its length explicitly.
    std::string in;
    // Besides what JSON demands, the writer escapes <, >, & and the separators U+2028 and U+2029.
    // Other valid characters, including 0x7f and U+2027, are written as they are.
    std::string want;  // the JSON text of the string, quotes included
  } cases[] = {
      {"plain text", R"("plain text")"},
      {"", R"("")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x0b\x1b\x1f\x7f", 6), "\"\\u0000\\u0001\\u000b\\u001b\\u001f\x7f\""},
      {"<script>&amp;", R"("\u003cscript\u003e\u0026amp;")"},
      {"Tom & Jerry <GPU>", R"("Tom \u0026 Jerry \u003cGPU\u003e")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"\u00e9\u20ac\U0001F600\u2027\u202a", "\"\u00e9\u20ac\U0001F600\u2027\u202a\""},  // valid, written as is
      {"\xff", R"("\ufffd")"},
      {"\xfe\xf5\xf8", R"("\ufffd\ufffd\ufffd")"},
      {"a\xe2\x82", R"("a\ufffd")"},                          // truncated at the end
      {"\xe2\x82z", R"("\ufffdz")"},                          // truncated before an ASCII byte
      {"\xf0\x9f\x98", R"("\ufffd")"},                        // truncated 4-byte sequence
      {"\xf0\x9f\x98\xe2\x82\xac", "\"\\ufffd\u20ac\""},      // truncated, then a valid euro sign
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},            // overlong 3-byte
      {"\xf0\x80\x80\xaf", R"("\ufffd\ufffd\ufffd\ufffd")"},  // overlong 4-byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80", R"("\ufffd")"},                                // lone continuation
      {"x\x80\xbfy", R"("x\ufffd\ufffdy")"},
      {"\xe2\x28\xa1", R"("\ufffd(\ufffd")"},
      {"\xc3", R"("\ufffd")"},
  };
  for (const auto& c : cases) {
    Report r = minimalReport();
    r.Platform.Hostname = c.in;
    const std::string doc = encodeOk(r);
    EXPECT_EQ(memberText(doc, "hostname", "os"), c.want) << c.want;
    // The document is valid JSON, and the value is what the escape says.
    ordered_json parsed;
    // An ASSERT, because the next line reads the parsed document.
    ASSERT_NO_THROW(parsed = ordered_json::parse(doc)) << c.want;
    // The expected text is itself a JSON string, so parsing it undoes the escapes and gives the
    // value to compare with.
    EXPECT_EQ(parsed["platform"]["hostname"], ordered_json::parse(c.want)) << c.want;
  }
}

// The generator has a fixed seed and its sequence is set by the C++ standard, so each run tries
// the same 2000 strings and a failure can be repeated.
TEST(JsonString, ArbitraryBytesAlwaysGiveValidJson) {
  // Random byte strings biased towards UTF-8 lead and continuation bytes.
  std::mt19937_64 rng(20260907);
  const unsigned char pool[] = {0x00, 0x0a, 0x1f, '"',  '\\', '<',  '&',  'a',  0x7f, 0x80, 0x8f, 0xa0,
                                0xbf, 0xc0, 0xc2, 0xdf, 0xe0, 0xe2, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  for (int n = 0; n < 2000; ++n) {
    std::string in;
    const size_t len = rng() % 12;
    // Plain modulo keeps the chosen bytes the same with each standard library, which
    // uniform_int_distribution does not promise. A length of 0 to 11 leaves room for complete and
    // cut-short sequences.
    for (size_t i = 0; i < len; ++i) in += static_cast<char>(pool[rng() % sizeof pool]);
    Report r = minimalReport();
    r.Platform.Hostname = in;
    const std::string doc = encodeOk(r);
    ordered_json parsed;
    ASSERT_NO_THROW(parsed = ordered_json::parse(doc)) << doc;
    // Writing the decoded text again gives the same document, except that a
    // real U+FFFD is written as itself rather than as the escape.
    Report again = minimalReport();
    // The decoded name holds a real U+FFFD wherever the input had invalid bytes, so it is valid
    // UTF-8 and its second encoding needs no replacement.
    again.Platform.Hostname = parsed["platform"]["hostname"].get<std::string>();
    std::string want = doc;
    // Turns each six-character escape into the three bytes of the character. The search may resume
    // at p, since the new bytes contain no backslash. An input backslash cannot form a false
    // match: the pool has no letter u to follow it.
    for (size_t p = want.find("\\ufffd"); p != std::string::npos; p = want.find("\\ufffd", p)) {
      want.replace(p, 6, "\xEF\xBF\xBD");
    }
    EXPECT_EQ(encodeOk(again), want) << doc;
  }
}

TEST(JsonString, KeysAndListElementsAreEscapedToo) {
  Report r = minimalReport();
  // Entries of string lists go through the same escaping and UTF-8 repair as single members; the
  // checks below cover one list inside a section and one at the top level.
  r.Platform.GPUs = {"A&B", "\xff"};
  r.Warnings = {"disk <slow>"};
  const std::string doc = encodeOk(r);
  EXPECT_NE(doc.find(R"("gpus":["A\u0026B","\ufffd"])"), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("warnings":["disk \u003cslow\u003e"])"), std::string::npos) << doc;
}

// The fraction loses its trailing zeros, so 120 ms is .12, and vanishes together with its dot when
// it is zero. Smaller units keep their leading zeros: 1 ns is .000000001.
TEST(JsonTimestamp, Rfc3339UtcWithTrimmedFraction) {
  const auto base = sys_days{2026y / 9 / 7} + 8h + 15min + 30s;
  struct Case {
    // Times before 1970 must be rounded down, not towards zero: one nanosecond before the epoch is
    // second 59 of the previous day plus 999999999 ns. The midnight before the smallest time is
    // itself outside the nanosecond range, so the date part must not be converted back to
    // nanoseconds.
    sys_time<nanoseconds> t;
    const char* want;
  } cases[] = {
      {base, "\"2026-09-07T08:15:30Z\""},
      {base + 120ms, "\"2026-09-07T08:15:30.12Z\""},
      {base + 500ms, "\"2026-09-07T08:15:30.5Z\""},
      {base + 1ns, "\"2026-09-07T08:15:30.000000001Z\""},
      {base + 999999999ns, "\"2026-09-07T08:15:30.999999999Z\""},
      {base + 123456us, "\"2026-09-07T08:15:30.123456Z\""},
      {sys_time<nanoseconds>{}, "\"1970-01-01T00:00:00Z\""},
      {sys_time<nanoseconds>{} - 1ns, "\"1969-12-31T23:59:59.999999999Z\""},
      {sys_days{2024y / 2 / 29} + 23h + 59min + 59s, "\"2024-02-29T23:59:59Z\""},
      // The ends of the representable range: no intermediate value may overflow.
      {sys_time<nanoseconds>::min(), "\"1677-09-21T00:12:43.145224192Z\""},
      {sys_time<nanoseconds>::max(), "\"2262-04-11T23:47:16.854775807Z\""},
  };
  for (const auto& c : cases) {
    Report r = minimalReport();
    r.GeneratedAt = c.t;
    EXPECT_EQ(memberText(encodeOk(r), "generated_at", "duration_seconds"), c.want);
  }
}

// The cpu, memory, disk and io sections are written even when nothing was measured, while gpu, ai,
// warnings and conditions disappear. Both styles must agree on that.
TEST(JsonReport, SkippedStagesGiveExactlyTheTopLevelKeys) {
  for (auto style : {JsonStyle::Indented, JsonStyle::Compact}) {
    const auto doc = ordered_json::parse(encodeOk(minimalReport(), style));
    EXPECT_EQ(keysOf(doc), (std::vector<std::string>{"name", "version", "generated_at", "duration_seconds", "platform",
                                                     "cpu", "memory", "disk", "io"}));
  }
}

TEST(JsonReport, EveryMemberInOrderWhenSet) {
  Report r = minimalReport();
  // These lists fill the structs by position, so adding or reordering a field in a struct silently
  // shifts the values. The numbers are not zero and the strings not empty, because otherwise
  // omit-when-empty members would be missing from the key lists below.
  r.Platform = {"h", "linux", "amd64", "Debian", "Model", "Chip", 16, 8, 8, 12, 1, "6.1", {"gpu0"}, "/w"};
  r.CPU = {1, 2, 3, 4, "avx2", "int", 5, "n"};
  r.Memory = {1, 2, 3, 4, 5, "m", 6, "n"};
  r.Disk = {"/w", 1, 2, 3, 4, 5, "O_DIRECT", true, 6};
  r.IO = {"sysfs", "Model", "nvme", "PCIe 4.0 x4", {{"USB", 2, 10, "d"}}, {"n"}};
  r.GPU = GPUResult{true, "vulkan", "dev", "discrete_gpu", "1.3", 1, 2, 3, 4, 5, "n"};
  r.AI = AIResult{true, "cuda", "dev", "8.9", "12.4", 1, 2, {{"fp16", 3, 4}}, 5, 6, 7, 8, "n"};
  r.Warnings = {"w"};
  // In each stage the last two figures are optional. Just the disk stage sets them; the others
  // pass {}, meaning unknown, and so lack the two byte counts. The gpu stage has two zeros that
  // are known and must be written.
  r.Conditions = RunConditions{0.5,
                               {"performance"},
                               "madvise",
                               StageConditions{1, 2, 3, 4, 5},
                               StageConditions{6, 7, 8, {}, {}},
                               StageConditions{9, 0, 0, {}, {}},
                               StageConditions{10, 11, 12, {}, {}}};
  const auto doc = ordered_json::parse(encodeOk(r));
  using V = std::vector<std::string>;
  // Comparing vectors checks order as well as presence, so a moved key fails like a missing one.
  EXPECT_EQ(keysOf(doc), (V{"name", "version", "generated_at", "duration_seconds", "platform", "cpu", "memory", "disk",
                            "io", "gpu", "ai", "warnings", "conditions"}));
  EXPECT_EQ(keysOf(doc["conditions"]),
            (V{"load_average", "governors", "transparent_hugepages", "disk", "compute", "gpu", "ai"}));
  EXPECT_EQ(keysOf(doc["conditions"]["disk"]),
            (V{"elapsed_seconds", "other_load_percent", "steal_percent", "other_io_bytes", "own_io_bytes"}));
  // A known zero is written; an unknown figure is left out.
  EXPECT_EQ(doc["conditions"]["gpu"].dump(), R"({"elapsed_seconds":9,"other_load_percent":0,"steal_percent":0})");
  EXPECT_EQ(keysOf(doc["conditions"]["ai"]), (V{"elapsed_seconds", "other_load_percent", "steal_percent"}));
  EXPECT_EQ(keysOf(doc["platform"]),
            (V{"hostname", "os", "arch", "distribution", "model", "chip", "logical_cores", "perf_cores", "eff_cores",
               "physical_cores", "memory_bytes", "kernel", "gpus", "working_directory"}));
  EXPECT_EQ(keysOf(doc["cpu"]), (V{"single_core_fp_gflops", "all_core_fp_gflops", "all_core_int_gops", "workers",
                                   "kernel", "integer_kernel", "duration_seconds", "notes"}));
  EXPECT_EQ(keysOf(doc["memory"]), (V{"copy_mib_s", "triad_mib_s", "pointer_chase_ns", "buffer_bytes", "workers",
                                      "method", "duration_seconds", "notes"}));
  EXPECT_EQ(keysOf(doc["disk"]),
            (V{"path", "file_size_bytes", "sequential_write_mib_s", "sequential_read_mib_s", "random_read_us",
               "sync_write_us", "cache_bypass", "direct_io", "duration_seconds"}));
  EXPECT_EQ(keysOf(doc["io"]), (V{"source", "model", "storage_bus", "pcie_max", "interfaces", "notes"}));
  EXPECT_EQ(keysOf(doc["io"]["interfaces"][0]), (V{"name", "count", "gbps_max", "detail"}));
  EXPECT_EQ(keysOf(doc["gpu"]), (V{"available", "backend", "device", "device_type", "api_version", "approx_gflops",
                                   "device_copy_gb_s", "upload_gb_s", "download_gb_s", "duration_seconds", "notes"}));
  EXPECT_EQ(keysOf(doc["ai"]),
            (V{"available", "backend", "device", "compute_capability", "cuda_version", "memory_total_bytes", "gemm_n",
               "gemm", "d2d_gb_s", "h2d_gb_s", "d2h_gb_s", "duration_seconds", "notes"}));
  EXPECT_EQ(keysOf(doc["ai"]["gemm"][0]), (V{"precision", "tflops", "iterations"}));
  EXPECT_EQ(doc["disk"]["direct_io"], true);
  EXPECT_EQ(doc["ai"]["gemm"][0]["iterations"], 4);
}

TEST(JsonReport, OmitWhenEmptyMembers) {
  Report r = minimalReport();
  GPUResult gpu;
  gpu.Backend = "Vulkan";
  gpu.Notes = "no usable device";
  r.GPU = gpu;
  AIResult ai;
  // An entry with no iterations leaves that key out but still writes its tflops of 0, so a
  // precision without a rate remains visible.
  ai.Gemm = {{"int8", 0, 0}, {"fp32", 12.5, 7}};
  r.AI = ai;
  r.Memory.CopyMiBPerSecond = 9000;
  // A measured member such as triad_mib_s is written even at 0, unlike method and notes in the
  // same section, which are left out when empty.
  r.Memory.TriadMiBPerSecond = 0;
  // Shows the split inside an interface: the name is written even when empty, while count,
  // gbps_max and detail go when they are 0 or empty.
  r.IO.Interfaces = {{"", 0, 0, ""}};
  const auto doc = ordered_json::parse(encodeOk(r));
  using V = std::vector<std::string>;
  // A false "available" is written, but the zero figures are not, so the notes can explain an
  // unusable device without a row of zeros beside them.
  EXPECT_EQ(doc["gpu"].dump(), R"({"available":false,"backend":"Vulkan","notes":"no usable device"})");
  EXPECT_EQ(doc["ai"].dump(), R"({"available":false,"gemm":[{"precision":"int8","tflops":0},)"
                              R"({"precision":"fp32","tflops":12.5,"iterations":7}]})");
  EXPECT_EQ(doc["memory"]["triad_mib_s"], 0);
  // method and notes are the two absent members here; the zero figures stay.
  EXPECT_EQ(keysOf(doc["memory"]),
            (V{"copy_mib_s", "triad_mib_s", "pointer_chase_ns", "buffer_bytes", "workers", "duration_seconds"}));
  EXPECT_EQ(keysOf(doc["cpu"]),
            (V{"single_core_fp_gflops", "all_core_fp_gflops", "all_core_int_gops", "workers", "duration_seconds"}));
  EXPECT_EQ(keysOf(doc["platform"]),
            (V{"hostname", "os", "arch", "logical_cores", "memory_bytes", "working_directory"}));
  EXPECT_EQ(doc["io"].dump(), R"({"interfaces":[{"name":""}]})");
  EXPECT_FALSE(doc.contains("warnings"));
}

TEST(JsonReport, IndentedFormExactly) {
  Report r = minimalReport();
  r.GeneratedAt += 500ms;
  r.DurationSeconds = 12.5;
  r.Platform.MemoryBytes = 17179869184;
  r.Platform.GPUs = {"A", "B"};
  r.IO.Interfaces = {{"NVMe", 2, 32, ""}};
  GPUResult gpu;
  gpu.Backend = "Vulkan";
  gpu.Notes = "no device";
  r.GPU = gpu;
  r.Warnings = {"w1"};
  // The value must be created before the arrow accesses below, because dereferencing an empty
  // optional is undefined.
  r.Conditions = RunConditions{};
  r.Conditions->LoadAverage = 1.5;
  r.Conditions->TransparentHugePages = "never";
  // The steal figure is 0 yet known and appears in the text, while the two {} byte counts do not.
  // The stages that were not set give no key at all.
  r.Conditions->Compute = StageConditions{61.25, 37.5, 0, {}, {}};
  // Fixes the layout byte for byte: two spaces per level, one list element per line, a blank after
  // each colon and a newline at the end. The closing delimiter stands on its own line to supply
  // that final newline.
  const std::string want = R"({
  "name": "torvane",
  "version": "2026.09.07-2",
  "generated_at": "2026-09-07T08:15:30.5Z",
  "duration_seconds": 12.5,
  "platform": {
    "hostname": "box",
    "os": "linux",
    "arch": "amd64",
    "logical_cores": 8,
    "memory_bytes": 17179869184,
    "gpus": [
      "A",
      "B"
    ],
    "working_directory": "/data"
  },
  "cpu": {
    "single_core_fp_gflops": 0,
    "all_core_fp_gflops": 0,
    "all_core_int_gops": 0,
    "workers": 0,
    "duration_seconds": 0
  },
  "memory": {
    "copy_mib_s": 0,
    "triad_mib_s": 0,
    "pointer_chase_ns": 0,
    "buffer_bytes": 0,
    "workers": 0,
    "duration_seconds": 0
  },
  "disk": {
    "path": "",
    "file_size_bytes": 0,
    "sequential_write_mib_s": 0,
    "sequential_read_mib_s": 0,
    "random_read_us": 0,
    "sync_write_us": 0,
    "direct_io": false,
    "duration_seconds": 0
  },
  "io": {
    "interfaces": [
      {
        "name": "NVMe",
        "count": 2,
        "gbps_max": 32
      }
    ]
  },
  "gpu": {
    "available": false,
    "backend": "Vulkan",
    "notes": "no device"
  },
  "warnings": [
    "w1"
  ],
  "conditions": {
    "load_average": 1.5,
    "transparent_hugepages": "never",
    "compute": {
      "elapsed_seconds": 61.25,
      "other_load_percent": 37.5,
      "steal_percent": 0
    }
  }
}
)";
  EXPECT_EQ(encodeOk(r, JsonStyle::Indented), want);
  // The compact form is the same tokens without white space.
  EXPECT_EQ(encodeOk(r, JsonStyle::Compact), stripOutsideStrings(want));
}

TEST(JsonReport, EmptyObjectStaysOnOneLineAndEndingsDiffer) {
  // IOResult has only omit-when-empty members, so an empty one is {}.
  Report r = minimalReport();
  r.Platform.Hostname = "a b\n";  // white space inside strings is kept
  const std::string indented = encodeOk(r, JsonStyle::Indented);
  const std::string compact = encodeOk(r, JsonStyle::Compact);
  // With the later sections left out, io is the last member, so the pattern can include the
  // closing brace of the document and its newline.
  EXPECT_NE(indented.find("\n  \"io\": {}\n}\n"), std::string::npos) << indented;
  ASSERT_GE(indented.size(), 2u);
  EXPECT_EQ(indented.substr(indented.size() - 2), "}\n");
  EXPECT_EQ(compact.back(), '}');
  // The hostname contains a newline, but the writer turns it into the two characters \n, so a raw
  // newline found here could only come from the layout.
  EXPECT_EQ(compact.find('\n'), std::string::npos);
  EXPECT_NE(compact.find(R"("io":{}})"), std::string::npos) << compact;
  EXPECT_NE(compact.find(R"("hostname":"a b\n")"), std::string::npos) << compact;
  EXPECT_EQ(compact, stripOutsideStrings(indented));
}

// JSON has no spelling for NaN or the infinities, so the writer must refuse the whole report. The
// cases place such a value in plain members, in list elements and inside optional sections.
TEST(JsonReport, NonFiniteAnywhereFailsWithNothingProduced) {
  struct Case {
    const char* where;
    // A plain function pointer works because the lambdas capture nothing; they use kNaN and kInf
    // from namespace scope.
    void (*set)(Report&);
    const char* want;
  } cases[] = {
      {"duration", [](Report& r) { r.DurationSeconds = kNaN; }, "json: unsupported value: NaN"},
      {"cpu", [](Report& r) { r.CPU.AllCoreFPGFLOPS = kInf; }, "json: unsupported value: +Inf"},
      {"memory", [](Report& r) { r.Memory.PointerChaseNS = -kInf; }, "json: unsupported value: -Inf"},
      {"disk", [](Report& r) { r.Disk.SyncWriteUs = kNaN; }, "json: unsupported value: NaN"},
      {"io interface",
       [](Report& r) {
         r.IO.Interfaces = {{"x", 1, kInf, ""}};
       },
       "json: unsupported value: +Inf"},
      {"gpu omit-when-empty",
       [](Report& r) {
         r.GPU = GPUResult{};
         // This member is left out when it is 0. NaN is not equal to 0, so it must count as set
         // and cause the error instead of being dropped quietly.
         r.GPU->UploadGBps = kNaN;
       },
       "json: unsupported value: NaN"},
      {"ai gemm entry",
       [](Report& r) {
         r.AI = AIResult{};
         // The first entry is valid and the second is not, so stopping the check after one element
         // would let this pass.
         r.AI->Gemm = {{"fp32", 1, 1}, {"fp16", -kInf, 2}};
       },
       "json: unsupported value: -Inf"},
      {"conditions",
       [](Report& r) {
         r.Conditions = RunConditions{};
         r.Conditions->Compute = StageConditions{};
         r.Conditions->Compute->StealPercent = kNaN;
       },
       "json: unsupported value: NaN"},
      {"first one named",
       [](Report& r) {
         // Two bad values are present, and the message must name +Inf: the duration is written
         // before the disk section, so the first in document order is reported.
         r.DurationSeconds = kInf;
         r.CPU.Workers = 1;
         r.Disk.SyncWriteUs = kNaN;
       },
       "json: unsupported value: +Inf"},
  };
  for (const auto& c : cases) {
    for (auto style : {JsonStyle::Indented, JsonStyle::Compact}) {
      Report r = minimalReport();
      c.set(r);
      auto res = encodeReport(r, style);
      ASSERT_TRUE(res.err) << c.where;
      EXPECT_EQ(res.err.message(), c.want) << c.where;
      // No partial document may be handed over, even though members before the bad one could
      // already have been written.
      EXPECT_TRUE(res.value.empty()) << c.where;
    }
  }
}

// Each part is chosen to strain the round trip: a device name with quotes, HTML characters, a line
// separator, a tab and an emoji; a memory size that fits just an unsigned 64-bit integer; and
// doubles from the smallest positive value up to the exponent form.
AIResult fullAIResult() {
  AIResult ai;
  ai.Available = true;
  ai.Backend = "cuda";
  ai.Device = "NVIDIA \"Test\" <GPU> & co \u2028\t\U0001F600";
  ai.ComputeCapability = "8.9";
  ai.CUDAVersion = "12.4";
  ai.MemoryTotalBytes = UINT64_MAX - 1;
  ai.GemmN = 8192;
  // The int8 entry has no iterations, so that key is not written and the reader must fill in 0 by
  // itself. INT64_MAX would change if it were read as a double.
  ai.Gemm = {{"fp32", 0.1, 20}, {"tf32", 5e-324, 1}, {"int8", 0, 0}, {"bf16", 1e21, INT64_MAX}};
  ai.DeviceCopyGBps = 812.3456789012345;
  ai.UploadGBps = 1e-7;
  ai.DownloadGBps = 24.5;
  ai.DurationSeconds = 3.25;
  ai.Notes = "line1\nline2";
  return ai;
}

// Compares doubles exactly, since the text must bring back the same value. A new member of
// AIResult has to be added here, or the round trip will not notice its loss.
void expectSameAI(const AIResult& a, const AIResult& b) {
  EXPECT_EQ(a.Available, b.Available);
  EXPECT_EQ(a.Backend, b.Backend);
  EXPECT_EQ(a.Device, b.Device);
  EXPECT_EQ(a.ComputeCapability, b.ComputeCapability);
  EXPECT_EQ(a.CUDAVersion, b.CUDAVersion);
  EXPECT_EQ(a.MemoryTotalBytes, b.MemoryTotalBytes);
  EXPECT_EQ(a.GemmN, b.GemmN);
  // Ends this helper on a difference in length, because the loop indexes both lists by the size of
  // a.
  ASSERT_EQ(a.Gemm.size(), b.Gemm.size());
  for (size_t i = 0; i < a.Gemm.size(); ++i) {
    EXPECT_EQ(a.Gemm[i].Precision, b.Gemm[i].Precision) << i;
    EXPECT_EQ(a.Gemm[i].TFLOPS, b.Gemm[i].TFLOPS) << i;
    EXPECT_EQ(a.Gemm[i].Iterations, b.Gemm[i].Iterations) << i;
  }
  EXPECT_EQ(a.DeviceCopyGBps, b.DeviceCopyGBps);
  EXPECT_EQ(a.UploadGBps, b.UploadGBps);
  EXPECT_EQ(a.DownloadGBps, b.DownloadGBps);
  EXPECT_EQ(a.DurationSeconds, b.DurationSeconds);
  EXPECT_EQ(a.Notes, b.Notes);
}

TEST(JsonAIResult, RoundTripThroughWriterAndStrictReader) {
  // The default value matters as much as the full one: nearly nothing is written for it, so the
  // reader's own defaults must match the struct's.
  for (const AIResult& ai : {fullAIResult(), AIResult{}}) {
    for (auto style : {JsonStyle::Indented, JsonStyle::Compact}) {
      auto enc = encodeAIResult(ai, style);
      ASSERT_FALSE(enc.err) << enc.err.message();
      auto dec = decodeAIResult(enc.value);
      ASSERT_FALSE(dec.err) << dec.err.message() << "\n" << enc.value;
      expectSameAI(dec.value, ai);
    }
  }
  // The "ai" member of a report is the same object.
  Report r = minimalReport();
  r.AI = fullAIResult();
  const auto doc = nlohmann::json::parse(encodeOk(r));
  // Plain json sorts the keys and writes numbers in its own style, so this also shows that the
  // reader depends neither on key order nor on this writer's spelling.
  auto dec = decodeAIResult(doc["ai"].dump());
  ASSERT_FALSE(dec.err) << dec.err.message();
  expectSameAI(dec.value, *r.AI);
}

// Strict here means strict about types and about one complete object. Unknown keys are skipped
// whatever they hold, absent ones keep their defaults, and of two equal keys the later one counts.
TEST(JsonAIResult, StrictReaderAcceptsWhatTheProtocolAllows) {
  struct Case {
    const char* name;
    std::string in;
    void (*check)(const AIResult&);
  } cases[] = {
      {"white space around", " \n\t{\"available\": true, \"backend\": \"cuda\"}\r\n ",
       [](const AIResult& a) {
         EXPECT_TRUE(a.Available);
         EXPECT_EQ(a.Backend, "cuda");
       }},
      {"absent keys stay zero", "{}",
       [](const AIResult& a) {
         EXPECT_FALSE(a.Available);
         EXPECT_TRUE(a.Gemm.empty());
         EXPECT_EQ(a.GemmN, 0);
       }},
      {"unknown keys of any type ignored",
       R"({"extra": {"gemm": "x"}, "list": [1, "a", null], "Available": "no", "gemm_n": 4096})",
       [](const AIResult& a) {
         // "Available" with a capital letter is just an unknown key, so its text value is no type
         // error. decodeSubmitResponse differs here and ignores case.
         EXPECT_FALSE(a.Available);  // keys match exactly
         EXPECT_EQ(a.GemmN, 4096);
       }},
      {"gemm elements with unknown and absent keys", R"({"gemm": [{"precision": "fp16", "x": 1}, {}]})",
       [](const AIResult& a) {
         ASSERT_EQ(a.Gemm.size(), 2u);
         EXPECT_EQ(a.Gemm[0].Precision, "fp16");
         // The unknown key x is skipped and the absent tflops stays 0; the empty object after it
         // still makes an element.
         EXPECT_EQ(a.Gemm[0].TFLOPS, 0);
         EXPECT_EQ(a.Gemm[1].Precision, "");
       }},
      {"integers and exponents as floats",
       R"({"d2d_gb_s": 12, "h2d_gb_s": 2.5e1, "memory_total_bytes": 18446744073709551615})",
       [](const AIResult& a) {
         // A whole number is accepted for a floating-point member. The reverse is refused:
         // StrictReaderRejects has 8.0 for gemm_n.
         EXPECT_EQ(a.DeviceCopyGBps, 12);
         EXPECT_EQ(a.UploadGBps, 25);
         // The largest unsigned value must be read as an integer, since a double would round it up
         // to 2^64.
         EXPECT_EQ(a.MemoryTotalBytes, UINT64_MAX);
       }},
      {"escaped text", R"({"device": "A\u0026B \u00e9 \ud83d\ude00"})",
       [](const AIResult& a) { EXPECT_EQ(a.Device, "A&B \u00e9 \U0001F600"); }},
      // A stray byte in a device name costs that character, not the result.
      {"invalid UTF-8 inside a string", "{\"available\": true, \"device\": \"GPU\xff\"}",
       [](const AIResult& a) {
         EXPECT_TRUE(a.Available);
         EXPECT_EQ(a.Device, "GPU\uFFFD");
       }},
      {"a later duplicate wins", R"({"gemm_n": 1, "gemm_n": 2})", [](const AIResult& a) { EXPECT_EQ(a.GemmN, 2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dec = decodeAIResult(c.in);
    ASSERT_FALSE(dec.err) << dec.err.message();
    c.check(dec.value);
  }
}

// Syntax errors, a wrong outermost type and wrong member types must each give a message that
// points to the cause. Nested members are named by path, so the second entry of the list reports
// gemm[1].tflops.
TEST(JsonAIResult, StrictReaderRejects) {
  struct Case {
    std::string in;
    // An integer must be written as one: 8.0 and 1e3 are refused although they are whole numbers.
    // 9223372036854775808 is one above INT64_MAX and must fail rather than wrap to a negative
    // value.
    const char* wantInError;  // part of the message that names the cause
  } cases[] = {
      {"", "parse error"},
      {"   ", "parse error"},
      {R"({"available": true)", "parse error"},  // truncated
      {R"({"available": true, "gemm": [{"precision": "fp16")", "parse error"},
      {R"({"available": true} trailing)", "parse error"},
      {R"({"available": true}{"available": false})", "parse error"},
      {R"(x{"available": true})", "parse error"},
      {"\xEF\xBB\xBF{}", "byte order mark"},
      {"[]", "expected an object"},
      {R"("text")", "expected an object"},
      {"null", "expected an object"},
      {R"({"available": "true"})", "\"available\""},
      {R"({"available": 1})", "\"available\""},
      {R"({"backend": 5})", "\"backend\""},
      {R"({"notes": null})", "\"notes\""},
      {R"({"gemm_n": 8.0})", "\"gemm_n\""},
      {R"({"gemm_n": 1e3})", "\"gemm_n\""},
      {R"({"gemm_n": "8"})", "\"gemm_n\""},
      {R"({"gemm_n": 9223372036854775808})", "\"gemm_n\""},
      {R"({"memory_total_bytes": -1})", "\"memory_total_bytes\""},
      {R"({"memory_total_bytes": 1.5})", "\"memory_total_bytes\""},
      {R"({"d2d_gb_s": "fast"})", "\"d2d_gb_s\""},
      {R"({"d2d_gb_s": 1e400})", "overflow"},
      {R"({"gemm": {}})", "\"gemm\""},
      {R"({"gemm": null})", "\"gemm\""},
      {R"({"gemm": [1]})", "\"gemm[0]\""},
      {R"({"gemm": [{"precision": "fp32", "tflops": 1}, {"tflops": "1"}]})", "\"gemm[1].tflops\""},
      {R"({"gemm": [{"iterations": 1.5}]})", "\"gemm[0].iterations\""},
      {R"({"gemm": [{"precision": 16}]})", "\"gemm[0].precision\""},
      {R"({"available": NaN})", "parse error"},
      {"{\"available\": true} // note", "parse error"},
  };
  for (const auto& c : cases) {
    auto dec = decodeAIResult(c.in);
    ASSERT_TRUE(dec.err) << c.in;
    EXPECT_NE(dec.err.message().find(c.wantInError), std::string::npos) << c.in << " -> " << dec.err.message();
    // Searching backwards from position 0 can match just at the start, so this checks the prefix.
    EXPECT_EQ(dec.err.message().rfind("json: ", 0), 0u) << dec.err.message();
    // Whatever was read before the error is discarded.
    EXPECT_FALSE(dec.value.Available) << c.in;
    EXPECT_TRUE(dec.value.Gemm.empty()) << c.in;
  }
  // The two good keys stand before the bad entry, so they may have been read already; the result
  // must still come back in its default state.
  auto partial = decodeAIResult(R"({"available": true, "backend": "cuda", "gemm": [{"tflops": "x"}]})");
  ASSERT_TRUE(partial.err);
  EXPECT_FALSE(partial.value.Available);
  EXPECT_EQ(partial.value.Backend, "");
}

// Unlike the strict reader, this one matches keys without regard to case, skips members of the
// wrong type and reports no error. Input that is not one valid JSON object gives an empty result,
// so a caller can pass any server reply, such as an HTML error page.
TEST(JsonSubmitResponse, LenientDecoding) {
  struct Case {
    std::string body;
    const char* slug;
    const char* url;
    const char* error;
    // The default lets rows without a token leave the value out and still have it checked to be
    // empty.
    const char* deleteToken = "";
  } cases[] = {
      {R"({"slug": "abc", "url": "https://r.example/abc"})", "abc", "https://r.example/abc", ""},
      {R"({"slug": "abc", "url": "u", "delete_token": "0f1e"})", "abc", "u", "", "0f1e"},
      {R"({"DELETE_TOKEN": "t", "delete_token": 7})", "", "", "", "t"},
      {R"({"URL": "https://r.example/x"})", "", "https://r.example/x", ""},
      {R"({"Slug": "s", "Url": "u", "ERROR": "e"})", "s", "u", "e"},
      {R"({"id": 7, "extra": {"url": "nested"}, "url": "u"})", "", "u", ""},
      {R"({"url": 5, "error": "too large"})", "", "", "too large"},
      {R"({"url": null, "error": ["x"], "slug": {"a": "b"}})", "", "", ""},
      {R"({"url": true, "slug": 1.5, "error": "e"})", "", "", "e"},
      {R"({"url": "a", "URL": "b"})", "", "b", ""},  // document order, the later one wins
      {R"({"url": "a", "url": 1})", "", "a", ""},    // a wrong-typed duplicate is skipped
      {R"({"url": "a\u0026b"})", "", "a&b", ""},
      {"{\"url\": \"u\xff\"}", "", "u\uFFFD", ""},
      {R"({"u rl": "x", "urls": "y"})", "", "", ""},
      // Not valid JSON: nothing is kept, not even what came before the fault.
      {"", "", "", ""},
      {"Internal Server Error", "", "", ""},
      {"<html>bad gateway</html>", "", "", ""},
      {R"({"url": "u", "error": )", "", "", ""},
      {R"({"url": "u"} trailing)", "", "", ""},
      {R"({"url": "u"}{"url": "v"})", "", "", ""},
      {R"([{"url": "u"}])", "", "", ""},
      {R"("https://r.example/x")", "", "", ""},
      {" \n{\"url\": \"u\"}\n", "", "u", ""},
  };
  for (const auto& c : cases) {
    // In the row with "url" and then "URL" the answer b depends on document order. A map sorted by
    // key would put the capital spelling first and let a win.
    const SubmitResponse r = decodeSubmitResponse(c.body);
    EXPECT_EQ(r.Slug, c.slug) << c.body;
    EXPECT_EQ(r.URL, c.url) << c.body;
    EXPECT_EQ(r.Error, c.error) << c.body;
    EXPECT_EQ(r.DeleteToken, c.deleteToken) << c.body;
  }
}

// readStrict returns an error that is true on failure. An absent key is no error and leaves the
// target alone, which is how the defaults of a struct survive missing members.
TEST(JsonStrictRead, ReadStrictKeepsAbsentAndRejectsWrongTypes) {
  auto obj = parseOneObject(R"({"i": 5, "u": 7, "f": 1.5, "b": true, "s": "x", "neg": -3, "frac": 2.0})");
  ASSERT_FALSE(obj.err);
  // Starts at a value that is not in the object, so the first read shows that a missing key
  // changes nothing.
  int64_t i = 42;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::string s;
  EXPECT_FALSE(readStrict(obj.value, "missing", i));
  EXPECT_EQ(i, 42);
  EXPECT_FALSE(readStrict(obj.value, "i", i));
  EXPECT_EQ(i, 5);
  EXPECT_FALSE(readStrict(obj.value, "neg", i));
  EXPECT_EQ(i, -3);
  EXPECT_FALSE(readStrict(obj.value, "u", u));
  EXPECT_EQ(u, 7u);
  EXPECT_FALSE(readStrict(obj.value, "f", f));
  EXPECT_EQ(f, 1.5);
  // The same integer member can be read into a double as 5.
  EXPECT_FALSE(readStrict(obj.value, "i", f));
  EXPECT_EQ(f, 5);
  EXPECT_FALSE(readStrict(obj.value, "b", b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(readStrict(obj.value, "s", s));
  EXPECT_EQ(s, "x");
  // 2.0 is refused for an integer because of how it is written, not because of its value.
  EXPECT_TRUE(readStrict(obj.value, "frac", i));
  // A negative number must not wrap round to a large unsigned one.
  EXPECT_TRUE(readStrict(obj.value, "neg", u));
  EXPECT_TRUE(readStrict(obj.value, "s", f));
  // Numbers do not stand in for booleans; the next line checks the same for a boolean read as
  // text.
  EXPECT_TRUE(readStrict(obj.value, "i", b));
  EXPECT_TRUE(readStrict(obj.value, "b", s));
  EXPECT_EQ(i, -3);  // untouched by the failed reads
  EXPECT_EQ(s, "x");
}

// A report with every optional part present, for the report reader.
Report everyPartReport() {
  Report r = minimalReport();
  r.GeneratedAt += 120ms;
  // CompletenessNamesTheFirstMissingKey later erases this key, which is in the document just
  // because it is set here.
  r.Platform.Chip = "Chip <&> \"quoted\"";
  r.Platform.GPUs = {"gpu one", "gpu two"};
  // Above INT64_MAX, so reading it as a signed integer or as a double would change it.
  r.Platform.MemoryBytes = (1ull << 63) + 5;
  r.CPU.SingleCoreFPGFLOPS = 12.5;
  r.Memory.TriadMiBPerSecond = 1e-7;
  r.Disk.DirectIO = true;
  r.IO.Interfaces = {{"PCIe", 3, 63.0, "x16"}};
  r.IO.Notes = {"note"};
  GPUResult g;
  g.Available = true;
  g.DeviceCopyGBps = 300;
  r.GPU = g;
  AIResult ai;
  ai.Available = true;
  // The second entry has no iterations, so a document from the writer lacks that key there, and
  // the completeness check must accept this.
  ai.Gemm = {{"fp16", 120.5, 10}, {"int8", 400, 0}};
  ai.MemoryTotalBytes = 1ull << 34;
  r.AI = ai;
  r.Warnings = {"w1", "w2"};
  return r;
}

TEST(JsonReport, ReadsBackWhatTheWriterWrites) {
  for (const Report& r : {minimalReport(), everyPartReport()}) {
    const std::string text = encodeOk(r);
    auto back = decodeReport(text);
    ASSERT_FALSE(back.err) << back.err.message();
    // Encoding the decoded report again compares the written members at once, including their
    // order and spelling. The checks that follow compare a few of them directly.
    EXPECT_EQ(encodeOk(back.value), text);
    EXPECT_EQ(back.value.GeneratedAt, r.GeneratedAt);
    EXPECT_EQ(back.value.Platform.MemoryBytes, r.Platform.MemoryBytes);
    EXPECT_EQ(back.value.AI.has_value(), r.AI.has_value());
    // The writer's own output must count as complete even for the minimal report, where many
    // omit-when-empty keys are absent.
    EXPECT_FALSE(checkReportComplete(nlohmann::json::parse(text)));
  }
}

TEST(JsonReport, StrictReaderNamesTheOffendingKey) {
  const struct {
    // A piece of the valid text and its replacement. The last row turns platform into a list and
    // moves its former content under the unknown key x, so the document stays valid JSON and the
    // type is the sole error. February 30 has the right form but is no real date.
    std::string from, to, wantInError;
  } cases[] = {
      {"\"workers\":8", "\"workers\":\"8\"", "\"cpu.workers\""},
      {"\"workers\":8", "\"workers\":8.5", "\"cpu.workers\""},
      {"\"logical_cores\":8", "\"logical_cores\":true", "\"platform.logical_cores\""},
      {"\"direct_io\":false", "\"direct_io\":0", "\"disk.direct_io\""},
      {"\"generated_at\":\"2026-09-07T08:15:30Z\"", "\"generated_at\":\"2026-09-07 08:15:30\"", "\"generated_at\""},
      {"\"generated_at\":\"2026-09-07T08:15:30Z\"", "\"generated_at\":\"2026-02-30T08:15:30Z\"", "\"generated_at\""},
      {"\"platform\":{", "\"platform\":[],\"x\":{", "\"platform\""},
  };
  Report base = minimalReport();
  // Puts "workers":8 into the text, which the first two rows look for. The memory section still
  // has 0 workers, so the edit hits the cpu section.
  base.CPU.Workers = 8;
  const std::string text = encodeOk(base);
  for (const auto& c : cases) {
    std::string bad = text;
    const size_t at = bad.find(c.from);
    // Stops when the text to replace is gone, for example after a change to the sample report;
    // otherwise replace would throw on the invalid position.
    ASSERT_NE(at, std::string::npos) << c.from;
    bad.replace(at, c.from.size(), c.to);
    auto r = decodeReport(bad);
    ASSERT_TRUE(r.err) << bad;
    EXPECT_NE(r.err.message().find(c.wantInError), std::string::npos) << r.err.message();
  }
}

// checkReportComplete looks at which keys are present, not at their types. A key that the writer
// puts out even at 0 must be there, and one that it leaves out when empty may be absent.
TEST(JsonReport, CompletenessNamesTheFirstMissingKey) {
  nlohmann::json doc = nlohmann::json::parse(encodeOk(everyPartReport()));
  doc["memory"].erase("triad_mib_s");
  EXPECT_EQ(checkReportComplete(doc).message(), "json: missing key \"memory.triad_mib_s\"");
  // Parsed afresh so that the key erased before does not mask the next one.
  doc = nlohmann::json::parse(encodeOk(everyPartReport()));
  // Erased in the second entry, so the message shows that the elements of a list are checked one
  // by one and named by their index.
  doc["ai"]["gemm"][1].erase("tflops");
  EXPECT_EQ(checkReportComplete(doc).message(), "json: missing key \"ai.gemm[1].tflops\"");
  doc = nlohmann::json::parse(encodeOk(everyPartReport()));
  doc.erase("gpu");  // omit-when-empty sections may be absent
  doc["platform"].erase("chip");
  EXPECT_FALSE(checkReportComplete(doc));
}

// The parser takes back what timestampText writes: a capital T, a final Z and, after a dot, one to
// nine digits of fraction. That is narrower than RFC 3339, which also allows an offset such as
// +00:00.
TEST(JsonTimestamp, ParsesTheWrittenFormOnly) {
  const auto t = sys_days{2026y / 9 / 7} + 8h + 15min + 30s;
  EXPECT_EQ(parseTimestamp("2026-09-07T08:15:30Z"), t);
  EXPECT_EQ(parseTimestamp("2026-09-07T08:15:30.5Z"), t + 500ms);
  EXPECT_EQ(parseTimestamp("2026-09-07T08:15:30.000000001Z"), t + 1ns);
  // timestampText gives the bare text; the quotes seen in the writer tests belong to the JSON
  // string.
  EXPECT_EQ(timestampText(t + 120ms), "2026-09-07T08:15:30.12Z");
  for (const char* bad :
       {"2026-09-07T08:15:30", "2026-09-07T08:15:30+00:00", "2026-09-07T08:15:30.Z", "2026-09-07T08:15:30.1234567891Z",
        "2026-13-07T08:15:30Z", "2026-09-07T24:00:00Z", "2026-09-07t08:15:30Z", "2026-09-07T08:15:30Zx", ""}) {
    // Wrong form and impossible values, such as month 13 or hour 24, both give an empty result. So
    // does a character after the Z, which shows that the whole text must be used up.
    EXPECT_FALSE(parseTimestamp(bad)) << bad;
  }
}

}  // namespace
