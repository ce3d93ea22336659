// SPDX-License-Identifier: Apache-2.0
// A /sys tree written from the input into a scratch directory (format in
// fuzz_support.hpp: PCI devices, USB root hubs, network interfaces,
// Thunderbolt domains), read by collectIOInfoAt. The record must keep its
// shapes (PCIe text, interface names and counts), carry only finite numbers
// so that the report still encodes, and warn only in the one documented way.
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "io.hpp"
#include "json.hpp"

namespace {

// Each run rebuilds one shared scratch tree from the input, collects an I/O record from it with a
// fixed platform, checks that record entry by entry, then puts it in a Report and encodes it. The
// tree is reached through this pointer, which LLVMFuzzerInitialize must set before the first input
// runs. The pass over the interfaces also fixes their order: USB entries first, network entries
// next, Thunderbolt last. Network entries are compared with a separate networkInterfaces call on
// the same tree.
fuzz::ScratchTree* tree;

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

void checkPCIeText(const std::string& text) {
  if (text.empty()) return;
  int gen = 0, used = 0;
  double width = 0, raw = 0;
  // %n stores the number of characters consumed and is not counted in the result, so a full match
  // gives 3. If the closing literal does not match, used stays 0, and text left over makes it
  // smaller than the size; both fail the next check.
  const int n = std::sscanf(text.c_str(), "PCIe %d.0 x%lf (%lf GB/s raw)%n", &gen, &width, &raw, &used);
  FUZZ_CHECK(n == 3 && static_cast<size_t>(used) == text.size(), "PCIe text shape: " + fuzz::quoted(text));
  FUZZ_CHECK(gen >= 1 && gen <= 6, "PCIe generation in " + text);
  FUZZ_CHECK(std::isfinite(width) && std::isfinite(raw) && width >= 0 && raw > 0, "PCIe figures in " + text);
  FUZZ_CHECK(text.find("nan") == std::string::npos && text.find("inf") == std::string::npos,
             "non-finite figure in " + text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static fuzz::ScratchTree t;
  tree = &t;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tree->build(std::string_view(reinterpret_cast<const char*>(data), size));
  PlatformInfo platform;
  platform.Model = "Board";
  const auto r = collectIOInfoAt(tree->root(), platform);
  const IOResult& io = r.value;

  FUZZ_CHECK(io.Source == "sysfs" && io.Model == "Board" && io.Notes.empty(), "fixed fields");
  FUZZ_CHECK(io.StorageBus.empty() || io.StorageBus == "NVMe (internal)", "StorageBus " + io.StorageBus);
  checkPCIeText(io.PCIeMax);
  if (!r.warnings.empty()) {
    FUZZ_CHECK(r.warnings.size() == 1 && r.warnings[0] == "io characterization: no PCIe link data in sysfs",
               "unexpected warning " + fuzz::quoted(r.warnings[0]));
    FUZZ_CHECK(io.PCIeMax.empty(), "a warning beside a PCIe text");
  }

  const auto net = networkInterfaces(tree->root());
  size_t usb = 0, netAt = 0;
  for (size_t i = 0; i < io.Interfaces.size(); ++i) {
    const IOInterface& f = io.Interfaces[i];
    FUZZ_CHECK(f.Count >= 1, "interface count " + std::to_string(f.Count) + " for " + f.Name);
    FUZZ_CHECK(std::isfinite(f.GbpsMax) && f.GbpsMax >= 0, "interface speed of " + fuzz::quoted(f.Name));
    if (startsWith(f.Name, "USB ")) {
      // The index equals the USB count only while every entry so far was USB. With USB at 0 and 1,
      // Ethernet at 2 and USB at 3, usb is still 2 and the check fails.
      FUZZ_CHECK(i == usb++, "USB entry after other entries");
      FUZZ_CHECK(f.GbpsMax == 0 && f.Detail.empty(), "USB entry with speed or detail");
    } else if (f.Name == "Thunderbolt") {
      FUZZ_CHECK(i + 1 == io.Interfaces.size() && f.Detail == "controller domain(s) present", "Thunderbolt entry");
    } else {
      FUZZ_CHECK(startsWith(f.Name, "Ethernet ") || startsWith(f.Name, "Wi-Fi "), "entry " + fuzz::quoted(f.Name));
      // Drops the kind up to the first space, so "Wi-Fi wlan0" leaves "wlan0".
      const std::string name = f.Name.substr(f.Name.find(' ') + 1);
      FUZZ_CHECK(name != "lo" && !startsWith(name, "veth") && !startsWith(name, "docker") && !startsWith(name, "br-"),
                 "listed interface " + fuzz::quoted(name));
      FUZZ_CHECK(f.Count == 1 && f.Detail.empty(), "network entry " + f.Name);
      // netAt moves only on network entries, so both lists must agree in order as well as content.
      FUZZ_CHECK(netAt < net.size() && net[netAt].Name == f.Name && net[netAt].GbpsMax == f.GbpsMax,
                 "network entries differ from networkInterfaces at " + f.Name);
      ++netAt;
    }
  }
  // The loop catches entries missing from net; this catches entries left over in it.
  FUZZ_CHECK(netAt == net.size(), "networkInterfaces lists more than the record");

  Report rep;
  rep.IO = io;
  const auto enc = encodeReport(rep, JsonStyle::Compact);
  FUZZ_CHECK(!enc.err, "I/O record cannot be encoded: " + enc.err.message());
  return 0;
}
