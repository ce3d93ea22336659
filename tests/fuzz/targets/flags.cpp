// SPDX-License-Identifier: Apache-2.0
// The command-line parser on argument vectors split from the input at NUL
// bytes. Besides not crashing: an error is one line; a help request comes
// only from -h or -help; accepted options are reproduced by the canonical
// command line that spells them out, and arguments after the point where
// parsing stopped change nothing.
#include "flags.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"

namespace {

bool same(const Options& a, const Options& b) {
  return a.WorkDir == b.WorkDir && a.SkipGPU == b.SkipGPU && a.SkipAI == b.SkipAI && a.JSON == b.JSON &&
         a.Version == b.Version && a.Submit == b.Submit && a.Server == b.Server;
}

std::string describe(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += fuzz::quoted(a) + " ";
  return out;
}

bool isHelpArg(std::string_view a) {
  if (a.substr(0, 2) == "--")
    a.remove_prefix(2);
  else if (a.substr(0, 1) == "-")
    a.remove_prefix(1);
  else
    return false;
  a = a.substr(0, a.find('='));
  return a == "h" || a == "help";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  if (size > 0) {
    for (std::string_view a : fuzz::split(std::string_view(reinterpret_cast<const char*>(data), size), '\0')) {
      if (args.size() == 64) break;
      args.emplace_back(a);
    }
  }
  const ParsedFlags p = parseFlags(args);

  if (p.Outcome == ParseOutcome::Error) {
    FUZZ_CHECK(!p.Message.empty(), "an error without a message for " + describe(args));
    for (unsigned char c : p.Message)
      FUZZ_CHECK(c >= 0x20 && c != 0x7f, "error message is not one plain line: " + fuzz::quoted(p.Message));
    FUZZ_CHECK(p.Message.find('-') != std::string::npos, "error names no flag: " + p.Message);
    return 0;
  }
  if (p.Outcome == ParseOutcome::Help) {
    bool any = false;
    for (const auto& a : args) any = any || isHelpArg(a);
    FUZZ_CHECK(any, "help without -h or -help in " + describe(args));
    return 0;
  }

  // The options, spelled out once each, parse to the same options.
  const Options& o = p.Opts;
  auto b = [](bool v) { return v ? "true" : "false"; };
  const std::vector<std::string> canonical = {"-workdir=" + o.WorkDir,
                                              std::string("--skip-gpu=") + b(o.SkipGPU),
                                              std::string("-skip-ai=") + b(o.SkipAI),
                                              std::string("--json=") + b(o.JSON),
                                              std::string("-version=") + b(o.Version),
                                              std::string("-submit=") + b(o.Submit),
                                              "--server",
                                              o.Server};
  const ParsedFlags again = parseFlags(canonical);
  FUZZ_CHECK(again.Outcome == ParseOutcome::Run && same(again.Opts, o),
             "canonical form parses differently: " + describe(canonical) + " from " + describe(args));

  // Whatever follows a plain word is ignored.
  std::vector<std::string> longer = args;
  longer.insert(longer.end(), {"word", "-undefined-flag", "-json=maybe", "-workdir"});
  const ParsedFlags more = parseFlags(longer);
  FUZZ_CHECK(more.Outcome == ParseOutcome::Run && same(more.Opts, o),
             "arguments after a non-flag changed the result: " + describe(longer));

  // usageText names the program as given and the seven flags.
  const std::string program = args.empty() ? std::string() : args[0];
  const std::string usage = usageText(program);
  FUZZ_CHECK(usage.compare(0, 9 + program.size() + 2, "Usage of " + program + ":\n") == 0, "usage first line");
  for (const char* f : {"-json", "-server string", "-skip-ai", "-skip-gpu", "-submit", "-version", "-workdir string"})
    FUZZ_CHECK(usage.find(std::string("\n  ") + f + "\n") != std::string::npos, std::string("usage lacks ") + f);
  return 0;
}
