// SPDX-License-Identifier: Apache-2.0
#include "util.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "process.hpp"

namespace {

// Length of the white-space character that starts at text[i], 0 if none.
// Besides ASCII white space this recognises the Unicode space characters in
// their UTF-8 form; a lone byte such as 0x85 or 0xA0 is not white space.
size_t spaceAt(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const size_t left = s.size() - i;
  switch (b(0)) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return 1;
    case 0xC2:  // U+0085, U+00A0
      return left >= 2 && (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
    case 0xE1:  // U+1680
      return left >= 3 && b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
    case 0xE2:
      if (left < 3) return 0;
      if (b(1) == 0x80) {
        const unsigned char c = b(2);  // U+2000..U+200A, U+2028, U+2029, U+202F
        return (c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF ? 3 : 0;
      }
      return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;  // U+205F
    case 0xE3:                                      // U+3000
      return left >= 3 && b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

// Length of the white-space character that ends text[0, end), 0 if none.
size_t spaceBefore(std::string_view s, size_t end) {
  for (size_t n = 1; n <= 3 && n <= end; ++n)
    if (spaceAt(s.substr(0, end), end - n) == n) return n;
  return 0;
}

std::string_view trimView(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n = spaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t n = spaceBefore(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Whether field is a number in the accepted notation: signed decimal with
// optional fraction and exponent, signed hexadecimal with a mandatory p
// exponent, "inf"/"infinity" with optional sign, or unsigned "nan". strtod
// alone accepts more (hex without exponent, "nan(...)", "-nan").
bool isFloatSyntax(std::string_view s) {
  if (equalFold(s, "nan")) return true;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view rest = s.substr(i);
  if (equalFold(rest, "inf") || equalFold(rest, "infinity")) return true;
  bool hex = rest.size() >= 2 && rest[0] == '0' && lower(rest[1]) == 'x';
  if (hex) i += 2;
  auto digit = hex ? isHexDigit : isDigit;
  size_t mantissaDigits = 0;
  while (i < s.size() && digit(s[i])) ++i, ++mantissaDigits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit(s[i])) ++i, ++mantissaDigits;
  }
  if (mantissaDigits == 0) return false;
  const char expChar = hex ? 'p' : 'e';
  if (i < s.size() && lower(s[i]) == expChar) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  } else if (hex) {
    return false;
  }
  return i == s.size();
}

}  // namespace

std::string trimSpace(std::string_view text) { return std::string(trimView(text)); }

std::vector<std::string> splitFields(std::string_view text) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < text.size()) {
    if (size_t n = spaceAt(text, i)) {
      i += n;
      continue;
    }
    const size_t start = i;
    while (i < text.size() && spaceAt(text, i) == 0) ++i;
    fields.emplace_back(text.substr(start, i - start));
  }
  return fields;
}

Result<std::string> runCommand(std::chrono::nanoseconds limit, const std::string& name,
                               const std::vector<std::string>& args) {
  Result<std::string> r;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ProcessOptions options;
  options.timeout = limit;
  ProcessResult p = runProcess(name, args, options);
  // A late child is a time-out whatever else happened to it.
  if (p.timedOut || std::chrono::steady_clock::now() >= deadline) {
    r.err = Error(name + " timed out");
    return r;
  }
  if (p.error) {
    r.err = p.error;
    return r;
  }
  r.value = trimSpace(p.out);
  return r;
}

std::string firstNonEmpty(const std::vector<std::string>& values) {
  for (const auto& v : values) {
    std::string_view t = trimView(v);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

uint64_t parseUint(std::string_view text) {
  std::string_view s = trimView(text);
  if (s.empty()) return 0;
  for (char c : s)
    if (!isDigit(c)) return 0;
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  uint64_t v = 0;
  for (char c : s) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return max;
    v = v * 10 + d;
  }
  return v;
}

double parseFloat(std::string_view text) {
  std::string_view s = trimView(text);
  size_t end = 0;
  while (end < s.size() && spaceAt(s, end) == 0) ++end;
  const std::string field(s.substr(0, end));  // the first field
  if (!isFloatSyntax(field)) return 0;
  // The C locale keeps "." as the decimal point whatever the process locale.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
  char* stop = nullptr;
  // Out of range, strtod already gives +-inf on overflow and 0 (or the
  // nearest subnormal) on underflow; ERANGE carries no further meaning here.
  const double v = cLocale ? strtod_l(field.c_str(), &stop, cLocale) : strtod(field.c_str(), &stop);
  if (stop != field.c_str() + field.size()) return 0;
  return v;
}

std::string humanBytes(uint64_t count) {
  if (count == 0) return "unknown";
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(count);
  int i = 0;
  while (v >= 1024 && i < 4) {
    v *= 1.0 / 1024;
    ++i;
  }
  char buf[64];
  if (i == 0)
    std::snprintf(buf, sizeof buf, "%.0f %s", v, units[i]);
  else
    std::snprintf(buf, sizeof buf, "%.1f %s", v, units[i]);
  return buf;
}

std::string readTrimmed(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string data;
  char buf[8192];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return {};
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return trimSpace(data);
}

std::string underRoot(const std::string& root, const std::string& path) {
  std::string r = root;
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r + path;
}

std::vector<std::string> listEntries(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (const dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (name.substr(0, prefix.size()) == prefix) names.emplace_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto escaped = [&out](unsigned code) {
    static const char hex[] = "0123456789abcdef";
    out += "\\x";
    out += hex[code >> 4];
    out += hex[code & 15];
  };
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t bad = 0;
    const size_t n = utf8Sequence(text, i, &bad);
    if (n == 0) {
      // A lone byte 0x80..0x9F is a C1 control to a terminal that reads bytes.
      for (size_t k = i; k < i + bad; ++k) {
        const auto b = static_cast<unsigned char>(text[k]);
        if (b >= 0x80 && b <= 0x9F)
          escaped(b);
        else
          out += static_cast<char>(b);
      }
      i += bad;
      continue;
    }
    if (c == '\t') {
      out += ' ';
    } else if (c < 0x20 || c == 0x7F) {
      escaped(c);
    } else if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      escaped(static_cast<unsigned char>(text[i + 1]));  // U+0080..U+009F
    } else {
      out.append(text, i, n);
    }
    i += n;
  }
  return out;
}
