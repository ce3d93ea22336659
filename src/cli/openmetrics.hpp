// SPDX-License-Identifier: Apache-2.0
// The report's figures as Prometheus gauges, for node_exporter's textfile
// collector: the text exposition format with gauges only (the collector
// refuses OpenMetrics' info and stateset types), names in base units, and
// labels that stay the same from run to run, so that each figure is one
// series over the nights of a fleet.
#pragma once

#include <string>

#include "error.hpp"
#include "records.hpp"

// One gauge per measured figure, the run's start time and duration, whether
// each stage was disturbed, and the build.
std::string metricsText(const Report& report);

// Whether a file can be created beside path; checked before a run, so that a
// long run does not end in an unwritable path.
Error checkMetricsPath(const std::string& path);

// Writes metricsText(report) to path atomically: a temporary file in the
// same directory, renamed over path once complete, so that the collector
// never reads half a file.
Error writeMetricsFile(const std::string& path, const Report& report);
