// SPDX-License-Identifier: Apache-2.0
// Prints the report's JSON Schema, to refresh schema/report.schema.json after
// a change of the report's shape.
#include <cstdio>

#include "report_schema.hpp"

int main() { return std::fputs(reportSchemaJSON().c_str(), stdout) < 0 ? 1 : 0; }
