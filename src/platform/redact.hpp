// SPDX-License-Identifier: Apache-2.0
// -redact: what in a report identifies a person or a machine outside the
// fleet, and what stands in for it.
#pragma once

#include <string>
#include <string_view>

#include "records.hpp"

// The fixed key of the host pseudonym. Changing it renames every redacted
// host, so it is part of the report's interface (the README gives it).
inline constexpr std::string_view kPseudonymKey = "torvane host pseudonym v1";
// What replaces a work directory, a home directory, a user name or a MAC
// address.
inline constexpr std::string_view kRedacted = "(redacted)";

struct RedactionFacts {
  std::string HostName;   // as the report records it
  std::string Pseudonym;  // what stands in for it; "host-unknown" without a machine id
  std::string WorkDir;    // absolute, as the report records it
  std::string HomeDir;
  std::string UserName;
  bool HaveMachineID = false;
};

// "host-" and the first ten hex digits of HMAC-SHA256(kPseudonymKey,
// machineID), the machine id without surrounding white space.
std::string hostPseudonym(std::string_view machineID);

// The facts for report on this machine: its machine id read below root
// (/etc/machine-id, else /var/lib/dbus/machine-id), the user from the
// password database and $HOME.
RedactionFacts redactionFactsAt(const std::string& root, const Report& report);

// Replaces the host name by the pseudonym and the work directory by
// kRedacted; in every other text of the report (models, device names,
// interface names, notes, warnings) the host name as a word, the work and
// home directories as paths, the user name as a path component and MAC
// addresses, including the twelve digits of an enx/wlx interface name.
// Without a machine id a warning says that the pseudonym is host-unknown.
void redactReport(Report& report, const RedactionFacts& facts);
