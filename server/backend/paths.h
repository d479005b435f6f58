#pragma once
// Lexical handling of workspace paths: POSIX paths with "/" as separator, never touching
// the file system and never following links.

#include <string>
#include <string_view>

namespace backend {

// The shortest equivalent path by purely lexical rules: runs of "/" become one, "."
// elements go, each ".." removes the element before it (dropped at the root), a trailing
// "/" goes, and an empty result is ".".
std::string cleanPath(std::string_view path);

// The path without its last element, cleaned: "/workspace/a/b.txt" gives "/workspace/a",
// "/b" gives "/", "b" gives ".".
std::string parentDir(std::string_view path);

}  // namespace backend
