// SPDX-License-Identifier: Apache-2.0
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <string_view>
#include <utility>

#include "io.hpp"
#include "util.hpp"

namespace {

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A figure read from sysfs. Text such as "inf" or "1e999" parses to a value
// no measurement can have, and it would leave the report unencodable: it
// counts as unknown, like text that does not parse.
double sysfsFigure(const std::string& text) {
  const double v = parseFloat(text);
  return std::isfinite(v) ? v : 0;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;  // follows symbolic links
}

}  // namespace

int pcieGeneration(double gt) {
  if (gt >= 64) return 6;
  if (gt >= 32) return 5;
  if (gt >= 16) return 4;
  if (gt >= 8) return 3;
  if (gt >= 5) return 2;
  if (gt >= 2.5) return 1;
  return 0;
}

std::string usbSpeedClass(double gbps) {
  if (gbps >= 20) return "USB 3.2 Gen 2x2 (20 Gb/s class)";
  if (gbps >= 10) return "USB 3.2 Gen 2 (10 Gb/s class)";
  if (gbps >= 5) return "USB 3.x (5 Gb/s class)";
  if (gbps >= 0.48) return "USB 2.0 (480 Mb/s class)";
  if (gbps > 0) return "USB 1.x";
  return {};
}

std::vector<IOInterface> networkInterfaces(const std::string& root) {
  std::vector<IOInterface> out;
  const std::string net = underRoot(root, "/sys/class/net");
  for (const auto& name : listEntries(net)) {
    if (name == "lo" || startsWith(name, "veth") || startsWith(name, "docker") || startsWith(name, "br-")) continue;
    const std::string dir = net + "/" + name;
    // Hardware type 1 is Ethernet, which Wi-Fi interfaces report as well.
    if (readTrimmed(dir + "/type") != "1") continue;
    const bool wifi = exists(dir + "/wireless") || exists(dir + "/phy80211");
    IOInterface entry;
    entry.Name = std::string(wifi ? "Wi-Fi" : "Ethernet") + " " + name;
    entry.Count = 1;
    const double mbps = sysfsFigure(readTrimmed(dir + "/speed"));
    if (mbps > 0) entry.GbpsMax = mbps / 1000;
    out.push_back(std::move(entry));
  }
  return out;
}

StageResult<IOResult> collectIOInfoAt(const std::string& root, const PlatformInfo& platform) {
  StageResult<IOResult> r;
  IOResult& io = r.value;
  io.Source = "sysfs";
  io.Model = platform.Model;

  double best = 0, bestSpeed = 0, bestWidth = 0;
  const std::string pci = underRoot(root, "/sys/bus/pci/devices");
  for (const auto& name : listEntries(pci)) {
    const std::string dir = pci + "/" + name;
    const std::string cls = readTrimmed(dir + "/class");
    const double speed =
        sysfsFigure(firstNonEmpty({readTrimmed(dir + "/max_link_speed"), readTrimmed(dir + "/current_link_speed")}));
    std::string widthText =
        firstNonEmpty({readTrimmed(dir + "/max_link_width"), readTrimmed(dir + "/current_link_width")});
    if (startsWith(widthText, "x")) widthText.erase(0, 1);
    const double width = sysfsFigure(widthText);
    // Raw bandwidth in GB/s after the 128b/130b line code; absurdly large
    // figures can still overflow the product.
    const double raw = width * speed * 128 / 130 / 8;
    if (std::isfinite(raw) && raw > best) {
      best = raw;
      bestSpeed = speed;
      bestWidth = width;
    }
    // Mass-storage controller, NVM Express subclass.
    if (cls.size() >= 6 && startsWith(cls, "0x0108")) io.StorageBus = "NVMe (internal)";
  }
  if (bestSpeed > 0 && bestWidth > 0) {
    if (int gen = pcieGeneration(bestSpeed); gen > 0) {
      char buf[1024];  // room for any finite width and rate in fixed notation
      std::snprintf(buf, sizeof buf, "PCIe %d.0 x%.0f (%.2f GB/s raw)", gen, bestWidth, best);
      io.PCIeMax = buf;
    }
  } else {
    r.warnings.push_back("io characterization: no PCIe link data in sysfs");
  }

  // Root hubs (usb1, usb2, ...) by speed class, in order of first appearance.
  std::vector<std::pair<std::string, int64_t>> usb;
  const std::string usbDir = underRoot(root, "/sys/bus/usb/devices");
  for (const auto& name : listEntries(usbDir, "usb")) {
    const double gbps = sysfsFigure(readTrimmed(usbDir + "/" + name + "/speed")) / 1000;
    if (!(gbps > 0)) continue;
    const std::string label = usbSpeedClass(gbps);
    auto it = usb.begin();
    while (it != usb.end() && it->first != label) ++it;
    if (it == usb.end())
      usb.emplace_back(label, 1);
    else
      ++it->second;
  }
  for (auto& [label, count] : usb) {
    IOInterface entry;
    entry.Name = label;
    entry.Count = count;
    io.Interfaces.push_back(std::move(entry));
  }

  for (auto& entry : networkInterfaces(root)) io.Interfaces.push_back(std::move(entry));

  const auto domains = listEntries(underRoot(root, "/sys/bus/thunderbolt/devices"), "domain");
  if (!domains.empty()) {
    IOInterface entry;
    entry.Name = "Thunderbolt";
    entry.Count = static_cast<int64_t>(domains.size());
    entry.Detail = "controller domain(s) present";
    io.Interfaces.push_back(std::move(entry));
  }
  return r;
}

StageResult<IOResult> collectIOInfo(const PlatformInfo& platform) { return collectIOInfoAt("/", platform); }
