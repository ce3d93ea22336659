// SPDX-License-Identifier: Apache-2.0
#include "prometheus_text.hpp"

#include <charconv>

namespace prometheus {

std::string number(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  // to_chars writes no terminating zero, so the end pointer sets the length.
  return std::string(buf, r.ptr);
}

std::string labelValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      // Skips the append below, which would add the raw line feed after its escape.
      continue;
    }
    out += c;
  }
  return out;
}

// The help text is appended as it is, so it must not contain a line feed.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

}  // namespace prometheus
