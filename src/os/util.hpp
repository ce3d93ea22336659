// SPDX-License-Identifier: Apache-2.0
// Small shared helpers for reading the system and presenting numbers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "utf8.hpp"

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
// The text split at runs of white space (as trimSpace understands it).
std::vector<std::string> splitFields(std::string_view text);

// Helpers for reading /etc, /proc and /sys below a root directory, so that
// fixture trees can stand in for a machine.
// root joined with an absolute path; "/" and "" leave the path unchanged.
std::string underRoot(const std::string& root, const std::string& path);
// Names in dir that begin with prefix, in byte order, "." and ".." left out;
// none when dir cannot be listed.
std::vector<std::string> listEntries(const std::string& dir, const std::string& prefix = "");

// Text from outside (a server's reply, a host or device name, a helper's
// output) made safe to print on a terminal, on one line: a tab becomes a
// space; every other control character (C0, DEL, and C1 whether it comes as
// UTF-8 or as a lone byte) becomes "\xNN" with its code. All else is kept.
std::string escapeControls(std::string_view text);
