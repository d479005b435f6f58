#pragma once
// File access confined to a workspace directory. Lexical containment (resolvePath) is not
// enough on a real file system: a symbolic link planted in the workspace ("x -> /etc")
// makes a path that looks inside lead outside. Paths are therefore followed to where they
// really lead, and files are opened without following any link at all, so that a link
// swapped in between the two steps makes the open fail instead of escaping.

#include <optional>
#include <string>

#include "backend/fd.h"
#include "core/error.h"

namespace backend {

// Where resolved (an absolute path, already lexically inside root) really leads: its
// path relative to root's canonical form ("" for root itself), with every link of the
// part that exists followed. Nothing when it leads outside root. When root itself does
// not exist, the lexical relative path.
std::optional<std::string> canonicalBelow(const std::string& root, const std::string& resolved);

// Opens rel (relative to the directory dirfd, holding no "." or ".." elements, "" for the
// directory itself) without following any symbolic link and without leaving dirfd:
// openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS, or, on kernels without it, one
// element at a time with O_NOFOLLOW. O_CLOEXEC is added to flags.
core::Result<Fd> openBeneath(int dirfd, const std::string& rel, int flags, mode_t mode = 0);

// The fallback of openBeneath, on its own for the tests of kernels without openat2.
core::Result<Fd> openBeneathByWalking(int dirfd, const std::string& rel, int flags, mode_t mode = 0);

// Creates the directory rel below dirfd with every missing parent (mode), one element
// at a time from dirfd, never through a symbolic link.
core::Result<> mkdirBeneath(int dirfd, const std::string& rel, mode_t mode);

}  // namespace backend
