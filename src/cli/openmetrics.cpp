// SPDX-License-Identifier: Apache-2.0
#include "openmetrics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <string_view>

#include "conditions.hpp"
#include "figure_table.hpp"
#include "prometheus_text.hpp"

namespace {

// A figure's unit as it is in the report, and its base unit in Prometheus'
// sense: the suffix the figure's name ends with, the metric's suffix, and the
// factor between the two.
struct BaseUnit {
  std::string_view Unit, NameSuffix, MetricSuffix;
  double Factor;
};
// A row applies only when both the unit and the name suffix match, because the suffix is cut off
// the name by its length. Factor multiplies the reported value: 2 MiB/s becomes 2 * 1048576 =
// 2097152 bytes per second.
constexpr BaseUnit kBaseUnits[] = {
    {"GFLOPS", "_gflops", "_flops", 1e9},
    {"TFLOPS", "_tflops", "_flops", 1e12},
    {"Gops/s", "_gops", "_ops_per_second", 1e9},
    {"TOPS", "_tops", "_ops_per_second", 1e12},
    {"MiB/s", "_mib_s", "_bytes_per_second", 1024.0 * 1024.0},
    {"GB/s", "_gb_s", "_bytes_per_second", 1e9},
    {"ns", "_ns", "_seconds", 1e-9},
    {"\xC2\xB5s", "_us", "_seconds", 1e-6},
};

// The result points into the static table, so it stays valid and nobody frees it. Null means no
// row fits, and metricsText then leaves the figure out.
const BaseUnit* baseUnitOf(const Figure& f) {
  for (const auto& u : kBaseUnits)
    if (u.Unit == f.Unit && f.Name.ends_with(u.NameSuffix)) return &u;
  return nullptr;
}

// Changes ASCII letters only and ignores the locale, so metric names come out the same on each
// machine.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// "torvane_" + section + the figure's name in base units:
// copy_mib_s -> torvane_memory_copy_bytes_per_second.
std::string metricName(const Figure& f, const BaseUnit& u) {
  std::string stem(f.Name.substr(0, f.Name.size() - u.NameSuffix.size()));
  const std::string section = lower(f.Section);
  // A stem that already starts with its section keeps it once: in section "memory", both "copy"
  // and "memory_copy" give "memory_copy".
  if (!stem.starts_with(section + "_")) stem = section + "_" + stem;
  return "torvane_" + stem + std::string(u.MetricSuffix);
}

void gauge(std::string& out, const std::string& name, const std::string& help) {
  prometheus::family(out, name, "gauge", help);
}

// The directory is cut from the text alone: "a.prom" gives ".", "/a.prom" gives "/", and
// "/x/a.prom" gives "/x".
std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

using prometheus::labelValue;
using prometheus::number;

std::string metricsText(const Report& r) {
  std::string out;
  for (const Figure& f : kFigures) {
    const BaseUnit* u = baseUnitOf(f);
    const double v = f.Get(r);
    // Written as !(v > 0) so that NaN is dropped too, since every comparison with NaN is false.
    if (!u || !(v > 0) || !std::isfinite(v)) continue;  // not measured: no sample, not a 0
    const std::string name = metricName(f, *u);
    gauge(out, name,
          std::string(f.Label) + ", measured in " + std::string(f.Unit) + " (report key " + std::string(f.Name) + ").");
    out += name + " " + number(v * u->Factor) + "\n";
  }

  gauge(out, "torvane_run_timestamp_seconds", "Start of the run, seconds since the epoch.");
  // The tick count is taken as nanoseconds: 1500000000 ticks become 1.5 seconds.
  const double start = static_cast<double>(r.GeneratedAt.time_since_epoch().count()) / 1e9;
  out += "torvane_run_timestamp_seconds " + number(start) + "\n";
  gauge(out, "torvane_run_duration_seconds", "Length of the whole run.");
  out += "torvane_run_duration_seconds " + number(r.DurationSeconds) + "\n";

  if (r.Conditions) {
    const std::pair<const char*, const std::optional<StageConditions>&> stages[] = {{"disk", r.Conditions->Disk},
                                                                                    {"compute", r.Conditions->Compute},
                                                                                    {"gpu", r.Conditions->GPU},
                                                                                    {"ai", r.Conditions->AI}};
    // Set at the first stage that has conditions, so the family's header is written once, ahead of
    // its samples, and not at all when no stage has any.
    bool any = false;
    for (const auto& [stage, c] : stages) {
      if (!c) continue;
      if (!any) gauge(out, "torvane_stage_disturbed", "1 when other load, steal or other I/O disturbed the stage.");
      any = true;
      out += std::string("torvane_stage_disturbed{stage=\"") + stage + "\"} " +
             (disturbanceWarnings(stage, *c).empty() ? "0" : "1") + "\n";
    }
  }

  gauge(out, "torvane_build_info", "The torvane version that measured, as a label; always 1.");
  out += "torvane_build_info{version=\"" + labelValue(r.Version) + "\"} 1\n";
  return out;
}

Error checkMetricsPath(const std::string& path) {
  if (path.empty() || path.back() == '/') return Error("-openmetrics " + path + ": not a file name");
  const std::string dir = directoryOf(path);
  // Creating the temporary file and renaming it need write and search permission on the directory;
  // the target's own permissions do not matter, as it is replaced, not opened.
  if (access(dir.c_str(), W_OK | X_OK) != 0) return Error::fromErrno("-openmetrics " + path + ": " + dir, errno);
  struct stat st;
  // rename cannot put a file over a directory. A failing stat is accepted here, since the file
  // need not exist yet.
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error("-openmetrics " + path + ": is a directory");
  return {};
}

Error writeMetricsFile(const std::string& path, const Report& report) {
  const std::string text = metricsText(report);
  // The collector reads only names ending in ".prom": the temporary name does not.
  std::string tmp = path + ".tmp.XXXXXX";
  // mkostemp replaces the X's inside tmp itself, so the later messages, the rename and the unlink
  // use the real name.
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Error::fromErrno("-openmetrics " + path, errno);
  // mkostemp makes the file private; the collector runs as another user.
  const mode_t mask = umask(0);
  // The mask can only be read by setting it, so the old value is put back at once.
  umask(mask);
  Error e;
  // With a mask of 022 this gives 0644.
  if (fchmod(fd, 0666 & ~mask) != 0) e = Error::fromErrno("-openmetrics " + tmp, errno);
  // write may take only part of the text, so each pass resumes at done; the first error ends the
  // loop.
  for (size_t done = 0; !e && done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      e = Error::fromErrno("-openmetrics " + tmp, errno);
    else
      done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (!e && fsync(fd) != 0) e = Error::fromErrno("-openmetrics " + tmp, errno);
  // close comes first in the condition so that the descriptor is released even after an earlier
  // error, which is the one kept.
  if (close(fd) != 0 && !e) e = Error::fromErrno("-openmetrics " + tmp, errno);
  if (!e && rename(tmp.c_str(), path.c_str()) != 0) e = Error::fromErrno("-openmetrics " + path, errno);
  // After any failure the temporary file is removed and whatever stood at path before is left as
  // it was.
  if (e) unlink(tmp.c_str());
  return e;
}
