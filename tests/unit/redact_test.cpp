// SPDX-License-Identifier: Apache-2.0
#include "redact.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/temp_tree.hpp"
#include "json.hpp"
#include "report.hpp"

namespace {

// Checks that a report loses what identifies its machine and user, and keeps the rest. The fixed
// facts and a report containing them go through redactReport, which changes the report in place;
// the results are compared field by field and then searched in the text and JSON renderings. The
// last test builds the facts from machine-id files under temporary roots and follows the case
// without an id through to the warning it adds.
RedactionFacts facts() {
  RedactionFacts f;
  f.HostName = "ws-17";
  f.Pseudonym = "host-0123456789";
  f.WorkDir = "/home/ana/bench";
  f.HomeDir = "/home/ana";
  f.UserName = "ana";
  f.HaveMachineID = true;
  return f;
}

// Holds values that must go (host name, paths, the MAC address inside an interface name) beside
// ones that must stay: the model, the Wi-Fi name and the warning "x".
Report identifyingReport() {
  Report r;
  r.Name = "torvane";
  r.Platform.Hostname = "ws-17";
  r.Platform.WorkingDirectory = "/home/ana/bench";
  r.Platform.Model = "Desk 800";
  r.Disk.Path = "/home/ana/bench";
  r.IO.Interfaces = {{"Ethernet enx00e04c68a1b2", 1, 1, ""}, {"Wi-Fi wlp6s0", 1, 0, ""}};
  r.Warnings = {"x"};
  return r;
}

// Each free text before and after, with the facts above.
TEST(Redact, FreeTexts) {
  struct Case {
    std::string in, out;
  };
  // The work directory has to be replaced before the home directory inside it, or the first case
  // would keep "/bench". Names count only as whole words: "ana" goes from /srv/ana but not from
  // banana, and "ws-17" goes before ".lan" but not inside "ws-170".
  const std::vector<Case> cases = {
      {"disk benchmark: open /home/ana/bench/.torvane-1.tmp: denied",
       "disk benchmark: open (redacted)/.torvane-1.tmp: denied"},
      // A sibling whose name extends the work directory's is still below the home directory.
      {"/home/ana/bench2 full", "(redacted)/bench2 full"},
      {"TMPDIR /home/ana/tmp is noexec", "TMPDIR (redacted)/tmp is noexec"},
      {"/srv/ana/x and /srv/banana and /srv/ana", "/srv/(redacted)/x and /srv/banana and /srv/(redacted)"},
      {"ws-17: GPU lost; ws-17.lan; ws-170 and xws-17 stay",
       "host-0123456789: GPU lost; host-0123456789.lan; "
       "ws-170 and xws-17 stay"},
      {"mac 00:e0:4c:68:A1:B2 and 00-e0-4c-68-a1-b2.", "mac (redacted) and (redacted)."},
      // Mixed separators are no MAC address; an EUI-64 goes whole.
      {"mixed 00:e0-4c:68:a1:b2 and 00:e0:4c:ff:fe:68:a1:b2 go", "mixed 00:e0-4c:68:a1:b2 and (redacted) go"},
      {"Ethernet enx00e04c68a1b2", "Ethernet enx(redacted)"},
      {"Wi-Fi wlx00e04c68a1b2: down", "Wi-Fi wlx(redacted): down"},
      {"Ethernet enp5s0 and enx12 and enx00e04c68a1b2x", "Ethernet enp5s0 and enx12 and enx00e04c68a1b2x"},
      {"", ""},
  };
  // The same text is put into every one of these fields, so a field that redactReport passed over
  // would show up as unchanged.
  for (const auto& c : cases) {
    Report r = identifyingReport();
    r.Warnings = {c.in};
    r.CPU.Notes = c.in;
    r.IO.Notes = {c.in};
    r.IO.Interfaces[1].Detail = c.in;
    r.GPU = GPUResult{};
    r.GPU->Device = c.in;
    r.AI = AIResult{};
    r.AI->Notes = c.in;
    redactReport(r, facts());
    EXPECT_EQ(r.Warnings[0], c.out);
    EXPECT_EQ(r.CPU.Notes, c.out);
    EXPECT_EQ(r.IO.Notes[0], c.out);
    EXPECT_EQ(r.IO.Interfaces[1].Detail, c.out);
    EXPECT_EQ(r.GPU->Device, c.out);
    EXPECT_EQ(r.AI->Notes, c.out);
  }
}

TEST(Redact, FieldsAndRenderedReports) {
  Report r = identifyingReport();
  redactReport(r, facts());
  EXPECT_EQ(r.Platform.Hostname, "host-0123456789");
  EXPECT_EQ(r.Platform.WorkingDirectory, "(redacted)");
  EXPECT_EQ(r.Disk.Path, "(redacted)");
  EXPECT_EQ(r.Platform.Model, "Desk 800");
  EXPECT_EQ(r.IO.Interfaces[0].Name, "Ethernet enx(redacted)");
  EXPECT_EQ(r.IO.Interfaces[1].Name, "Wi-Fi wlp6s0");
  // With a machine id known, redaction adds no warning of its own.
  EXPECT_EQ(r.Warnings, std::vector<std::string>{"x"});
  // This is a plain substring search, so "ana" would also be found inside a label or key. New
  // fixed text in either rendering must not contain these strings.
  for (const std::string& out : {textReport(r), encodeReport(r, JsonStyle::Indented).value}) {
    for (const char* secret : {"ws-17", "/home", "ana", "00e04c68a1b2"})
      EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in\n" << out;
  }

  // Empty paths (a stage that never ran) stay empty, so nothing is invented.
  Report empty;
  redactReport(empty, facts());
  EXPECT_EQ(empty.Platform.WorkingDirectory, "");
  EXPECT_EQ(empty.Disk.Path, "");
}

// The pseudonym is HMAC-SHA256 keyed with the documented key; the expected
// values were computed apart from this code (Python's hmac module).
TEST(Redact, PseudonymFromTheMachineID) {
  EXPECT_EQ(hostPseudonym("3d1219c7c4c5404aaa1f6d2a48adfda4\n"), "host-89d4c45a30");
  EXPECT_EQ(hostPseudonym("0123456789abcdef0123456789abcdef"), "host-063636bfce");

  Report r = identifyingReport();
  TempTree etc;
  etc.write("etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  RedactionFacts f = redactionFactsAt(etc.root(), r);
  // The file ends in a newline and the direct call above had none, yet the pseudonym is the same:
  // the line end is not hashed.
  EXPECT_EQ(f.Pseudonym, "host-063636bfce");
  // Host name and work directory are taken from the report, not from the root.
  EXPECT_EQ(f.HostName, "ws-17");
  EXPECT_EQ(f.WorkDir, "/home/ana/bench");

  // With no etc/machine-id under the root, the D-Bus copy is used.
  TempTree dbus;
  dbus.write("var/lib/dbus/machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  EXPECT_EQ(redactionFactsAt(dbus.root(), r).Pseudonym, "host-89d4c45a30");

  TempTree none;
  f = redactionFactsAt(none.root(), r);
  EXPECT_FALSE(f.HaveMachineID);
  redactReport(r, f);
  EXPECT_EQ(r.Platform.Hostname, "host-unknown");
  // The report already held "x", so the new warning is appended at index 1.
  ASSERT_EQ(r.Warnings.size(), 2u);
  EXPECT_EQ(r.Warnings[1], "redaction: no machine id in /etc/machine-id; the host is named host-unknown");
}

}  // namespace
