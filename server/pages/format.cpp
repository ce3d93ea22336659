// SPDX-License-Identifier: Apache-2.0
#include "format.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

// "1234567" -> "1,234,567".
std::string grouped(std::string_view digits) {
  // A comma goes before a digit when the number of digits left, itself included, is a multiple of
  // three: "1234567" gets one at i = 1 (six left) and at i = 4 (three left). The i > 0 test
  // prevents a leading comma in "123456". The input must be digits alone, as a sign or point would
  // be counted too.
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

std::string groupDigits(uint64_t n) { return grouped(std::to_string(n)); }

std::string intText(int64_t v) {
  // -(v + 1) + 1 rather than -v, which overflows for the smallest int64; the
  // sign inserted, since "-" + s draws a wrong -Wrestrict warning from g++ 12.
  if (v >= 0) return groupDigits(static_cast<uint64_t>(v));
  // For -1204 this takes 1203 and adds 1 as an unsigned number; for the smallest int64 it reaches
  // 9223372036854775808, which int64 cannot hold.
  std::string s = groupDigits(static_cast<uint64_t>(-(v + 1)) + 1);
  s.insert(s.begin(), '-');
  return s;
}

std::string decimalText(double v, int decimals) {
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  char buf[512];  // the largest double in fixed notation fits
  // The magnitude alone is printed, so that grouped sees no sign; the sign returns in the last
  // step.
  std::snprintf(buf, sizeof buf, "%.*f", decimals, std::fabs(v));
  const std::string_view s = buf;
  const size_t dot = s.find('.');
  std::string out = grouped(s.substr(0, dot));
  if (dot != std::string::npos) out += s.substr(dot);
  // The sign is kept only if a non-zero digit survives the rounding: with one decimal, -0.04 reads
  // "0.0" and -0.06 reads "-0.1".
  return (v < 0 && out.find_first_not_of("0.,") != std::string::npos ? "-" : "") + out;
}

std::string measuredText(std::optional<double> v, int decimals) {
  return v ? decimalText(*v, decimals) : "not measured";
}

std::string withUnit(std::optional<double> v, int decimals, std::string_view unit) {
  std::string s = measuredText(v, decimals);
  if (v && !unit.empty()) {
    s += ' ';
    s += unit;
  }
  return s;
}

std::string withUnit(std::optional<double> v, const Figure& f) { return withUnit(v, f.Decimals, f.Unit); }

std::string bytesText(uint64_t n) {
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(n);
  int u = 0;
  // 1536 is divided once and reads "1.5 KiB". The limit on u keeps the index inside units.
  while (v >= 1024 && u < 6) {
    v /= 1024;
    ++u;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
  return buf;
}

std::string timeText(int64_t ns) {
  // Integer division rounds towards zero, so times before the epoch with a part of a second need
  // one more taken off: -1 ns becomes second -1, which is 23:59 on 1969-12-31, not midnight of the
  // next day.
  const std::time_t t = static_cast<std::time_t>(ns / 1000000000 - (ns % 1000000000 < 0 ? 1 : 0));
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return "unknown time";
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
  return buf;
}

// Nanoseconds in an int64 span the years 1677 to 2262, so the year has four digits and the date is
// exactly the first ten characters.
std::string dateText(int64_t ns) { return timeText(ns).substr(0, 10); }

std::string spreadText(double percent) { return decimalText(percent, 1) + "%"; }

std::string changesText(const std::vector<PlatformChange>& changes) {
  std::string out;
  for (const auto& c : changes) out += (out.empty() ? "" : "; ") + c.Field + " " + c.From + " \u2192 " + c.To;
  return out;
}
