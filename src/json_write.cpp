#include "json.hpp"

// Placeholder until the writer lands.
Result<std::string> encodeReport(const Report&, JsonStyle) {
  Result<std::string> r;
  r.err = Error("json: writer not built yet");
  return r;
}
