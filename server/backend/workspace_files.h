#pragma once
// Whole files of a local workspace, read and written beneath its root without following
// any symbolic link (see beneath.h); rel is a path that canonicalBelow gave.

#include <string>
#include <string_view>

#include "core/error.h"

namespace backend {

// The content of the regular file rel below root. Anything else (a directory, a FIFO, a
// link on the way) fails; the error wraps NotExist() when nothing is there.
core::Result<std::string> readWorkspaceFile(const std::string& root, const std::string& rel);

// Writes content to rel below root, replacing what was there; missing parent directories
// are made (0755) and a new file gets 0666 less the file-creation mask.
core::Result<> writeWorkspaceFile(const std::string& root, const std::string& rel, std::string_view content);

}  // namespace backend
