// SPDX-License-Identifier: Apache-2.0
// Posting the report to the results server, and deleting it there.
#pragma once

#include <optional>
#include <string>

#include "error.hpp"
#include "records.hpp"

struct Submitted {
  std::string URL;          // of the stored report, safe to print
  std::string DeleteToken;  // empty when the server gave none
};

struct SubmitOptions {
  // Sent in the Authorization header when not empty: a server that admits
  // only its fleet's submissions asks for one.
  std::string Bearer;
  bool Unlisted = false;  // "?unlisted=yes": reachable at its URL only
};

// POSTs the compact JSON report to base + "/api/submit" and returns the URL of
// the stored report. One attempt, 15 s overall limit, libcurl loaded at run time.
Result<Submitted> submitReport(const std::string& serverBaseURL, const Report& report,
                               const SubmitOptions& options = {});

// What DELETE of a report answered: 204, 403 (or 401), 404, 410.
enum class DeleteOutcome { Deleted, Refused, NotFound, AlreadyDeleted };

// The API address that deletes the report at reportURL (".../r/CODE" or
// ".../api/reports/CODE"); none for any other address.
std::optional<std::string> deleteURL(const std::string& reportURL);
// Sends DELETE with the token as bearer; redirects are not followed, so the
// token goes to no other place. Any other reply or no reply is an error.
Result<DeleteOutcome> deleteReport(const std::string& reportURL, const std::string& token);
