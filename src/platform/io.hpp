// SPDX-License-Identifier: Apache-2.0
// I/O characterization from sysfs.
#pragma once

#include <string>
#include <vector>

#include "error.hpp"
#include "records.hpp"

StageResult<IOResult> collectIOInfo(const PlatformInfo& platform);
// The same with /sys read below root instead of "/" (fixture trees).
StageResult<IOResult> collectIOInfoAt(const std::string& root, const PlatformInfo& platform);

// Physical network interfaces under root/sys/class/net, in listing order.
std::vector<IOInterface> networkInterfaces(const std::string& root = "/");
// PCIe generation of a link speed in GT/s; 0 below 2.5 GT/s.
int pcieGeneration(double gtPerSecond);
// Class label of a USB root hub running at gbps; empty when gbps <= 0.
std::string usbSpeedClass(double gbps);
