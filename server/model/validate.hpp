// Is this body a torvane report? The shared records and their strict reader
// decide the shape; the limits below keep one submission small.
#pragma once

#include <string>
#include <string_view>

#include "records.hpp"

inline constexpr size_t kMaxStringBytes = 4096;
inline constexpr size_t kMaxArrayItems = 1000;
inline constexpr size_t kMaxDepth = 64;

struct Verdict {
  int Status = 0;     // 0 when accepted, else 400 or 422
  std::string Error;  // names the first offending key for 422
  Report Decoded;     // the report when accepted
};

// 400: the body is not one JSON value we parse (syntax, or nested deeper than
// kMaxDepth); 422: it parses but is not a report: not an object, "name" not
// "torvane", an always-written key missing or of the wrong type, a negative
// number, a string over kMaxStringBytes, an array over kMaxArrayItems.
// Keys the reader does not know are accepted (and checked against the limits).
Verdict validateSubmission(std::string_view body);
