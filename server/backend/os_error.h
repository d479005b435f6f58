#pragma once
// Errors of system calls as error values, in the form "<op> <path>: <reason>".

#include <string>
#include <string_view>

#include "core/error.h"

namespace backend {

// The C library's text for an errno, first letter in lower case ("no such file or directory").
std::string errnoText(int e);

// Wrapped by every error of a file that does not exist, so that callers can tell a
// missing file from the other causes (err.Is(NotExist())).
const core::Error& NotExist();

// "<op> <path>: <errno text>"; wraps NotExist() for ENOENT.
core::Error pathError(std::string_view op, std::string_view path, int e);

}  // namespace backend
