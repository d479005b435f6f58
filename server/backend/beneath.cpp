#include "backend/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "backend/os_error.h"
#include "backend/paths.h"

namespace backend {
namespace {

std::optional<std::string> realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

bool isSymlink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The canonical form of an absolute path: its longest leading part that exists, with
// every link followed, and the rest as written (nothing there can be a link). Nothing
// when a link on the way cannot be followed (dangling, a loop): where it leads is unknown.
std::optional<std::string> canonicalPath(const std::string& path) {
  std::string head = path;
  std::string tail;
  for (;;) {
    if (auto real = realPath(head)) return tail.empty() ? *real : cleanPath(*real + "/" + tail);
    if (isSymlink(head) || head == "/" || head.empty() || head.front() != '/') return std::nullopt;
    std::string last = head.substr(head.rfind('/') + 1);
    tail = tail.empty() ? last : last + "/" + tail;
    head = parentDir(head);
  }
}

// rel as the parent part and the last element ("a/b/c" gives "a/b" and "c").
std::pair<std::string, std::string> splitLast(const std::string& rel) {
  size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return {"", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// The directory rel below dirfd, reached one element at a time without following links;
// with create, missing elements are made (mode) on the way.
core::Result<Fd> openDirByWalking(int dirfd, const std::string& rel, bool create, mode_t mode) {
  Fd dir(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (!dir) return core::Fail(pathError("open", ".", errno));
  std::string_view rest(rel);
  std::string walked;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string elem(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (elem.empty()) continue;
    walked += walked.empty() ? elem : "/" + elem;
    if (create && ::mkdirat(dir.get(), elem.c_str(), mode) != 0 && errno != EEXIST)
      return core::Fail(pathError("mkdir", walked, errno));
    Fd next(::openat(dir.get(), elem.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return core::Fail(pathError("open", walked, errno));
    dir = std::move(next);
  }
  return dir;
}

}  // namespace

std::optional<std::string> canonicalBelow(const std::string& root, const std::string& resolved) {
  auto realRoot = realPath(root);
  if (!realRoot) return resolved.size() > root.size() ? resolved.substr(root.size() + 1) : "";
  auto real = canonicalPath(resolved);
  if (!real) return std::nullopt;
  if (*real == *realRoot) return "";
  const std::string prefix = *realRoot == "/" ? "/" : *realRoot + "/";
  if (!real->starts_with(prefix)) return std::nullopt;
  return real->substr(prefix.size());
}

core::Result<Fd> openBeneath(int dirfd, const std::string& rel, int flags, mode_t mode) {
  const std::string path = rel.empty() ? "." : rel;
#ifdef SYS_openat2
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
  if (fd >= 0) return Fd(static_cast<int>(fd));
  // A kernel before 5.6, or a system-call filter that does not know openat2 (some
  // container profiles answer EPERM): the walk is just as strict.
  if (errno != ENOSYS && errno != EPERM) return core::Fail(pathError("open", path, errno));
#endif
  return openBeneathByWalking(dirfd, rel, flags, mode);
}

core::Result<Fd> openBeneathByWalking(int dirfd, const std::string& rel, int flags, mode_t mode) {
  auto [parentRel, last] = splitLast(rel);
  auto parent = openDirByWalking(dirfd, parentRel, false, 0);
  if (!parent) return core::Fail(parent.error());
  Fd fd(::openat(parent->get(), last.empty() ? "." : last.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return core::Fail(pathError("open", rel.empty() ? "." : rel, errno));
  return fd;
}

core::Result<> mkdirBeneath(int dirfd, const std::string& rel, mode_t mode) {
  auto dir = openDirByWalking(dirfd, rel, true, mode);
  if (!dir) return core::Fail(dir.error());
  return {};
}

}  // namespace backend
