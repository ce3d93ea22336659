// JSON: our own writer for the report (exact encoding rules) and readers of
// the helpers' and the server's replies built on nlohmann/json.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "error.hpp"
#include "records.hpp"

enum class JsonStyle { Indented, Compact };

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

// Lenient reading of the results server's reply --------------------------------

// The server's reply body.
struct submitResponse {
  std::string Slug;
  std::string URL;
  std::string Error;
};

// Never fails: keys match regardless of letter case, unknown keys are ignored,
// a member of the wrong type is skipped, and a body that is not valid JSON
// leaves every field empty.
submitResponse decodeSubmitResponse(std::string_view body);
