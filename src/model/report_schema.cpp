// SPDX-License-Identifier: Apache-2.0
#include "report_schema.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <type_traits>

#include "figure_table.hpp"
#include "json_internal.hpp"

namespace {

using jsonimpl::forEachField;
using jsonimpl::IsOptional;
using jsonimpl::IsVector;
using jsonimpl::JsonRecord;
using Schema = nlohmann::ordered_json;
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// Declared ahead because recordSchema and schemaOf call each other: a record asks for the schema
// of each member, and a member may be a record again. The path grows on the way down, keys joined
// by dots.
template <class T>
Schema schemaOf(const std::string& path);

template <class R>
Schema recordSchema(const std::string& path) {
  Schema s = {{"type", "object"}, {"properties", Schema::object()}};
  Schema required = Schema::array();
  forEachField<R>([&](const auto& f) {
    using M = std::remove_cvref_t<decltype(std::declval<R&>().*(f.member))>;
    const std::string key(f.key);
    // The dot is left out at the top level, so that paths have the form
    // "cpu.single_core_fp_gflops" that describeFigure looks up.
    s["properties"][key] = schemaOf<M>(path.empty() ? key : path + "." + key);
    if (!f.omitEmpty) required.push_back(key);
  });
  // A record whose members may all be omitted gets no "required" key rather than an empty list.
  if (!required.empty()) s["required"] = required;
  return s;
}

// A headline figure is described by its entry in the figure table.
Schema describeFigure(Schema s, const std::string& path) {
  // A path that matches no figure leaves the schema as it came in.
  for (const Figure& f : kFigures)
    if (f.Path == path) {
      s["description"] = std::string(f.Label) + ", " + std::string(f.Unit) + "; " +
                         (f.LowerIsBetter ? "lower" : "higher") + " is better; 0 when not measured";
    }
  return s;
}

template <class T>
Schema schemaOf(const std::string& path) {
  if constexpr (std::is_same_v<T, std::string>) {
    return {{"type", "string"}};
  } else if constexpr (std::is_same_v<T, bool>) {
    // Must come before the integral case, since bool is an integral type and would be described as
    // an integer.
    return {{"type", "boolean"}};
  } else if constexpr (std::is_integral_v<T>) {
    return {{"type", "integer"}};
  } else if constexpr (std::is_floating_point_v<T>) {
    return describeFigure({{"type", "number"}}, path);
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    return {{"type", "string"}, {"format", "date-time"}};
  } else if constexpr (IsOptional<T>::value) {
    // An optional is described by its content alone; whether the key may be missing is decided by
    // omitEmpty in recordSchema.
    return schemaOf<typename T::value_type>(path);
  } else if constexpr (IsVector<T>::value) {
    // The items' path gets "[]", so a number inside an array has a path such as "a[].b".
    return {{"type", "array"}, {"items", schemaOf<typename T::value_type>(path + "[]")}};
  } else {
    // A member type without a case here stops the build instead of yielding a wrong schema.
    static_assert(JsonRecord<T>, "a member type the report's JSON does not have");
    return recordSchema<T>(path);
  }
}

}  // namespace

std::string reportSchemaJSON() {
  Schema s = {
      {"$schema", "https://json-schema.org/draft/2020-12/schema"},
      {"title", "torvane report"},
      {"description",
       "One run of torvane on one machine, as `torvane -json` prints it and a results server stores it. "
       "Later versions add keys after the existing ones: a reader ignores keys it does not know."},
  };
  // Merges type, properties and required into the top level, after the keys set above because the
  // JSON type keeps insertion order.
  s.update(recordSchema<Report>(""));
  return s.dump(2) + "\n";
}
