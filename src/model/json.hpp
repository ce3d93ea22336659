// SPDX-License-Identifier: Apache-2.0
// JSON: our own writer for the report (exact encoding rules) and readers of
// the helpers' and the server's replies built on nlohmann/json.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "records.hpp"

enum class JsonStyle { Indented, Compact };

// A time as the report writes it: RFC 3339 in UTC, "2026-09-07T08:15:30.5Z",
// up to nine fraction digits with trailing zeros dropped.
std::string timestampText(std::chrono::sys_time<std::chrono::nanoseconds> t);
// Reads that form back (one to nine fraction digits, "Z" only); nothing when
// the text is anything else.
std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> parseTimestamp(std::string_view text);

// Encodes the whole report. Fails, producing nothing, on a non-finite float
// ("json: unsupported value: NaN"). The indented form ends with one newline,
// the compact form with the closing brace.
Result<std::string> encodeReport(const Report& report, JsonStyle style);

// Encodes one AI result with the same rules: the object an AI helper prints,
// which decodeAIResult reads back.
Result<std::string> encodeAIResult(const AIResult& ai, JsonStyle style);

// Strict reading of a helper's one JSON object -------------------------------

// Parses text as exactly one JSON object; white space around it is allowed,
// anything else before or after it is an error.
Result<nlohmann::json> parseOneObject(std::string_view text);

// Each copies obj[key] into dst when present. A missing key leaves dst alone;
// a value of the wrong JSON type is an error. Integers reject fractions and
// exponents ("8.0" is not an integer).
Error readStrict(const nlohmann::json& obj, const char* key, bool& dst);
Error readStrict(const nlohmann::json& obj, const char* key, int64_t& dst);
Error readStrict(const nlohmann::json& obj, const char* key, uint64_t& dst);
Error readStrict(const nlohmann::json& obj, const char* key, double& dst);
Error readStrict(const nlohmann::json& obj, const char* key, std::string& dst);

// Reads an AI helper's whole standard output: exactly one object, white space
// around it allowed; unknown keys ignored, absent keys leave zero, a value of
// the wrong JSON type (also inside "gemm" elements) is an error. On error the
// value is an empty record.
Result<AIResult> decodeAIResult(std::string_view text);

// Reads the GPU helper's standard output, which prints the report's "gpu"
// section: the same rules as decodeAIResult.
Result<GPUResult> decodeGPUResult(std::string_view text);

// Reads the native helper's standard output: exactly one object holding the
// report's "cpu" and "memory" sections, read with decodeReport's rules (its
// error texts name "cpu.workers"); other keys are ignored. On error the value
// is an empty record.
Result<ComputeResult> decodeComputeResult(std::string_view text);

// Reads a whole report as encodeReport writes it: exactly one object, white
// space around it allowed; unknown keys ignored, absent keys leave zero, a
// value of the wrong JSON type or a "generated_at" that is not an RFC 3339
// UTC time is an error naming the key ("cpu.workers"). On error the value is
// an empty report.
Result<Report> decodeReport(std::string_view text);
// The same reading of an object parseOneObject has returned.
Result<Report> readReport(const nlohmann::json& obj);

// Every key path that readReport reads, an array's items as "[]" and the
// report itself as "": "platform.hostname", "ai.gemm[].tflops", "warnings[]".
std::vector<std::string> reportKeyPaths();

// Whether obj (a report as parsed by parseOneObject) has every key the writer
// always writes, at the top and inside each present record; the error names
// the first missing key ("json: missing key \"memory.copy_mib_s\"").
Error checkReportComplete(const nlohmann::json& obj);

// Lenient reading of the results server's reply --------------------------------

// The server's reply body.
struct SubmitResponse {
  std::string Slug;
  std::string URL;
  std::string Error;
  std::string DeleteToken;  // the submitter's right to delete the report
};

// Never fails: keys match regardless of letter case, unknown keys are ignored,
// a member of the wrong type is skipped, and a body that is not valid JSON
// leaves every field empty.
SubmitResponse decodeSubmitResponse(std::string_view body);
