/*
 * Parses the argument list into a CommandLine that knows only -config and -help or -h, each with
 * one or two dashes. The result either carries the options, or has no options and an exit status
 * with text to print: 0 with the usage for help, 2 with a message and the usage for any error.
 */
#include "command_line.h"

#include <fmt/format.h>

namespace server {

std::string Usage(const std::string& program) {
  return fmt::format("Usage of {}:\n  -config string\n    \tPath to agents.yaml config file (default \"agents.yaml\")\n",
                     program);
}

CommandLineResult ParseCommandLine(const std::vector<std::string>& args) {
  // An empty list still gets a program name for the usage text.
  std::string program = args.empty() ? "varnd" : args[0];
  CommandLine out;
  auto fail = [&](const std::string& message) {
    return CommandLineResult{std::nullopt, 2, message + "\n" + Usage(program)};
  };
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& s = args[i];
    // A lone "-" or any argument without a leading dash ends parsing; everything after it is
    // ignored.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the options
    }
    std::string name = s.substr(dashes);
    // "---x", "-=v" and "--=v" are rejected as bad syntax.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Help is recognised before any value is checked, so "-help=x" still prints the usage with
    // status 0.
    if (name == "help" || name == "h") return CommandLineResult{std::nullopt, 0, Usage(program)};
    if (name != "config") return fail("flag provided but not defined: -" + name);
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken as the value even if it starts with "-": "-config -x" sets the
      // path "-x".
      value = args[++i];
    }
    // A repeated -config overrides the earlier one; the last value wins.
    out.ConfigPath = *value;
  }
  return CommandLineResult{out, 0, ""};
}

}  // namespace server
