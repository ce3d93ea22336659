#include "format.hpp"

#include <cstdio>

#include "charts.hpp"

std::string fixed(double v, int decimals) { return figureText(v, decimals); }

std::string withUnit(std::optional<double> v, const Figure& f) {
  return v ? figureText(v, f.Decimals) + " " + std::string(f.Unit) : "not measured";
}

std::string bytesText(uint64_t n) {
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(n);
  int u = 0;
  while (v >= 1024 && u < 6) {
    v /= 1024;
    ++u;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
  return buf;
}

std::string intText(int64_t v) {
  // -(v + 1) + 1 rather than -v, which overflows for the smallest int64; the
  // sign inserted, since "-" + s draws a wrong -Wrestrict warning from g++ 12.
  if (v >= 0) return groupDigits(static_cast<uint64_t>(v));
  std::string s = groupDigits(static_cast<uint64_t>(-(v + 1)) + 1);
  s.insert(s.begin(), '-');
  return s;
}
