#pragma once
// The web front end: files from one directory, with every unknown path answered by the
// directory's index.html so the front end's own routes load it. Nothing outside the
// directory is ever served, symbolic links included.

#include <string>

#include "http/message.h"

namespace http {

Handler StaticFiles(std::string dir);

// The content type for a file name's extension ("application/octet-stream" when unknown).
std::string ContentTypeFor(const std::string& name);

}  // namespace http
