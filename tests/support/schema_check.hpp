// SPDX-License-Identifier: Apache-2.0
// Validates JSON documents against the published schemas with Debian's
// python3-jsonschema (tests/support/validate_json.py), so that the schemas
// are checked by a validator that is not ours.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// "" when every item is valid; otherwise what the validator said. An item is
// a file, or "POINTER::FILE" to check it against the schema at that pointer
// of schemaPath; options go before the items (--base, --resource).
inline std::string schemaErrors(const std::string& schemaPath, const std::vector<std::string>& items) {
  std::vector<std::string> args = {"/usr/bin/python3", TORVANE_SOURCE_DIR "/tests/support/validate_json.py",
                                   schemaPath};
  args.insert(args.end(), items.begin(), items.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    close(out[1]);
    // Debian's interpreter: the one whose python3-jsonschema ./test.sh installs.
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return "validator exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ":\n" + text;
}

inline const std::string kReportSchemaPath = TORVANE_SOURCE_DIR "/schema/report.schema.json";
inline const std::string kOpenAPIPath = TORVANE_SOURCE_DIR "/schema/openapi.json";
