// SPDX-License-Identifier: Apache-2.0
// Prometheus' own linter over a metrics text: `promtool check metrics` (from
// Debian's prometheus package) must find nothing.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

// "" when promtool accepts the text without findings; otherwise what it said.
inline std::string promtoolFindings(const std::string& text) {
  const auto file = std::filesystem::temp_directory_path() / ("torvane-promtool-" + std::to_string(getpid()) + ".txt");
  std::ofstream(file, std::ios::binary) << text;
  const std::string cmd = "promtool check metrics < " + file.string() + " 2>&1";
  std::FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "cannot run promtool";
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  const int status = pclose(p);
  std::filesystem::remove(file);
  if (status == 0 && out.empty()) return "";
  return "promtool status " + std::to_string(status) + ": " + out;
}
