#pragma once
// The command line: one option, -config (or --config), with its value as the next
// argument or after "=". Parsing stops at the first argument that is not an option.

#include <optional>
#include <string>
#include <vector>

namespace server {

struct CommandLine {
  std::string ConfigPath = "agents.yaml";
};

struct CommandLineResult {
  std::optional<CommandLine> Options;  // set when the program should go on
  int ExitCode = 0;                    // otherwise: exit with this status...
  std::string Output;                  // ...after printing this on standard error
};

// args[0] is the program name.
CommandLineResult ParseCommandLine(const std::vector<std::string>& args);

std::string Usage(const std::string& program);

}  // namespace server
