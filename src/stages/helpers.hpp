// SPDX-License-Identifier: Apache-2.0
// Helper programs carried inside the executable as byte images, written to a
// private temporary directory just before their stage and removed after it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "error.hpp"
#include "process.hpp"

using HelperImage = std::span<const std::byte>;

// Empty when the build leaves that helper out.
HelperImage nativeHelperImage();
HelperImage gpuHelperImage();
HelperImage aiHelperImage();
HelperImage aiVkHelperImage();

struct ExtractedHelper {
  std::string path;               // empty on error
  std::function<void()> cleanup;  // removes the directory tree; no-op on error
  Error err;
};

// pattern holds one '*', replaced by a random decimal suffix.
ExtractedHelper extractEmbeddedBinary(const std::string& pattern, HelperImage image);

// The GPU and AI helpers' deadline: their work takes seconds, and only a
// hung driver takes longer. The native helper has none: its run time grows
// with the machine's load.
inline constexpr std::chrono::seconds kDeviceHelperDeadline{600};

// How much of a helper's standard error a warning quotes.
inline constexpr size_t kQuotedStderrBytes = 1000;

// Runs an extracted helper: no arguments, inherited environment, stdin from
// /dev/null, stdout and stderr captured within runProcess's limits. An empty
// workDir keeps the parent's working directory; without a deadline the
// helper may run for ever.
ProcessResult runExtractedHelper(const std::string& path, const std::string& workDir = "",
                                 std::optional<std::chrono::seconds> deadline = std::nullopt);

// "helper timed out after N s".
Error helperTimedOut(std::chrono::seconds deadline);
// A helper whose standard output was cut: its output is invalid.
Error helperOutputCut();
// The first kQuotedStderrBytes of a helper's standard error.
std::string quotedStderr(const std::string& err);

// Runs fn when the scope ends, on every path.
class ScopeExit {
 public:
  explicit ScopeExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~ScopeExit() {
    if (fn_) fn_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  std::function<void()> fn_;
};
