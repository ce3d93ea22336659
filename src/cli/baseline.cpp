// SPDX-License-Identifier: Apache-2.0
#include "baseline.hpp"

#include <cmath>
#include <fstream>
#include <sstream>

#include "figure_table.hpp"
#include "http_client.hpp"
#include "json.hpp"
#include "noise.hpp"
#include "report.hpp"
#include "util.hpp"

namespace {

// A baseline is a report; one much larger is not one of ours.
constexpr std::streamsize kMaxBaselineBytes = 16 << 20;

// Written as a negation so that NaN counts as not measured, along with zero and negative values.
std::string valueText(const FigureChange& c, double v) {
  if (!(v > 0)) return "not measured";
  return formatFixed(v, c.Info->Decimals) + " " + std::string(c.Info->Unit);
}

// Empty unless both runs measured the figure. Only the plus sign is added by hand, as a negative
// number brings its own: 3.24 gives "+3.2%".
std::string changeText(const FigureChange& c) {
  if (!(c.Baseline > 0 && c.Current > 0)) return "";
  std::string s = c.ChangePercent >= 0 ? "+" : "";
  s += formatFixed(c.ChangePercent, 1);
  s += '%';
  return s;
}

// The order of the tests matters: a regression is also Worse, so it has to be answered before the
// milder verdicts.
std::string verdictOf(const FigureChange& c) {
  if (c.Regression) return "worse";
  if (!(c.Baseline > 0 && c.Current > 0)) return "not compared";
  if (c.Worse && c.WithinNoise) return "worse, within noise";
  return c.Worse ? "worse, within the limit" : "same or better";
}

std::string worseList(const BaselineComparison& c) {
  std::string out;
  for (const auto& ch : c.Changes)
    if (ch.Regression) {
      if (!out.empty()) out += ", ";
      out += ch.Info->Label;
    }
  return out;
}

std::string jsonString(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

// The JSON library writes the number independently of the locale, and a value that is not finite
// as null.
std::string jsonNumber(double v) { return nlohmann::json(v).dump(); }

}  // namespace

namespace {

// Decides between fetching and opening a file; the match is case-sensitive, and anything else is
// taken for a file name.
bool isURL(const std::string& source) { return source.rfind("http://", 0) == 0 || source.rfind("https://", 0) == 0; }

// The report page's URL that -submit prints names a stored report whose JSON
// is at .../api/reports/SLUG on the same server (which may live under a path).
std::string reportJsonURL(const std::string& url) {
  // Relies on isURL having found "://" in the text.
  const size_t authority = url.find("://") + 3;
  const size_t path = url.find('/', authority);
  if (path == std::string::npos) return url;
  const size_t end = url.find_first_of("?#", path);
  const std::string p = url.substr(path, end == std::string::npos ? std::string::npos : end - path);
  // The slug must be the last, non-empty part of the path: "/bench/r/abc?x=1" becomes
  // "/bench/api/reports/abc", while "/r/" and "/r/abc/x" leave the URL as it was given.
  const size_t r = p.rfind("/r/");
  if (r == std::string::npos || r + 3 >= p.size() || p.find('/', r + 3) != std::string::npos) return url;
  return url.substr(0, path) + p.substr(0, r) + "/api/reports/" + p.substr(r + 3);
}

Result<std::string> readBaselineFile(const std::string& source) {
  Result<std::string> r;
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    // A failed open need not set errno, so a missing file is assumed when it is zero.
    r.err = Error::fromErrno("cannot read", errno ? errno : ENOENT);
    return r;
  }
  // Room for one byte beyond the limit lets loadBaseline tell a file of exactly 16 MiB, which
  // passes, from a larger one.
  r.value.assign(static_cast<size_t>(kMaxBaselineBytes) + 1, '\0');
  in.read(r.value.data(), kMaxBaselineBytes + 1);
  if (in.bad()) r.err = Error("cannot read");
  // A shorter file sets the stream's eof and fail bits but not bad, so it is no error; the buffer
  // is cut to what was read.
  r.value.resize(static_cast<size_t>(in.gcount()));
  return r;
}

Result<std::string> fetchBaseline(const std::string& url) {
  Result<std::string> r;
  HttpCall call;
  call.URL = reportJsonURL(url);
  call.Headers = {"Accept: application/json"};
  call.MaxReplyBytes = static_cast<size_t>(kMaxBaselineBytes) + 1;
  auto answer = httpCall(call);
  if (answer.err) {
    r.err = answer.err;
    return r;
  }
  // The server's own reason is added to the status when its reply holds one. Control characters
  // are escaped because that text comes from outside and ends up in a message.
  if (answer.value.Status != 200) {
    const std::string why = decodeSubmitResponse(answer.value.Body).Error;
    const std::string status = httpStatusText(answer.value.Status, answer.value.Phrase);
    r.err = Error(escapeControls(why.empty() ? status : status + ": " + why));
    return r;
  }
  r.value = std::move(answer.value.Body);
  return r;
}

}  // namespace

Result<Report> loadBaseline(const std::string& source) {
  Result<Report> r;
  const std::string what = "-baseline " + escapeControls(source) + ": ";
  Result<std::string> text = isURL(source) ? fetchBaseline(source) : readBaselineFile(source);
  if (text.err) {
    r.err = text.err.wrap(what);
    return r;
  }
  if (text.value.size() > static_cast<size_t>(kMaxBaselineBytes)) {
    r.err = Error(what + "not a torvane report: larger than 16 MiB");
    return r;
  }
  // The steps run in order and the first error is kept: the text must be one JSON object, then
  // complete, then readable as a report, and only then is its name looked at.
  const Result<nlohmann::json> obj = parseOneObject(text.value);
  Error e = obj.err ? obj.err : checkReportComplete(obj.value);
  if (!e) {
    r = readReport(obj.value);
    e = r.err;
  }
  if (!e && r.value.Name != "torvane") e = Error("its \"name\" is not \"torvane\"");
  if (e) {
    // readReport may have filled part of the value, so it is emptied to keep a failed load from
    // looking like a report.
    r.value = {};
    r.err = e.wrap(what + "not a torvane report: ");
  }
  return r;
}

// A figure measured by only one run is listed but cannot regress. Source is not set here, so the
// caller must fill it in before the result is printed.
BaselineComparison compareWithBaseline(const Report& baseline, const Report& current, double maxRegressionPercent) {
  BaselineComparison out;
  out.MaxRegressionPercent = maxRegressionPercent;
  for (size_t i = 0; i < kFigureCount; ++i) {
    const Figure& f = kFigures[i];
    FigureChange c;
    c.Info = &f;
    c.Baseline = f.Get(baseline);
    c.Current = f.Get(current);
    if (!(c.Baseline > 0) && !(c.Current > 0)) continue;  // neither measured it: nothing to say
    if (c.Baseline > 0 && c.Current > 0) {
      c.ChangePercent = (c.Current - c.Baseline) / c.Baseline * 100;
      // Turns the sign so that positive means worse. From 200 to 180 the change is -10%: worse by
      // 10 where higher is better, but better by 10 where lower is.
      const double worseBy = f.LowerIsBetter ? c.ChangePercent : -c.ChangePercent;
      c.Worse = worseBy > 0;
      // Repeated runs carry their values: a difference the rank test (or
      // overlapping ranges) cannot tell from noise fails no job.
      c.WithinNoise = withinNoise(figureSample(baseline, i, c.Baseline), figureSample(current, i, c.Current));
      // The limit itself is still allowed: worse by exactly 10 with a limit of 10 is no
      // regression.
      c.Regression = worseBy > maxRegressionPercent && !c.WithinNoise;
    }
    out.Regressed = out.Regressed || c.Regression;
    out.Changes.push_back(c);
  }
  return out;
}

std::string baselineText(const BaselineComparison& c) {
  std::string out = "\n=== Baseline ===\n";
  out += formatKV("Baseline", c.Source);
  for (const auto& ch : c.Changes) {
    std::string value = valueText(ch, ch.Baseline) + " -> " + valueText(ch, ch.Current);
    if (const std::string change = changeText(ch); !change.empty()) value += "  (" + change + ")";
    value += "  " + verdictOf(ch);
    out += formatKV(std::string(ch.Info->Label), value);
  }
  const std::string limit = formatFixed(c.MaxRegressionPercent, 1) + "%";
  out += formatKV("Verdict", c.Regressed ? "worse by more than " + limit + ": " + worseList(c)
                                         : "no figure worse by more than " + limit);
  out += "\n";
  return out;
}

std::string baselineMarkdown(const BaselineComparison& c) {
  // A bare pipe would start a new cell and a line break would end the table row, so the one is
  // escaped and the other becomes a space.
  auto cell = [](std::string s) {
    std::string out;
    for (char ch : s) {
      if (ch == '|')
        out += "\\|";
      else if (ch == '\n' || ch == '\r')
        out += ' ';
      else
        out += ch;
    }
    return out;
  };
  const std::string limit = formatFixed(c.MaxRegressionPercent, 1) + "%";
  std::string out = "### torvane against its baseline\n\n";
  out += c.Regressed ? "**Worse by more than " + limit + ":** " + cell(worseList(c)) + "\n\n"
                     : "No figure worse by more than " + limit + ".\n\n";
  // The last column has no heading and carries the verdict.
  out += "| Figure | Baseline | This run | Change | |\n|---|---:|---:|---:|---|\n";
  for (const auto& ch : c.Changes)
    out += "| " + cell(std::string(ch.Info->Label)) + " | " + cell(valueText(ch, ch.Baseline)) + " | " +
           cell(valueText(ch, ch.Current)) + " | " + changeText(ch) + " | " + verdictOf(ch) + " |\n";
  out += "\nBaseline: " + cell(c.Source) + "\n";
  return out;
}

// The indentation and the missing final newline fit an object nested one level inside a larger
// document, which the caller writes around it.
std::string baselineJSON(const BaselineComparison& c) {
  std::string out = "{\n    \"source\": " + jsonString(c.Source) +
                    ",\n    \"max_regression_percent\": " + jsonNumber(c.MaxRegressionPercent) +
                    ",\n    \"regressed\": " + (c.Regressed ? "true" : "false") + ",\n    \"figures\": [";
  for (size_t i = 0; i < c.Changes.size(); ++i) {
    const auto& ch = c.Changes[i];
    out += std::string(i ? "," : "") + "\n      {\"name\": " + jsonString(ch.Info->Name);
    // A figure that was not measured is null and not 0, so that a reader cannot take it for a
    // result.
    out += ", \"baseline\": " + (ch.Baseline > 0 ? jsonNumber(ch.Baseline) : "null");
    out += ", \"current\": " + (ch.Current > 0 ? jsonNumber(ch.Current) : "null");
    out += ", \"change_percent\": " + (ch.Baseline > 0 && ch.Current > 0 ? jsonNumber(ch.ChangePercent) : "null");
    out += std::string(", \"within_noise\": ") + (ch.WithinNoise ? "true" : "false");
    out += std::string(", \"regression\": ") + (ch.Regression ? "true" : "false") + "}";
  }
  // Without figures the array closes on its own line as "[]"; otherwise the bracket goes under the
  // last entry.
  out += c.Changes.empty() ? "]\n  }" : "\n    ]\n  }";
  return out;
}
