// SPDX-License-Identifier: Apache-2.0
// Posting the report to the results server.
#pragma once

#include <string>

#include "error.hpp"
#include "records.hpp"

// POSTs the compact JSON report to base + "/api/submit" and returns the URL of
// the stored report. One attempt, 15 s overall limit, libcurl loaded at run time.
Result<std::string> submitReport(const std::string& serverBaseURL, const Report& report);
