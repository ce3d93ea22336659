// SPDX-License-Identifier: Apache-2.0
#include "entry.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "baseline.hpp"
#include "flags.hpp"
#include "json.hpp"
#include "openmetrics.hpp"
#include "redact.hpp"
#include "report.hpp"
#include "submit.hpp"
#include "util.hpp"
#include "version.hpp"

namespace {

// Writes all of text and flushes; the error names what refused it.
Error writeAll(std::FILE* f, const std::string& text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fflush(f) != 0)
    return Error::fromErrno("write /dev/stdout", errno ? errno : EIO);
  return {};
}

// A percentage from 0 to 1000, written as a plain decimal number.
bool parsePercent(const std::string& s, double& out) {
  if (s.empty() || s.find_first_not_of("0123456789.") != std::string::npos) return false;
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size() && out >= 0 && out <= 1000;
}

// Appends CI's job summary when the runner names one; a summary that cannot
// be written is only a note, the comparison itself was printed.
void appendStepSummary(const std::string& markdown, std::FILE* err) {
  const char* path = std::getenv("GITHUB_STEP_SUMMARY");
  if (!path || !*path) return;
  std::FILE* f = std::fopen(path, "a");
  if (!f || std::fputs(markdown.c_str(), f) < 0 || std::fclose(f) != 0)
    std::fprintf(err, "GITHUB_STEP_SUMMARY %s: cannot append the baseline table\n", path);
}

// The environment variable that holds a bearer token: a report's delete
// token for -delete, a fleet's submit token for -submit. Never a flag, so
// that it stays out of process listings.
constexpr const char* kTokenVariable = "TORVANE_TOKEN";

std::string tokenFromEnvironment() {
  const char* t = std::getenv(kTokenVariable);
  return t ? t : "";
}

// The submission's bearer token: TORVANE_TOKEN, else the systemd credential
// "torvane-token" of the unit that runs us (the nightly unit's LoadCredential=),
// which, unlike an environment file, only the unit's user can read.
std::string submitToken() {
  if (std::string t = tokenFromEnvironment(); !t.empty()) return t;
  const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
  if (!dir || !*dir) return "";
  return readTrimmed(std::string(dir) + "/torvane-token");
}

// -delete URL: the message and exit status of each answer.
int deleteAndReport(const std::string& url, std::FILE* out, std::FILE* err) {
  const std::string token = tokenFromEnvironment();
  if (token.empty()) {
    std::fprintf(err, "-delete needs the report's delete token in the environment variable %s\n", kTokenVariable);
    return 2;
  }
  const Result<DeleteOutcome> r = deleteReport(url, token);
  const std::string shown = escapeControls(url);
  if (r.err) {
    std::fprintf(err, "delete failed: %s\n", r.err.message().c_str());
    return 2;
  }
  switch (r.value) {
    case DeleteOutcome::Deleted:
      std::fprintf(out, "Deleted: %s\n", shown.c_str());
      std::fflush(out);
      return 0;
    case DeleteOutcome::Refused:
      std::fprintf(err, "delete refused: %s is not the delete token of %s\n", kTokenVariable, shown.c_str());
      return 4;
    case DeleteOutcome::NotFound:
      std::fprintf(err, "delete failed: the server has no report %s\n", shown.c_str());
      return 5;
    case DeleteOutcome::AlreadyDeleted:
      std::fprintf(err, "delete: %s was already deleted\n", shown.c_str());
      return 6;
  }
  return 2;
}

}  // namespace

int runEntryPoint(const std::vector<std::string>& argv, const RunFunction& run, std::FILE* out, std::FILE* err) {
  const std::string program = argv.empty() ? "torvane" : argv[0];
  const std::vector<std::string> args(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());

  const ParsedFlags parsed = parseFlags(args);
  switch (parsed.Outcome) {
    case ParseOutcome::Help:
      std::fputs(usageText(program).c_str(), err);
      return 0;
    case ParseOutcome::Error:
      std::fprintf(err, "%s\n%s", parsed.Message.c_str(), usageText(program).c_str());
      return 2;
    case ParseOutcome::Run:
      break;
  }
  const Options& opts = parsed.Opts;

  if (opts.Version) {
    std::fprintf(out, "%s\n", programVersion);
    std::fflush(out);
    return 0;
  }

  if (!opts.Delete.empty()) return deleteAndReport(opts.Delete, out, err);

  if (!opts.OpenMetrics.empty()) {
    if (const Error e = checkMetricsPath(opts.OpenMetrics)) {
      std::fprintf(err, "%s\n", e.message().c_str());
      return 2;
    }
  }

  // The baseline is read before the run: a wrong file should not cost one.
  std::optional<Report> baseline;
  double maxRegression = 10;
  if (!parsePercent(opts.MaxRegression, maxRegression)) {
    std::fprintf(err, "invalid value \"%s\" for flag -max-regression: must be a percentage from 0 to 1000\n%s",
                 escapeControls(opts.MaxRegression).c_str(), usageText(program).c_str());
    return 2;
  }
  if (!opts.Baseline.empty()) {
    Result<Report> b = loadBaseline(opts.Baseline);
    if (b.err) {
      std::fprintf(err, "%s\n", escapeControls(b.err.message()).c_str());
      return 2;
    }
    baseline = std::move(b.value);
  }

  Result<Report> result = run(opts);
  if (result.err) {
    std::fprintf(err, "%s\n", result.err.message().c_str());
    return 1;
  }
  // Before anything is printed, written or sent.
  if (opts.Redact) redactReport(result.value, redactionFactsAt("/", result.value));
  const Report& report = result.value;

  std::optional<BaselineComparison> comparison;
  if (baseline) {
    comparison = compareWithBaseline(*baseline, report, maxRegression);
    comparison->Source = opts.Baseline;
  }

  if (opts.JSON) {
    // Encoded in full first, so a failure writes nothing to standard output.
    Result<std::string> doc = encodeReport(report, JsonStyle::Indented);
    // The comparison is one more key after the report's own.
    if (!doc.err && comparison)
      doc.value.replace(doc.value.size() - 2, 2, ",\n  \"baseline\": " + baselineJSON(*comparison) + "\n}\n");
    Error e = doc.err ? doc.err : writeAll(out, doc.value);
    if (e) {
      std::fprintf(err, "%s\n", e.message().c_str());
      return 1;
    }
  } else {
    printTextReport(report, out);
    if (comparison) {
      const std::string table = baselineText(*comparison);
      std::fwrite(table.data(), 1, table.size(), out);
      std::fflush(out);
    }
  }
  if (comparison) appendStepSummary(baselineMarkdown(*comparison), err);

  int status = 0;
  if (!opts.OpenMetrics.empty()) {
    if (const Error e = writeMetricsFile(opts.OpenMetrics, report)) {
      std::fprintf(err, "%s\n", e.message().c_str());
      status = 1;
    }
  }

  if (opts.Submit) {
    const Result<Submitted> submitted = submitReport(opts.Server, report, {submitToken(), opts.Unlisted});
    if (submitted.err) {
      std::fprintf(err, "submit failed: %s\n", submitted.err.message().c_str());
      return 2;
    }
    std::fprintf(out, "Submitted: %s\n", submitted.value.URL.c_str());
    if (!submitted.value.DeleteToken.empty())
      std::fprintf(out, "To delete it: %s=%s %s -delete %s\n", kTokenVariable, submitted.value.DeleteToken.c_str(),
                   escapeControls(program).c_str(), submitted.value.URL.c_str());
    std::fflush(out);
  }
  if (status == 0 && comparison && comparison->Regressed) return 3;
  return status;
}
