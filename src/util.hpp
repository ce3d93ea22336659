// Small shared helpers for reading the system and presenting numbers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

// Runs name with args (no shell) and returns its trimmed standard output.
// Past the deadline the child is killed and the error is "NAME timed out".
Result<std::string> runCommand(std::chrono::nanoseconds limit, const std::string& name,
                               const std::vector<std::string>& args);
std::string firstNonEmpty(const std::vector<std::string>& values);
uint64_t parseUint(std::string_view text);
double parseFloat(std::string_view text);
std::string humanBytes(uint64_t count);
// Whole file with surrounding white space removed; empty when unreadable.
std::string readTrimmed(const std::string& path);
// Removes leading and trailing white space (ASCII and Unicode spaces).
std::string trimSpace(std::string_view text);
