// SPDX-License-Identifier: Apache-2.0
// Pieces of Prometheus' text exposition format, shared by the program's
// metrics file and the results server's /metrics.
#pragma once

#include <string>
#include <string_view>

namespace prometheus {

// Shortest text that reads back as the same double; Prometheus parses it.
std::string number(double v);

// A label value with backslash, double quote and line feed escaped.
std::string labelValue(std::string_view s);

// The HELP and TYPE lines that open a metric family.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help);

}  // namespace prometheus
