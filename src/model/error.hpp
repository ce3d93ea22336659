// SPDX-License-Identifier: Apache-2.0
// Errors are values: a full message plus, where a system call failed
// underneath, its errno, which survives wrapping so callers can test the cause.
#pragma once

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::error_code cause = {})
      : failed_(true), message_(std::move(message)), cause_(cause) {}

  // "context: strerror(err)", keeping err as the cause.
  static Error fromErrno(const std::string& context, int err) {
    std::error_code ec(err, std::generic_category());
    return Error(context + ": " + ec.message(), ec);
  }

  explicit operator bool() const { return failed_; }
  const std::string& message() const { return message_; }
  std::error_code cause() const { return cause_; }

  // prefix + message, with the same underlying cause (the "%w" of a format).
  Error wrap(const std::string& prefix) const {
    Error e(prefix + message_, cause_);
    return e;
  }

 private:
  bool failed_ = false;
  std::string message_;
  std::error_code cause_;
};

// A value and the error beside it; value is default when err is set.
template <class T>
struct Result {
  T value{};
  Error err;
};

// What a stage (or an inventory of the machine) hands the run driver: its
// record and finished warning texts, and err when it measured nothing at all
// (then value is default).
template <class T>
struct StageResult {
  T value{};
  std::vector<std::string> warnings;
  Error err;
};
