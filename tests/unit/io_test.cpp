// SPDX-License-Identifier: Apache-2.0
#include "io.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/temp_tree.hpp"

namespace {

// Checks how collectIOInfoAt turns a sysfs tree into PCIe, storage, USB, network and Thunderbolt
// results, without touching the host's own tree until the last test. The trees are either named
// fixtures or small ones that addPci and addNet write into a TempTree, whose root is then handed
// to the collector. expectInterfaces compares the interface list position by position, so order
// counts as part of the result. The PCIe cases and the final test share one warning string, which
// marks a tree where no usable link figures were found. The lookup tables for generations and USB
// classes are also tested directly, at their boundaries.
const char* const noPCIe = "io characterization: no PCIe link data in sysfs";

// One expected entry, filled by position in the tables below. A gbps of 0 means that no speed is
// reported, as for a USB class or a network link that is down.
struct Want {
  std::string name;
  int64_t count;
  double gbps;
  std::string detail;
};

// The size check is an ASSERT because the loop indexes got by the size of want and would read past
// its end if got were shorter. ASSERT returns from this helper alone, so the calling test goes on;
// the what text tells which call failed.
void expectInterfaces(const std::vector<IOInterface>& got, const std::vector<Want>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].Name, want[i].name) << what << " #" << i;
    EXPECT_EQ(got[i].Count, want[i].count) << what << " #" << i;
    // Speeds are quotients, such as 866 Mb/s giving 0.866, so this comparison allows a few units
    // in the last place.
    EXPECT_DOUBLE_EQ(got[i].GbpsMax, want[i].gbps) << what << " #" << i;
    EXPECT_EQ(got[i].Detail, want[i].detail) << what << " #" << i;
  }
}

// Filled by position, maximum values before current ones. A string of blanks is not empty and
// still creates a file, which lets a case tell a blank file from a missing one.
struct Pci {
  std::string addr, cls, maxSpeed, maxWidth, curSpeed, curWidth;  // empty: no such file
};

// Adds the trailing newline itself, so cases give bare values. The class file is written
// unconditionally; the four link files depend on their strings.
void addPci(const TempTree& t, const Pci& d) {
  const std::string dir = "sys/bus/pci/devices/" + d.addr + "/";
  t.write(dir + "class", d.cls + "\n");
  if (!d.maxSpeed.empty()) t.write(dir + "max_link_speed", d.maxSpeed + "\n");
  if (!d.maxWidth.empty()) t.write(dir + "max_link_width", d.maxWidth + "\n");
  if (!d.curSpeed.empty()) t.write(dir + "current_link_speed", d.curSpeed + "\n");
  if (!d.curWidth.empty()) t.write(dir + "current_link_width", d.curWidth + "\n");
}

// Unlike addPci, this writes the text as given, so callers supply the newline and can also add
// stray blanks. An empty type or speed leaves out that file.
void addNet(const TempTree& t, const std::string& name, const std::string& type, const std::string& speed = "") {
  const std::string dir = "sys/class/net/" + name + "/";
  if (!type.empty()) t.write(dir + "type", type);
  if (!speed.empty()) t.write(dir + "speed", speed);
}

// Sets the model alone, which is enough because the tests look for it again, unchanged, in
// IOResult::Model.
PlatformInfo modelled(const std::string& model) {
  PlatformInfo p;
  p.Model = model;
  return p;
}

}  // namespace

TEST(IOFixtures, DesktopWithNvmeAndWifi) {
  auto r = collectIOInfoAt(fixtureRoot("desktop"), modelled("MS-7C56"));
  const IOResult& io = r.value;
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(io.Source, "sysfs");
  EXPECT_EQ(io.Model, "MS-7C56");
  EXPECT_EQ(io.StorageBus, "NVMe (internal)");
  // The Gen 3 x16 graphics link beats the Gen 4 x4 NVMe link.
  EXPECT_EQ(io.PCIeMax, "PCIe 3.0 x16 (15.75 GB/s raw)");
  // The 10 Gb/s class stands before the 5 Gb/s one: USB groups are not sorted by speed but keep
  // the order in which their first hub is met. Network entries follow the USB groups.
  expectInterfaces(io.Interfaces,
                   {
                       {"USB 2.0 (480 Mb/s class)", 2, 0, ""},
                       {"USB 3.2 Gen 2 (10 Gb/s class)", 1, 0, ""},
                       {"USB 3.x (5 Gb/s class)", 1, 0, ""},
                       {"Ethernet enp5s0", 1, 1, ""},
                       {"Wi-Fi wlp6s0", 1, 0, ""},
                   },
                   "desktop");
  EXPECT_TRUE(io.Notes.empty());
}

TEST(IOFixtures, ServerWithTwoPackages) {
  auto r = collectIOInfoAt(fixtureRoot("server2p"), modelled("H11DSi-NT"));
  const IOResult& io = r.value;
  EXPECT_TRUE(r.warnings.empty());
  // An empty storage bus is an ordinary result and adds no warning, as the check above shows.
  EXPECT_EQ(io.StorageBus, "");  // SATA and SAS controllers only
  EXPECT_EQ(io.PCIeMax, "PCIe 4.0 x16 (31.51 GB/s raw)");
  expectInterfaces(io.Interfaces,
                   {
                       {"USB 2.0 (480 Mb/s class)", 1, 0, ""},
                       {"USB 3.x (5 Gb/s class)", 1, 0, ""},
                       {"Ethernet eno1", 1, 1, ""},
                       {"Ethernet eno2", 1, 0, ""},  // link down: speed -1
                       {"Ethernet enp65s0f0np0", 1, 100, ""},
                       {"Ethernet enp65s0f1np1", 1, 100, ""},
                       {"Ethernet virbr0", 1, 0, ""},  // a bridge not named br-
                   },
                   "server2p");
}

TEST(IOFixtures, ContainerWithoutPciBus) {
  auto r = collectIOInfoAt(fixtureRoot("container"), modelled(""));
  const IOResult& io = r.value;
  // Without a PCI bus the collector adds exactly this one warning and still reports the network
  // interface, so one absent part does not stop the others.
  EXPECT_EQ(r.warnings, std::vector<std::string>{noPCIe});
  EXPECT_EQ(io.Source, "sysfs");
  EXPECT_EQ(io.PCIeMax, "");
  EXPECT_EQ(io.StorageBus, "");
  expectInterfaces(io.Interfaces, {{"Ethernet eth0", 1, 10, ""}}, "container");
  EXPECT_TRUE(io.Notes.empty());
}

// The expected figures equal GT/s x lanes / 8 x 128/130, with the same factor for each generation
// here: 16 x 4 / 8 = 8, times 128/130, is 7.88. Links are ranked by that product, so 8 GT/s x16
// beats 16 GT/s x4. At 16 x 4 = 8 x 8 the products tie, and the earlier address must stay, so a
// later link has to be strictly faster to replace it.
TEST(IOPcie, FastestLinkAndStorageBus) {
  struct Case {
    const char* what;
    std::vector<Pci> devices;
    // The NVMe label depends on the class text beginning with 0x0108, so both 0x010802 and the
    // short 0x0108 match while 0x010601 does not. It needs no link data and need not belong to the
    // fastest device.
    std::string pcieMax, storageBus;
    // True when no device yields a usable speed and width. A 1.5 GT/s x1 link is usable but below
    // generation 1, so it gives an empty text without the warning. "Unknown" is not blank, so the
    // current speed is not consulted and the warning appears.
    bool warning;
  } cases[] = {
      {"gen 4 x16",
       {{"0000:01:00.0", "0x030000", "16.0 GT/s PCIe", "16", "", ""}},
       "PCIe 4.0 x16 (31.51 GB/s raw)",
       "",
       false},
      {"gen 3 x4",
       {{"0000:01:00.0", "0x020000", "8.0 GT/s PCIe", "4", "", ""}},
       "PCIe 3.0 x4 (3.94 GB/s raw)",
       "",
       false},
      {"gen 1 x1",
       {{"0000:01:00.0", "0x020000", "2.5 GT/s PCIe", "1", "", ""}},
       "PCIe 1.0 x1 (0.31 GB/s raw)",
       "",
       false},
      {"gen 5 and 6",
       {{"0000:01:00.0", "0x020000", "32.0 GT/s PCIe", "4", "", ""},
        {"0000:02:00.0", "0x020000", "64.0 GT/s PCIe", "4", "", ""}},
       "PCIe 6.0 x4 (31.51 GB/s raw)",
       "",
       false},
      {"gen 3 x16 beats gen 4 x4, NVMe anywhere",
       {{"0000:01:00.0", "0x010802", "16.0 GT/s PCIe", "4", "", ""},
        {"0000:02:00.0", "0x030000", "8.0 GT/s PCIe", "16", "", ""}},
       "PCIe 3.0 x16 (15.75 GB/s raw)",
       "NVMe (internal)",
       false},
      {"equal links: the first found wins",
       {{"0000:01:00.0", "0x020000", "16.0 GT/s PCIe", "4", "", ""},
        {"0000:02:00.0", "0x020000", "8.0 GT/s PCIe", "8", "", ""}},
       "PCIe 4.0 x4 (7.88 GB/s raw)",
       "",
       false},
      {"current values when max is missing or blank",
       {{"0000:01:00.0", "0x020000", "  ", "", "5.0 GT/s PCIe", "x8"}},
       "PCIe 2.0 x8 (4.92 GB/s raw)",
       "",
       false},
      {"width with x prefix",
       {{"0000:01:00.0", "0x020000", "8.0 GT/s PCIe", "x2", "", ""}},
       "PCIe 3.0 x2 (1.97 GB/s raw)",
       "",
       false},
      {"below 2.5 GT/s: no text and no warning",
       {{"0000:01:00.0", "0x020000", "1.5 GT/s", "1", "", ""}},
       "",
       "",
       false},
      {"Unknown speed hides the current one",
       {{"0000:01:00.0", "0x020000", "Unknown", "16", "8.0 GT/s PCIe", "16"}},
       "",
       "",
       true},
      {"no link files, SATA controller", {{"0000:00:17.0", "0x010601", "", "", "", ""}}, "", "", true},
      {"NVMe without link data", {{"0000:00:17.0", "0x010802", "", "", "", ""}}, "", "NVMe (internal)", true},
      {"short class text",
       {{"0000:01:00.0", "0x0108", "8.0 GT/s PCIe", "4", "", ""}},
       "PCIe 3.0 x4 (3.94 GB/s raw)",
       "NVMe (internal)",
       false},
      {"malformed speed and width", {{"0000:01:00.0", "0x020000", "fast", "sixteen", "", ""}}, "", "", true},
      {"infinite, NaN or overflowing figures count as unknown",
       {{"0000:01:00.0", "0x020000", "inf GT/s", "16", "", ""},
        {"0000:02:00.0", "0x020000", "1e300 GT/s", "1e300", "", ""},
        {"0000:03:00.0", "0x020000", "8.0 GT/s PCIe", "4", "", ""},
        {"0000:04:00.0", "0x020000", "16.0 GT/s PCIe", "nan", "", ""}},
       "PCIe 3.0 x4 (3.94 GB/s raw)",
       "",
       false},
  };
  for (const auto& c : cases) {
    // A fresh tree for each case keeps devices of an earlier case from winning the comparison.
    TempTree t;
    for (const auto& d : c.devices) addPci(t, d);
    auto r = collectIOInfoAt(t.root(), {});
    EXPECT_EQ(r.value.PCIeMax, c.pcieMax) << c.what;
    EXPECT_EQ(r.value.StorageBus, c.storageBus) << c.what;
    // Compares the whole list, so an additional or repeated warning fails the case too.
    EXPECT_EQ(r.warnings, c.warning ? std::vector<std::string>{noPCIe} : std::vector<std::string>{}) << c.what;
  }
}

TEST(IOPcie, HugeFiniteFiguresAreWrittenWhole) {
  TempTree t;
  // The double nearest to 1e200 lies just below it, so its whole part has 200 digits and starts
  // with 99, not 1 followed by zeros.
  addPci(t, {"0000:01:00.0", "0x020000", "8.0 GT/s PCIe", "1e200", "", ""});
  const std::string text = collectIOInfoAt(t.root(), {}).value.PCIeMax;
  EXPECT_EQ(text.substr(0, 12), "PCIe 3.0 x99") << text;
  // 200 digits for the width, then 203 for the rate: 8 x 1e200 / 8 x 128/130 is about 9.8e199,
  // which is 200 digits plus ".00". A fixed-size buffer or a switch to exponent form would change
  // this length.
  EXPECT_EQ(text.size(), std::string("PCIe 3.0 x (").size() + 200 + 203 + std::string(" GB/s raw)").size()) << text;
  EXPECT_EQ(text.substr(text.size() - 13), ".00 GB/s raw)") << text;
}

// Each generation starts at its own rate and holds up to the next one: 4.9 is still 1 and 5 is 2.
// Below 2.5 the answer is 0, and rates above 64 stay at 6.
TEST(IOPcie, GenerationTable) {
  struct Case {
    double gt;
    int gen;
  } cases[] = {{0, 0},    {2.4, 0}, {2.5, 1}, {4.9, 1},  {5, 2},  {8, 3},
               {15.9, 3}, {16, 4},  {32, 5},  {63.9, 5}, {64, 6}, {128, 6}};
  for (const auto& c : cases) EXPECT_EQ(pcieGeneration(c.gt), c.gen) << c.gt;
}

// Groups appear in the order of their first hub by name, which is why USB 1.x, met at usb6, comes
// last although it is the slowest.
TEST(IOUsb, RootHubClasses) {
  TempTree t;
  // The speed files hold Mb/s. usb4 at 40000 and usb5 at 20000 share the top class, hence its
  // count of 2, and 12 becomes 0.012 Gb/s, which falls under USB 1.x.
  const std::pair<const char*, const char*> hubs[] = {
      {"usb1", "480"}, {"usb2", "5000"}, {"usb3", "10000"}, {"usb4", "40000"}, {"usb5", "20000"},  {"usb6", "12"},
      {"usb7", "0"},   {"usb8", "-1"},   {"usb9", "n/a"},   {"usb11", "inf"},  {"usb12", "1e999"},  // not a speed: not
                                                                                                    // counted
  };
  for (const auto& [hub, speed] : hubs) t.write(std::string("sys/bus/usb/devices/") + hub + "/speed", speed);
  t.mkdir("sys/bus/usb/devices/usb10");                          // no speed file
  t.write("sys/bus/usb/devices/1-1/speed", "480");               // a device, not a root hub
  t.write("sys/bus/usb/devices/1-0:1.0/bInterfaceClass", "09");  // an interface
  auto r = collectIOInfoAt(t.root(), {});
  // usb10 sorts between usb1 and usb2 and is skipped.
  expectInterfaces(r.value.Interfaces,
                   {
                       {"USB 2.0 (480 Mb/s class)", 1, 0, ""},
                       {"USB 3.x (5 Gb/s class)", 1, 0, ""},
                       {"USB 3.2 Gen 2 (10 Gb/s class)", 1, 0, ""},
                       {"USB 3.2 Gen 2x2 (20 Gb/s class)", 2, 0, ""},
                       {"USB 1.x", 1, 0, ""},
                   },
                   "usb");
}

// Lower bounds are inclusive: 0.479 is still USB 1.x and 0.48 is USB 2.0. Zero and negative speeds
// give an empty label, which matches the hubs left uncounted above.
TEST(IOUsb, SpeedClassTable) {
  struct Case {
    double gbps;
    std::string label;
  } cases[] = {
      {0, ""},
      {-1, ""},
      {0.0015, "USB 1.x"},
      {0.012, "USB 1.x"},
      {0.479, "USB 1.x"},
      {0.48, "USB 2.0 (480 Mb/s class)"},
      {5, "USB 3.x (5 Gb/s class)"},
      {10, "USB 3.2 Gen 2 (10 Gb/s class)"},
      {20, "USB 3.2 Gen 2x2 (20 Gb/s class)"},
      {40, "USB 3.2 Gen 2x2 (20 Gb/s class)"},
  };
  for (const auto& c : cases) EXPECT_EQ(usbSpeedClass(c.gbps), c.label) << c.gbps;
}

// An entry is listed when its type is 1 and its name is not one of the excluded ones. The result
// is sorted by name, not by creation: bridge0 is written late and comes first.
TEST(IONetwork, ExclusionsKindsAndSpeeds) {
  TempTree t;
  addNet(t, "eth0", "1\n", "1000\n");
  addNet(t, "eth1", "1\n", "-1\n");
  // The blanks around the 1 must be trimmed before the type is compared, or eth2 would vanish from
  // the list.
  addNet(t, "eth2", " 1 \n");
  t.mkdir("sys/class/net/eth2/speed");  // unreadable speed
  addNet(t, "wlan0", "1\n");
  t.mkdir("sys/class/net/wlan0/wireless");
  // Speed files hold Mb/s, so 866 is reported as 0.866.
  addNet(t, "wlan1", "1\n", "866\n");
  t.mkdir("sys/class/ieee80211/phy1");
  // A relative link target starts from the link's own directory, so this resolves to
  // sys/class/ieee80211/phy1, made on the line before. A phy80211 entry that resolves marks Wi-Fi
  // just as a wireless directory does.
  t.symlink("sys/class/net/wlan1/phy80211", "../../ieee80211/phy1");
  addNet(t, "wlan2", "1\n");
  t.symlink("sys/class/net/wlan2/phy80211", "../../ieee80211/gone");  // dangling: not Wi-Fi
  addNet(t, "bridge0", "1\n");
  addNet(t, "lo", "1\n");  // excluded by name whatever its type
  addNet(t, "docker0", "1\n", "10000\n");
  addNet(t, "veth9a8b7c", "1\n", "10000\n");
  // The exclusion covers the prefix with its dash; bridge0 does not have it and stays in the list
  // as Ethernet.
  addNet(t, "br-0123abcd", "1\n");
  addNet(t, "tun772", "772\n");
  addNet(t, "tun0", "65534\n");
  addNet(t, "ib0", "32\n", "100000\n");
  addNet(t, "notype", "");
  // Guards against comparing just the first character: 10 begins with 1 but is another type.
  addNet(t, "type10", "10\n");
  addNet(t, "eth3", "1\n", "1e999\n");  // not a speed: unknown
  addNet(t, "eth4", "1\n", "-inf\n");
  expectInterfaces(networkInterfaces(t.root()),
                   {
                       {"Ethernet bridge0", 1, 0, ""},
                       {"Ethernet eth0", 1, 1, ""},
                       {"Ethernet eth1", 1, 0, ""},
                       {"Ethernet eth2", 1, 0, ""},
                       {"Ethernet eth3", 1, 0, ""},
                       {"Ethernet eth4", 1, 0, ""},
                       {"Wi-Fi wlan0", 1, 0, ""},
                       {"Wi-Fi wlan1", 1, 0.866, ""},
                       {"Ethernet wlan2", 1, 0, ""},
                   },
                   "net");
  TempTree none;
  EXPECT_TRUE(networkInterfaces(none.root()).empty());
}

TEST(IOThunderbolt, DomainsCountedLast) {
  TempTree t;
  addPci(t, {"0000:01:00.0", "0x088000", "8.0 GT/s PCIe", "4", "", ""});
  addNet(t, "eth0", "1\n", "2500\n");
  // Two of the five names start with "domain" and are counted; the others are entries below a
  // domain and must not raise the count.
  for (const char* e : {"domain0", "domain1", "0-0", "0-1", "1-0"})
    t.mkdir(std::string("sys/bus/thunderbolt/devices/") + e);
  auto r = collectIOInfoAt(t.root(), {});
  expectInterfaces(r.value.Interfaces,
                   {
                       {"Ethernet eth0", 1, 2.5, ""},
                       {"Thunderbolt", 2, 0, "controller domain(s) present"},
                   },
                   "thunderbolt");

  // An existing but empty devices directory must give no entry at all, not a Thunderbolt entry
  // with count 0.
  TempTree bare;
  bare.mkdir("sys/bus/thunderbolt/devices");
  EXPECT_TRUE(collectIOInfoAt(bare.root(), {}).value.Interfaces.empty());
}

// Reads the real machine, so it asserts just what does not depend on the hardware.
TEST(IORealMachine, Completes) {
  auto r = collectIOInfo(modelled("real"));
  EXPECT_EQ(r.value.Source, "sysfs");
  EXPECT_EQ(r.value.Model, "real");
  EXPECT_LE(r.warnings.size(), 1u);
  // Holds in this direction only: a warning implies an empty PCIeMax, but a link below generation
  // 1 also leaves it empty without a warning.
  if (!r.warnings.empty()) {
    EXPECT_EQ(r.warnings[0], noPCIe);
    EXPECT_EQ(r.value.PCIeMax, "");
  }
  EXPECT_TRUE(r.value.Notes.empty());
}
