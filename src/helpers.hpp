// Helper programs carried inside the executable as byte images, written to a
// private temporary directory just before their stage and removed after it.
#pragma once

#include <cstddef>
#include <functional>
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

// Runs an extracted helper: no arguments, inherited environment, stdin from
// /dev/null, stdout and stderr captured, no time limit. An empty workDir
// keeps the parent's working directory.
ProcessResult runExtractedHelper(const std::string& path, const std::string& workDir = "");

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
