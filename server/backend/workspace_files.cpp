/*
 * Reads and writes whole files of a workspace. Each call opens the root anew as an O_PATH
 * directory descriptor and resolves rel against it with openBeneath. The resulting descriptor then
 * goes through a plain read or write loop. Errors carry the operation and path through pathError.
 */
#include "backend/workspace_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "backend/beneath.h"
#include "backend/os_error.h"

namespace backend {
namespace {

core::Result<Fd> openRoot(const std::string& root) {
  Fd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return core::Fail(pathError("open", root, errno));
  return fd;
}

core::Result<std::string> readAll(int fd, const std::string& rel) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return core::Fail(pathError("stat", rel, errno));
  // Checked on the opened descriptor, so a FIFO opened non-blocking is refused without any read.
  if (!S_ISREG(st.st_mode)) return core::Fail("read " + rel + ": not a regular file");
  std::string content;
  // The size only sizes the buffer; reading goes on until read returns 0, so a file that grows
  // meanwhile is still read to its end.
  content.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read is retried instead of failing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(pathError("read", rel, errno));
    if (n == 0) return content;
    content.append(buf, static_cast<size_t>(n));
  }
}

core::Result<> writeAll(int fd, const std::string& rel, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes is reported as EIO so the loop cannot spin without progress.
    if (n <= 0) return core::Fail(pathError("write", rel, n < 0 ? errno : EIO));
    content.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

core::Result<std::string> readWorkspaceFile(const std::string& root, const std::string& rel) {
  auto dir = openRoot(root);
  if (!dir) return core::Fail(dir.error());
  // Non-blocking, so that opening a FIFO does not wait for a writer; it is refused below.
  auto fd = openBeneath(dir->get(), rel, O_RDONLY | O_NONBLOCK);
  if (!fd) return core::Fail(fd.error());
  return readAll(fd->get(), rel);
}

core::Result<> writeWorkspaceFile(const std::string& root, const std::string& rel, std::string_view content) {
  auto dir = openRoot(root);
  if (!dir) return core::Fail(dir.error());
  size_t slash = rel.rfind('/');
  if (slash != std::string::npos) {
    // Parents are made only when rel has a slash: "a/b/c.txt" makes "a/b", "c.txt" makes nothing.
    if (auto made = mkdirBeneath(dir->get(), rel.substr(0, slash), 0755); !made) return made;
  }
  auto fd = openBeneath(dir->get(), rel, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return core::Fail(fd.error());
  if (auto written = writeAll(fd->get(), rel, content); !written) return written;
  // The descriptor is closed explicitly so that a failing close is reported as an error.
  if (!fd->close()) return core::Fail(pathError("close", rel, errno));
  return {};
}

}  // namespace backend
