// SPDX-License-Identifier: Apache-2.0
#include "flags.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace {

// The kind decides how a value is read: a Bool takes one only after "=", while String and Int also
// take the next argument.
enum class Kind { Bool, String, Int };

struct FlagDef {
  // Written without dashes; parseFlags accepts one or two in front of it.
  const char* name;
  Kind kind;
  const char* help;
};

// In definition order; the usage text sorts them by name.
constexpr FlagDef flagDefs[] = {
    {"workdir", Kind::String, "directory to use for the disk benchmark (defaults to current directory)"},
    {"skip-gpu", Kind::Bool, "skip the GPU benchmark"},
    {"skip-ai", Kind::Bool, "skip the AI (GEMM/bandwidth) benchmark"},
    {"json", Kind::Bool, "emit JSON instead of text"},
    {"version", Kind::Bool, "print version and exit"},
    {"submit", Kind::Bool, "submit results to the torvane server after the run"},
    {"server", Kind::String, "base URL of the torvane results server"},
    {"delete", Kind::String,
     "delete the report at this URL from its server, with the token in $TORVANE_TOKEN, and run nothing"},
    {"baseline", Kind::String,
     "after the run, compare each figure with this report (a JSON file or a report's URL on a results server)"},
    {"max-regression", Kind::String,
     "with -baseline, end with exit status 3 when a figure is worse by more than this percentage (default 10)"},
    {"openmetrics", Kind::String,
     "also write the figures to this file as Prometheus gauges (node_exporter's textfile collector)"},
    {"unlisted", Kind::Bool,
     "with -submit: the report is reachable at its URL only, and in no list, rank or host history"},
    {"redact", Kind::Bool,
     "replace the host name by a stable pseudonym and hide the work directory, user name and MAC addresses in the "
     "report"},
    {"repeat", Kind::Int, "measure N times and report each figure's median and spread (1 to 20)"},
};

// Matches the whole name, case included; abbreviations are not found. Null means the flag is not
// defined.
const FlagDef* findFlag(std::string_view name) {
  for (const auto& f : flagDefs)
    if (name == f.name) return &f;
  return nullptr;
}

// Expects the name of a Bool entry in the table. The final return stands for "submit", so a new
// Bool flag without a line of its own here would silently set Submit.
bool* boolTarget(Options& o, std::string_view name) {
  if (name == "skip-gpu") return &o.SkipGPU;
  if (name == "skip-ai") return &o.SkipAI;
  if (name == "json") return &o.JSON;
  if (name == "version") return &o.Version;
  if (name == "redact") return &o.Redact;
  if (name == "unlisted") return &o.Unlisted;
  return &o.Submit;
}

// As with boolTarget, the last return is the fallback: a new String flag needs its own line, or
// its value would overwrite Server.
std::string* stringTarget(Options& o, std::string_view name) {
  if (name == "workdir") return &o.WorkDir;
  if (name == "openmetrics") return &o.OpenMetrics;
  if (name == "baseline") return &o.Baseline;
  if (name == "max-regression") return &o.MaxRegression;
  if (name == "delete") return &o.Delete;
  return &o.Server;
}

// The default as the usage text shows it: strings quoted, numbers bare.
std::string defaultOf(std::string_view name) {
  // Read from a fresh Options, so the usage text follows the struct's initial values. Flags not
  // handled here return an empty string, and usageText then prints no default.
  Options defaults;
  if (name == "repeat") return std::to_string(defaults.Repeat);
  return name == "workdir" ? "\"" + defaults.WorkDir + "\"" : name == "server" ? "\"" + defaults.Server + "\"" : "";
}

// A decimal count from 1 to kMaxRepeat; nothing else (no sign, no spaces).
bool parseRepeat(std::string_view s, int& out) {
  // At most three digits keep v at 999 or below, so the sum cannot overflow. Leading zeros are
  // accepted: "007" is 7.
  if (s.empty() || s.size() > 3) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > kMaxRepeat) return false;
  out = v;
  return true;
}

// Only these spellings count; "yes" or "tRUE" is refused, and out then keeps its value.
bool parseBool(std::string_view s, bool& out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
    if (s == t) return out = true, true;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
    if (s == f) return out = false, true;
  return false;
}

// User text for an error message that must stay on one line: control bytes,
// quotes and backslashes are escaped.
std::string escaped(std::string_view s) {
  std::string out;
  // Unsigned, so bytes from 0x80 up are not taken for control bytes and UTF-8 text passes
  // unchanged. A newline becomes \x0a.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string quoted(std::string_view s) {
  std::string out(1, '"');
  out.append(escaped(s));
  out.push_back('"');
  return out;
}

ParsedFlags failure(std::string message) {
  // Starts from fresh options, so nothing parsed before the error reaches the caller.
  ParsedFlags p;
  p.Outcome = ParseOutcome::Error;
  p.Message = std::move(message);
  return p;
}

}  // namespace

ParsedFlags parseFlags(const std::vector<std::string>& args) {
  ParsedFlags p;
  for (size_t i = 0; i < args.size(); ++i) {
    // The views point into args, which outlives them; a value is copied into a string only when it
    // is stored.
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag argument ("-" alone is one)
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg.size() == 2 && dashes == 2) break;  // "--" ends the flags
    std::string_view name = arg.substr(dashes);
    // Refuses forms such as "---json" and "-=x", where no name follows the dashes.
    if (name.empty() || name[0] == '-' || name[0] == '=') return failure("bad flag syntax: " + escaped(arg));

    bool hasValue = false;
    std::string_view value;
    // Only the first "=" splits: "-workdir=/a=b" gives the value "/a=b". With "-workdir=" the
    // value is empty but present, so the next argument is not consumed.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    const FlagDef* def = findFlag(name);
    if (!def) {
      // Help returns at once, so later arguments are not checked, but an error in an earlier one
      // has already been returned.
      if (name == "h" || name == "help") {
        p.Outcome = ParseOutcome::Help;
        return p;
      }
      return failure("flag provided but not defined: -" + escaped(name));
    }
    // A Bool never consumes the next argument: in "-json false", JSON is set to true and "false"
    // ends the flags.
    if (def->kind == Kind::Bool) {
      bool v = true;
      if (hasValue && !parseBool(value, v))
        return failure("invalid boolean value " + quoted(value) + " for flag -" + def->name);
      *boolTarget(p.Opts, def->name) = v;
    } else {
      if (!hasValue) {
        if (i + 1 == args.size()) return failure(std::string("flag needs an argument: -") + def->name);
        // The next argument is taken whatever it looks like, so "-workdir -json" sets the
        // directory to "-json". Advancing i keeps it from being parsed again as a flag.
        value = args[++i];
      }
      if (def->kind == Kind::Int) {
        if (!parseRepeat(value, p.Opts.Repeat))
          return failure("invalid value " + quoted(value) + " for flag -" + def->name +
                         ": must be a whole number from 1 to " + std::to_string(kMaxRepeat));
      } else {
        *stringTarget(p.Opts, def->name) = std::string(value);
      }
    }
  }
  return p;
}

std::string usageText(const std::string& program) {
  // Sorting pointers leaves the constant table in its own order.
  std::vector<const FlagDef*> sorted;
  for (const auto& f : flagDefs) sorted.push_back(&f);
  // The string_view makes this a comparison of text; two plain char pointers would be compared by
  // address.
  std::sort(sorted.begin(), sorted.end(),
            [](const FlagDef* a, const FlagDef* b) { return std::string_view(a->name) < b->name; });
  std::string out = "Usage of " + program + ":\n";
  for (const FlagDef* f : sorted) {
    out += std::string("  -") + f->name;
    if (f->kind == Kind::String) out += " string";
    if (f->kind == Kind::Int) out += " int";
    out += "\n    \t";
    out += f->help;
    if (std::string d = defaultOf(f->name); !d.empty()) out += " (default " + d + ")";
    out += "\n";
  }
  return out;
}
