// SPDX-License-Identifier: Apache-2.0
// The JSON writer on records filled with arbitrary strings and numbers. With
// only finite numbers the output must be JSON that nlohmann reads back to the
// same values, in the fixed number, string and layout forms; with a NaN or an
// infinity anywhere the encoding must fail, produce nothing, and name the
// first such value in writing order.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "json.hpp"
#include "record_gen.hpp"

namespace {

using fuzz::Gen;
using nlohmann::json;
using nlohmann::ordered_json;

// Every number token outside strings has the writer's form: shortest digits,
// plain decimal for magnitudes 0 and [1e-6, 1e21), otherwise exponent form
// with "e", a sign and no leading exponent zeros; no point in integral values.
void checkNumberForms(const std::string& doc) {
  // Digits inside strings must not be taken for numbers, so the scan tracks whether it is between
  // quotes.
  bool inString = false;
  for (size_t i = 0; i < doc.size(); ++i) {
    const char c = doc[i];
    if (inString) {
      // Skips the escaped character as well, so the quote in \" does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
      continue;
    }
    // Outside strings only a number can start with a minus or a digit; true, false and null
    // contain neither, so their letters are passed over here.
    if (c != '-' && (c < '0' || c > '9')) continue;
    size_t end = i;
    while (end < doc.size() && std::string_view("+-.0123456789eE").find(doc[end]) != std::string_view::npos) ++end;
    const std::string tok = doc.substr(i, end - i);
    // Leaves i on the token's last character, and the loop's own increment then moves past it.
    i = end - 1;
    const double v = std::strtod(tok.c_str(), nullptr);
    const double mag = std::fabs(v);
    const size_t e = tok.find_first_of("eE");
    // Without an exponent e is npos, and substr then returns the whole token.
    const std::string mant = tok.substr(0, e);
    if (e != std::string::npos) {
      // The length test comes before the indexing, so a token cut off after "e" fails instead of
      // being read past its end. "1e+21" passes; "1e21" lacks the sign and "1e-07" has a leading
      // zero.
      FUZZ_CHECK(tok[e] == 'e' && e + 2 < tok.size() && (tok[e + 1] == '+' || tok[e + 1] == '-') && tok[e + 2] != '0',
                 "malformed exponent in " + tok);
      FUZZ_CHECK(v != 0 && (mag < 1e-6 || mag >= 1e21), "exponent form inside the plain range: " + tok);
    } else if (v != 0) {
      FUZZ_CHECK(mag >= 1e-6 && mag < 1e21, "plain form outside its range: " + tok);
    }
    const size_t dot = mant.find('.');
    if (dot != std::string::npos) {
      FUZZ_CHECK(mant.back() != '0' && mant.back() != '.', "trailing zero or point in " + tok);
      // Only plain tokens are held to this: 1.5e+21 is integral too, but its mantissa needs the
      // point.
      FUZZ_CHECK(e != std::string::npos || v != std::trunc(v), "integral value with a point: " + tok);
    }
  }
}

// generated_at is RFC 3339 UTC with up to nine fraction digits, trailing
// zeros removed, and denotes the record's time exactly.
void checkTimestamp(const std::string& text, std::chrono::sys_time<std::chrono::nanoseconds> want) {
  using namespace std::chrono;
  // Reads n decimal digits starting at an offset. The bounds are checked before any character is
  // read, and a sign or a space is refused, which a library conversion might accept.
  auto digits = [&](size_t at, size_t n) {
    FUZZ_CHECK(at + n <= text.size(), "short timestamp " + text);
    long v = 0;
    for (size_t k = at; k < at + n; ++k) {
      FUZZ_CHECK(text[k] >= '0' && text[k] <= '9', "timestamp " + text);
      v = v * 10 + (text[k] - '0');
    }
    return v;
  };
  // Twenty characters is the length without a fraction, as in 2024-01-02T03:04:05Z. The size is
  // tested first so that the fixed positions can be indexed.
  FUZZ_CHECK(text.size() >= 20 && text[4] == '-' && text[7] == '-' && text[10] == 'T' && text[13] == ':' &&
                 text[16] == ':' && text.back() == 'Z',
             "timestamp shape " + text);
  const year_month_day ymd{year(static_cast<int>(digits(0, 4))), month(static_cast<unsigned>(digits(5, 2))),
                           day(static_cast<unsigned>(digits(8, 2)))};
  FUZZ_CHECK(ymd.ok(), "impossible date " + text);
  long frac = 0;
  if (text.size() > 20) {
    FUZZ_CHECK(text[19] == '.', "timestamp fraction " + text);
    // The 21 characters are the 19 up to the seconds, the point and the Z. A text ending in
    // "05.25Z" has 23 characters, so n is 2.
    const size_t n = text.size() - 21;
    FUZZ_CHECK(n >= 1 && n <= 9 && text[text.size() - 2] != '0', "timestamp fraction digits " + text);
    frac = digits(20, n);
    // Scales the fraction to nanoseconds: ".25" is read as 25 with n = 2, and seven
    // multiplications give 250000000.
    for (size_t k = n; k < 9; ++k) frac *= 10;
  }
  // Compared as seconds and nanoseconds: near the ends of the range the
  // whole-second part alone is not representable in nanoseconds.
  const sys_seconds got = sys_days(ymd) + hours(digits(11, 2)) + minutes(digits(14, 2)) + seconds(digits(17, 2));
  int64_t wantSecs = want.time_since_epoch().count() / 1'000'000'000;
  long wantFrac = want.time_since_epoch().count() % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder, while the
  // text counts its fraction forward from the earlier second. For -1 ns, 0 s and -1 ns become -1 s
  // and 999999999 ns.
  if (wantFrac < 0) wantFrac += 1'000'000'000, --wantSecs;
  FUZZ_CHECK(got.time_since_epoch().count() == wantSecs && frac == wantFrac,
             "timestamp " + text + " is not the record's time");
}

// What holds for both forms of one document.
void checkDocument(const std::string& compact, const std::string& indented) {
  FUZZ_CHECK(!compact.empty() && compact.back() == '}', "compact form does not end with }");
  FUZZ_CHECK(indented.size() >= 2 && indented.back() == '\n' && indented[indented.size() - 2] == '}',
             "indented form does not end with }\\n");
  // This also rules out line breaks between members, since a newline is below 0x20.
  for (unsigned char c : compact) FUZZ_CHECK(c >= 0x20, "raw control byte in the compact form");
  FUZZ_CHECK(compact.find_first_of("<>&") == std::string::npos, "unescaped <, > or & in " + compact);
  FUZZ_CHECK(compact.find("\xE2\x80\xA8") == std::string::npos && compact.find("\xE2\x80\xA9") == std::string::npos,
             "raw U+2028 or U+2029");
  json a, b;
  try {
    a = json::parse(compact);
    b = json::parse(indented);
  } catch (const json::exception& e) {
    fuzz::fail("json::parse", __FILE__, __LINE__, std::string(e.what()) + "\n" + compact);
  }
  // Parsed values are compared, so layout does not matter but a changed member or value does.
  FUZZ_CHECK(a == b, "the two forms differ:\n" + compact + "\n" + indented);
  FUZZ_CHECK(a.is_object(), "not an object");
  // Only the compact text is scanned for number forms; the indented one is held to equal values by
  // the comparison above.
  checkNumberForms(compact);
}

void checkStrings(const json& obj, const char* key, const std::string& want) {
  // A well-formed string comes back unchanged; others had U+FFFD put in.
  if (!fuzz::validUtf8(want)) return;
  const auto it = obj.find(key);
  // An empty string may be left out or written as "", so both are accepted; any other string must
  // be present.
  FUZZ_CHECK(want.empty() ? it == obj.end() || *it == want : it != obj.end() && *it == want,
             std::string("string member ") + key + " differs from " + fuzz::quoted(want));
}

// Encodes one generated report in both styles. Whether the generator put in a non-finite number
// decides what is expected: the same error from both styles, or two documents that are compared
// and then checked against the record's fields.
void checkReport(Gen& g) {
  const Report rep = g.report();
  const auto compact = encodeReport(rep, JsonStyle::Compact);
  const auto indented = encodeReport(rep, JsonStyle::Indented);
  // Meaningful only after g.report() has run, because the record's numbers are drawn there.
  if (g.firstNonFinite) {
    for (const auto* r : {&compact, &indented}) {
      FUZZ_CHECK(r->err && r->value.empty(), "a non-finite number was encoded: " + r->value);
      FUZZ_CHECK(r->err.message() == "json: unsupported value: " + *g.firstNonFinite,
                 "error " + fuzz::quoted(r->err.message()) + " does not name " + *g.firstNonFinite);
    }
    return;
  }
  FUZZ_CHECK(!compact.err && !indented.err, "finite report refused: " + compact.err.message());
  checkDocument(compact.value, indented.value);

  // ordered_json keeps members in document order; plain json sorts them by key, which would hide a
  // wrong order.
  const ordered_json doc = ordered_json::parse(compact.value);
  static const std::vector<std::string> order = {
      "name", "version", "generated_at", "duration_seconds", "platform",   "cpu",   "memory", "disk",
      "io",   "gpu",     "ai",           "warnings",         "conditions", "repeat"};
  size_t next = 0;
  // next only moves forward, so absent optional members are skipped: without "gpu" the walk goes
  // from "io" straight to "ai". A key that is unknown, or that belongs before the previous one,
  // runs next to the end of the list.
  for (const auto& [k, v] : doc.items()) {
    while (next < order.size() && order[next] != k) ++next;
    FUZZ_CHECK(next < order.size(), "top-level key out of order or unknown: " + k);
  }
  // Nine members are always written, name to disk plus io. The five others add one each when
  // present, so a full report has 14, the length of the order list.
  FUZZ_CHECK(doc.size() == size_t{9} + rep.GPU.has_value() + rep.AI.has_value() + !rep.Warnings.empty() +
                               rep.Conditions.has_value() + rep.Repeat.has_value(),
             "wrong top-level members in " + compact.value);
  const json v = json::parse(compact.value);
  // Exact equality is intended here: the written digits must read back to the very same double.
  FUZZ_CHECK(v.at("duration_seconds").get<double>() == rep.DurationSeconds, "duration_seconds changed");
  const json& p = v.at("platform");
  FUZZ_CHECK(p.at("memory_bytes").get<uint64_t>() == rep.Platform.MemoryBytes, "memory_bytes changed");
  FUZZ_CHECK(p.at("logical_cores").get<int64_t>() == rep.Platform.LogicalCores, "logical_cores changed");
  FUZZ_CHECK(v.at("memory").at("triad_mib_s").get<double>() == rep.Memory.TriadMiBPerSecond, "triad_mib_s changed");
  checkStrings(v, "name", rep.Name);
  checkStrings(p, "hostname", rep.Platform.Hostname);
  checkStrings(p, "chip", rep.Platform.Chip);
  checkTimestamp(v.at("generated_at").get<std::string>(), rep.GeneratedAt);
}

// Sends one AI result through the writer and back through decodeAIResult in each style. Unlike
// checkReport, it tests the writer against the project's own reader as well as nlohmann.
void checkAIResult(Gen& g) {
  const AIResult ai = g.ai();
  std::string forms[2];
  for (JsonStyle style : {JsonStyle::Compact, JsonStyle::Indented}) {
    const auto r = encodeAIResult(ai, style);
    // The comparison is used as an index: compact goes to 0 and indented to 1.
    forms[style == JsonStyle::Indented] = r.value;
    if (g.firstNonFinite) {
      FUZZ_CHECK(r.err && r.value.empty(), "a non-finite number was encoded: " + r.value);
      FUZZ_CHECK(r.err.message() == "json: unsupported value: " + *g.firstNonFinite,
                 "error " + fuzz::quoted(r.err.message()) + " does not name " + *g.firstNonFinite);
      continue;
    }
    FUZZ_CHECK(!r.err, "finite AI result refused: " + r.err.message());
    const auto back = decodeAIResult(r.value);
    FUZZ_CHECK(!back.err, "the strict reader refuses the writer's output: " + back.err.message() + "\n" + r.value);
    const AIResult& b = back.value;
    // Plain == works for the doubles because records with a NaN have already left through the
    // continue above. The Gemm sizes are compared here so that the loop below can index both
    // vectors.
    FUZZ_CHECK(b.Available == ai.Available && b.MemoryTotalBytes == ai.MemoryTotalBytes && b.GemmN == ai.GemmN &&
                   b.DeviceCopyGBps == ai.DeviceCopyGBps && b.UploadGBps == ai.UploadGBps &&
                   b.DownloadGBps == ai.DownloadGBps && b.DurationSeconds == ai.DurationSeconds &&
                   b.Gemm.size() == ai.Gemm.size(),
               "a number changed on the way through:\n" + r.value);
    for (size_t i = 0; i < ai.Gemm.size(); ++i) {
      FUZZ_CHECK(b.Gemm[i].TFLOPS == ai.Gemm[i].TFLOPS && b.Gemm[i].Iterations == ai.Gemm[i].Iterations,
                 "a gemm entry changed:\n" + r.value);
      // Ill-formed text is not expected to come back unchanged, so only valid UTF-8 is compared,
      // here and for the four strings below.
      if (fuzz::validUtf8(ai.Gemm[i].Precision))
        FUZZ_CHECK(b.Gemm[i].Precision == ai.Gemm[i].Precision, "precision changed:\n" + r.value);
    }
    for (auto [x, y] : {std::pair{&ai.Backend, &b.Backend}, std::pair{&ai.Device, &b.Device},
                        std::pair{&ai.Notes, &b.Notes}, std::pair{&ai.CUDAVersion, &b.CUDAVersion}}) {
      if (fuzz::validUtf8(*x)) FUZZ_CHECK(*x == *y, "string changed: " + fuzz::quoted(*x));
    }
  }
  // Has to wait until the loop has filled both forms; after a refused encoding they are empty and
  // there is nothing to parse.
  if (!g.firstNonFinite) checkDocument(forms[0], forms[1]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Gen g{fuzz::Reader(data, size), {}};
  // The low bit of one byte drawn from the input picks the record: odd for an AI result, even for
  // a full report. It is drawn before the record is generated from the same reader, so moving it
  // would change what existing inputs mean.
  if (g.in.byte() & 1) {
    checkAIResult(g);
  } else {
    checkReport(g);
  }
  return 0;
}
