// SPDX-License-Identifier: Apache-2.0
#include "redact.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <vector>

#include "sha256.hpp"
#include "util.hpp"

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// A character that continues a file name.
bool isNameChar(char c) { return isAlnum(c) || c == '-' || c == '_' || c == '.'; }

// Each occurrence of what in text whose neighbours (NUL at either end of
// text) pass edge, replaced by with.
template <class Edge>
std::string replaceBounded(const std::string& text, const std::string& what, std::string_view with, Edge edge) {
  if (what.empty()) return text;
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(what, from); at != std::string::npos; at = text.find(what, at + 1)) {
    if (at < from) continue;
    const size_t end = at + what.size();
    if (!edge(at == 0 ? '\0' : text[at - 1], end == text.size() ? '\0' : text[end])) continue;
    out.append(text, from, at - from);
    out.append(with);
    from = end;
  }
  out.append(text, from, std::string::npos);
  return out;
}

// A path inside a longer text ends where one of its components ends.
std::string replacePath(const std::string& text, const std::string& path, std::string_view with) {
  if (path.empty() || path == "/") return text;
  return replaceBounded(text, path, with, [](char, char after) { return !isNameChar(after); });
}

// The host name as a word: "vm" in "vm.lan" or "on vm:", not in "kvm".
std::string replaceWord(const std::string& text, const std::string& word, std::string_view with) {
  auto part = [](char c) { return isAlnum(c) || c == '-' || c == '_'; };
  return replaceBounded(text, word, with, [&](char before, char after) { return !part(before) && !part(after); });
}

// The user name as a whole path component: "/home/ana/x", not "/srv/banana".
std::string replaceComponent(const std::string& text, const std::string& name, std::string_view with) {
  return replaceBounded(text, name, with, [](char before, char after) { return before == '/' && !isNameChar(after); });
}

// Six pairs of hex digits separated by one kind of ':' or '-'.
bool macAt(const std::string& s, size_t i) {
  if (i + 17 > s.size()) return false;
  const char sep = s[i + 2];
  if (sep != ':' && sep != '-') return false;
  for (size_t k = 0; k < 17; ++k)
    if (k % 3 == 2 ? s[i + k] != sep : !isHex(s[i + k])) return false;
  return true;
}

// MAC addresses in text, and the twelve hex digits after "enx" or "wlx"
// (systemd names a USB or Wi-Fi interface after its MAC address).
std::string replaceMACs(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const bool wordStart = i == 0 || !isAlnum(text[i - 1]);
    if (wordStart && macAt(text, i) && (i + 17 == text.size() || !isHex(text[i + 17]))) {
      // An EUI-64 or a longer run of groups goes as a whole.
      size_t end = i + 17;
      while (end + 3 <= text.size() && text[end] == text[i + 2] && isHex(text[end + 1]) && isHex(text[end + 2]) &&
             (end + 3 == text.size() || !isHex(text[end + 3])))
        end += 3;
      out.append(kRedacted);
      i = end;
      continue;
    }
    const std::string_view rest = std::string_view(text).substr(i);
    if (wordStart && (rest.starts_with("enx") || rest.starts_with("wlx")) && rest.size() >= 15) {
      size_t hex = 0;
      while (hex < 12 && isHex(rest[3 + hex])) ++hex;
      if (hex == 12 && (rest.size() == 15 || !isAlnum(rest[15]))) {
        out.append(rest.substr(0, 3));
        out.append(kRedacted);
        i += 15;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::string readMachineID(const std::string& root) {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::string id = readTrimmed(underRoot(root, path));
    if (!id.empty()) return id;
  }
  return {};
}

}  // namespace

std::string hostPseudonym(std::string_view machineID) {
  const std::string id = trimSpace(machineID);
  return "host-" + hexDigest(hmacSha256(kPseudonymKey, id)).substr(0, 10);
}

RedactionFacts redactionFactsAt(const std::string& root, const Report& report) {
  RedactionFacts f;
  f.HostName = report.Platform.Hostname;
  f.WorkDir = report.Platform.WorkingDirectory;
  const std::string id = readMachineID(root);
  f.HaveMachineID = !id.empty();
  f.Pseudonym = f.HaveMachineID ? hostPseudonym(id) : "host-unknown";
  if (const char* home = std::getenv("HOME")) f.HomeDir = home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found) {
    f.UserName = found->pw_name ? found->pw_name : "";
    if (f.HomeDir.empty() && found->pw_dir) f.HomeDir = found->pw_dir;
  }
  if (f.UserName.empty())
    if (const char* user = std::getenv("USER")) f.UserName = user;
  return f;
}

void redactReport(Report& report, const RedactionFacts& facts) {
  auto clean = [&](std::string& s) {
    s = replacePath(s, facts.WorkDir, kRedacted);
    s = replacePath(s, facts.HomeDir, kRedacted);
    if (!facts.UserName.empty()) s = replaceComponent(s, facts.UserName, kRedacted);
    s = replaceWord(s, facts.HostName, facts.Pseudonym);
    s = replaceMACs(s);
  };
  auto cleanAll = [&](std::vector<std::string>& texts) {
    for (auto& t : texts) clean(t);
  };

  PlatformInfo& p = report.Platform;
  p.Hostname = facts.Pseudonym;
  if (!p.WorkingDirectory.empty()) p.WorkingDirectory = std::string(kRedacted);
  for (std::string* s : {&p.OS, &p.Arch, &p.Distribution, &p.Model, &p.Chip, &p.Kernel}) clean(*s);
  cleanAll(p.GPUs);
  clean(report.CPU.Notes);
  clean(report.Memory.Notes);
  if (!report.Disk.Path.empty()) report.Disk.Path = std::string(kRedacted);
  IOResult& io = report.IO;
  for (std::string* s : {&io.Source, &io.Model, &io.StorageBus, &io.PCIeMax}) clean(*s);
  for (auto& i : io.Interfaces) {
    clean(i.Name);
    clean(i.Detail);
  }
  cleanAll(io.Notes);
  if (report.GPU)
    for (std::string* s : {&report.GPU->Device, &report.GPU->Notes}) clean(*s);
  if (report.AI)
    for (std::string* s : {&report.AI->Device, &report.AI->Notes}) clean(*s);
  cleanAll(report.Warnings);
  if (!facts.HaveMachineID)
    report.Warnings.push_back("redaction: no machine id in /etc/machine-id; the host is named " + facts.Pseudonym);
}
