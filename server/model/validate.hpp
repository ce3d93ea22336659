// SPDX-License-Identifier: Apache-2.0
// Is this body a torvane report? The shared records and their strict reader
// decide the shape; the limits below keep one submission small.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"
#include "records.hpp"

inline constexpr size_t kMaxStringBytes = 4096;
inline constexpr size_t kMaxArrayItems = 1000;
inline constexpr size_t kMaxDepth = 64;
// All keys together, each occurrence counted: a real report has about 1 KiB.
inline constexpr size_t kMaxKeyBytes = 65536;

struct Verdict {
  int Status = 0;     // 0 when accepted, else 400 or 422
  std::string Error;  // names the first offending key for 422
  Report Decoded;     // the report when accepted
};

// 400: the body is not one JSON value we parse (syntax, ill-formed UTF-8, or
// nested deeper than kMaxDepth); 422: it parses but is not a report: a key
// twice in one object, not an object, "name" not "torvane", an
// always-written key missing or of the wrong type, a negative number, a
// string over kMaxStringBytes, an array over kMaxArrayItems, keys over
// kMaxKeyBytes. Keys the reader does not know are accepted (and checked
// against the limits). The work is linear in the body's size: what is
// stored was checked once, here, and the pages only read it.
Verdict validateSubmission(std::string_view body);

// A stored report as the pages read it, without checking it again: it was
// checked when it was stored. A server before the rules on duplicate keys and
// UTF-8 may have stored a key twice (the last one counts, as it did then) or
// ill-formed bytes (read as U+FFFD).
Result<Report> readStoredReport(std::string_view body);
