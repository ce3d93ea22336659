// JSON: our own writer for the report (exact encoding rules) and readers of
// the helpers' and the server's replies built on nlohmann/json.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "records.hpp"

enum class JsonStyle { Indented, Compact };

// Encodes the whole report. Fails, producing nothing, on a non-finite float.
Result<std::string> encodeReport(const Report& report, JsonStyle style);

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
