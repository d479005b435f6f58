// Confining a path to the workspace: resolvePath (what every backend's ResolvePath
// calls), cleanPath and parentDir. The first byte picks the root (a usual workspace, a
// user's folder, "/", a root with a trailing "/", or a root taken from the input up to
// its first NUL); the rest is the path.
// Properties: an accepted path is the root or below it, never leaves it by "..", and is
// clean; below a clean root other than "/", every path that does not climb out is
// accepted; cleanPath is idempotent and never longer than its input (but for ".").

#include <cstdint>

#include "backend/backend.h"
#include "backend/paths.h"
#include "common.h"

namespace {

bool hasDotElement(std::string_view p) {
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    if (e == "." || e == "..") return true;
    i = j + 1;
  }
  return false;
}

void checkClean(std::string_view in) {
  std::string c = backend::cleanPath(in);
  FUZZ_CHECK(backend::cleanPath(c) == c, in, c);
  FUZZ_CHECK(c.size() <= in.size() || c == ".", in, c);
  FUZZ_CHECK(c.find("//") == std::string::npos, in, c);
  FUZZ_CHECK(c == "/" || !c.ends_with('/'), in, c);
  FUZZ_CHECK((c.front() == '/') == (!in.empty() && in.front() == '/'), in, c);
  // Only leading ".." elements of a relative path stay.
  std::string_view rest = c;
  while (rest.starts_with("../")) rest.remove_prefix(3);
  if (rest != ".." && rest != ".") FUZZ_CHECK(!hasDotElement(rest), in, c);
  std::string parent = backend::parentDir(in);
  FUZZ_CHECK(backend::cleanPath(parent) == parent, in, parent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest = fuzz::asText(data + 1, size - 1);
  std::string root;
  switch (data[0] % 5) {
    case 0: root = "/workspace"; break;
    case 1: root = "/tmp/varnd-work/alice"; break;
    case 2: root = "/"; break;
    case 3: root = "/workspace/"; break;
    default: {
      size_t nul = rest.find('\0');
      if (nul == std::string_view::npos) return 0;
      root = std::string(rest.substr(0, nul));
      rest.remove_prefix(nul + 1);
    }
  }
  const std::string path(rest);
  checkClean(path);

  auto got = backend::resolvePath(root, path);
  const bool cleanRoot = !root.empty() && root.front() == '/' && backend::cleanPath(root) == root;
  if (got) {
    const std::string& p = *got;
    FUZZ_CHECK(p == root || (p.size() > root.size() && p.starts_with(root) && p[root.size()] == '/'), root, path, p);
    if (cleanRoot && !path.empty()) FUZZ_CHECK(backend::cleanPath(p) == p && !hasDotElement(p), root, path, p);
  } else {
    FUZZ_CHECK(got.error().Text().starts_with("path "), got.error().Text());
  }

  // What must be accepted: below a clean root other than "/", a relative path that
  // stays inside, and an absolute path that cleans to the root or below it.
  if (cleanRoot && root != "/" && !path.empty()) {
    std::string c = backend::cleanPath(path);
    bool inside = path.front() == '/' ? (c == root || c.starts_with(root + "/"))
                                      : (c != ".." && !c.starts_with("../"));
    if (inside) FUZZ_CHECK(got.has_value(), root, path, got ? "" : got.error().Text());
    if (inside && path.front() != '/') FUZZ_CHECK(*got == backend::cleanPath(root + "/" + c), root, path, *got);
  }
  return 0;
}
