#include "entry.hpp"

#include <cerrno>
#include <cstring>

#include "flags.hpp"
#include "json.hpp"
#include "openmetrics.hpp"
#include "report.hpp"
#include "submit.hpp"
#include "version.hpp"

namespace {

// Writes all of text and flushes; the error names what refused it.
Error writeAll(std::FILE* f, const std::string& text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fflush(f) != 0)
    return Error::fromErrno("write /dev/stdout", errno ? errno : EIO);
  return {};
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

  if (!opts.OpenMetrics.empty()) {
    if (const Error e = checkMetricsPath(opts.OpenMetrics)) {
      std::fprintf(err, "%s\n", e.message().c_str());
      return 2;
    }
  }

  const Result<Report> result = run(opts);
  if (result.err) {
    std::fprintf(err, "%s\n", result.err.message().c_str());
    return 1;
  }
  const Report& report = result.value;

  if (opts.JSON) {
    // Encoded in full first, so a failure writes nothing to standard output.
    const Result<std::string> doc = encodeReport(report, JsonStyle::Indented);
    Error e = doc.err ? doc.err : writeAll(out, doc.value);
    if (e) {
      std::fprintf(err, "%s\n", e.message().c_str());
      return 1;
    }
  } else {
    printTextReport(report, out);
  }

  int status = 0;
  if (!opts.OpenMetrics.empty()) {
    if (const Error e = writeMetricsFile(opts.OpenMetrics, report)) {
      std::fprintf(err, "%s\n", e.message().c_str());
      status = 1;
    }
  }

  if (opts.Submit) {
    const Result<std::string> submitted = submitReport(opts.Server, report);
    if (submitted.err) {
      std::fprintf(err, "submit failed: %s\n", submitted.err.message().c_str());
      return 2;
    }
    std::fprintf(out, "Submitted: %s\n", submitted.value.c_str());
    std::fflush(out);
  }
  return status;
}
