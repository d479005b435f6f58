#pragma once
// The environment of the commands that run in a local workspace. The server's own
// environment holds provider keys and client secrets; a command the model asks for must
// not be able to print them, so it gets a short allow-list instead.

#include <string>
#include <vector>

namespace backend {

// The "NAME=value" entries of the server's environment that a workspace command gets:
// PATH, HOME, LANG, every LC_ variable, TERM, TZ and USER, plus the names in passNames
// (a name not set in the server's environment is left out).
std::vector<std::string> workspaceEnvironment(const std::vector<std::string>& passNames);

}  // namespace backend
