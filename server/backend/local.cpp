/*
 * Sets up and serves one user's workspace on the server's own machine. NewLocalBackend turns the
 * base directory and user name into an absolute workdir, creates it, or falls back to a private
 * folder below the temporary directory, then passes the limits and the filtered environment to the
 * LocalBackend constructor. Execute runs each command through sh -c in that workdir, under a
 * deadline and an output cap, via RunProcess. Uploads and downloads first pass every path through
 * confine, and only a path it accepts is then read or written, relative to the workdir.
 */
#include "backend/local.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "backend/beneath.h"
#include "backend/os_error.h"
#include "backend/paths.h"
#include "backend/process.h"
#include "backend/result.h"
#include "backend/workspace_env.h"
#include "backend/workspace_files.h"
#include "core/log.h"

namespace backend {
namespace {

// Creates dir and every missing parent with the given mode. The error names the
// directory that could not be made ("mkdir /workspace: permission denied").
core::Result<> mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  // stat follows links, so an existing directory, or a link to one, ends the recursion here;
  // anything else in the way fails with ENOTDIR.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return core::Fail(fmt::format("mkdir {}: {}", dir, errnoText(ENOTDIR)));
  }
  std::string parent = parentDir(dir);
  // Stops at the root, at "." or when parentDir no longer shortens the path, so the recursion
  // ends. For example, "/a/b" makes "/a" first, then "/a/b".
  if (parent != dir && parent != "." && parent != "/") {
    if (auto r = mkdirAll(parent, mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int e = errno;
    // An EEXIST from a creation racing this one counts as success only when a directory now stands
    // there.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return core::Fail(fmt::format("mkdir {}: {}", dir, errnoText(e)));
  }
  return {};
}

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t) return t;
  return "/tmp";
}

// The user's directory name below a base: the name itself when it is one plain path
// element; otherwise (a "/" or "%" inside, "." or "..") a form with those bytes escaped
// as %XX, so no name reaches outside the base or into another user's directory.
std::string userDirName(const std::string& username) {
  // Dots are escaped only in names that are not plain already: "a.b" stays as it is, while "a.b/c"
  // gives "a%2Eb%2Fc" and ".." gives "%2E%2E".
  bool plain = username.find_first_of("/%") == std::string::npos && username != "." && username != "..";
  if (plain) return username;
  std::string out;
  for (unsigned char c : username) {
    if (c == '/' || c == '%' || c == '.') out += fmt::format("%{:02X}", c);
    else out.push_back(static_cast<char>(c));
  }
  return out;
}

bool privateDir(const std::string& path) {
  struct stat st;
  // lstat, so a link to a directory is refused. The directory must belong to the effective user
  // and have no group or other permission bits.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

// A folder below the temporary directory that only this server's user can enter. The
// well-known name is used when it is (or can be made) a directory of ours with no access
// for others; otherwise a folder with a random name, made once and kept while it lasts.
core::Result<std::string> privateTempFolder() {
  // Both statics are shared by all backends and guarded by mu; random keeps the mkdtemp result for
  // later calls.
  static std::mutex mu;
  static std::string random;
  std::lock_guard lock(mu);
  const std::string tmp = tempDir();
  const std::string fixed = fmt::format("{}/varnd-workspaces-{}", tmp, ::geteuid());
  // The errno test runs only when mkdir failed. privateDir then refuses a name that someone else
  // made first or left open to others.
  if ((::mkdir(fixed.c_str(), 0700) == 0 || errno == EEXIST) && privateDir(fixed)) return fixed;
  if (!random.empty() && privateDir(random)) return random;
  std::string tmpl = fmt::format("{}/varnd-workspaces-XXXXXX", tmp);
  // mkdtemp fills in the XXXXXX inside tmpl itself and creates the folder with mode 0700.
  if (::mkdtemp(tmpl.data()) == nullptr)
    return core::Fail(fmt::format("mkdtemp {}: {}", tmpl, errnoText(errno)));
  random = tmpl;
  return random;
}

std::string absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return cleanPath(path);
  char buf[4096];
  // If getcwd fails, the relative path comes back only cleaned, not made absolute.
  if (::getcwd(buf, sizeof buf) == nullptr) return cleanPath(path);
  return cleanPath(std::string(buf) + "/" + path);
}

}  // namespace

LocalBackend::LocalBackend(std::string workdir, int64_t timeoutSeconds, int64_t maxOutputBytes, std::string username,
                           std::vector<std::string> environment)
    : workdir_(std::move(workdir)),
      timeout_(timeoutSeconds),
      maxOutputBytes_(maxOutputBytes),
      username_(std::move(username)),
      environment_(std::move(environment)) {}

std::shared_ptr<LocalBackend> NewLocalBackend(const std::string& baseDir, int64_t maxOutputBytes,
                                              const std::string& username, double timeoutSeconds,
                                              const std::vector<std::string>& envPass) {
  const int64_t timeout = wholeSecondsLimit(timeoutSeconds);
  const std::string name = userDirName(username);
  // An empty user name roots the backend at the base directory itself.
  std::string root = absolute(name.empty() ? baseDir : baseDir + "/" + name);
  if (auto made = mkdirAll(root, 0755); !made) {
    core::Logf("Warning: could not create workdir {}: {}", root, made.error());
    // Never the shared temporary directory itself: a folder of the user's own below a
    // private one there.
    if (auto priv = privateTempFolder()) {
      // No user's directory can be named "%00", because userDirName escapes every "%" in a name,
      // so an empty name cannot share a folder with a real user.
      std::string fallback = cleanPath(*priv + "/" + (name.empty() ? std::string("%00") : name));
      if (auto again = mkdirAll(fallback, 0755); !again)
        core::Logf("Warning: could not create workdir {}: {}", fallback, again.error());
      // The fallback becomes the root even if it could not be made; that failure is only logged.
      root = fallback;
    } else {
      // With no private folder, root stays the directory that could not be created.
      core::Logf("Warning: could not create workdir {}: {}", tempDir(), priv.error());
    }
  }
  const int64_t limit = outputLimit(maxOutputBytes);
  core::Logf("Local sandbox backend ready (workdir={}, user={})", root, username);
  return std::make_shared<LocalBackend>(root, timeout, limit, username, workspaceEnvironment(envPass));
}

std::string LocalBackend::ContainerError() { return ""; }
std::string LocalBackend::ContainerStatus() { return "launched"; }
std::string LocalBackend::ID() { return "local:" + workdir_; }
std::string LocalBackend::Workdir() { return workdir_; }

core::Result<LocalBackend::ConfinedPath> LocalBackend::confine(const std::string& path) const {
  auto resolved = resolvePath(workdir_, path);
  if (!resolved) return core::Fail(resolved.error());
  // The lexical result alone is not enough: canonicalBelow checks where the path really leads. Any
  // failure there is reported as the outside-workspace error for the original path.
  auto relative = canonicalBelow(workdir_, *resolved);
  if (!relative) return core::Fail(outsideWorkspace(workdir_, path));
  return ConfinedPath{std::move(*resolved), std::move(*relative)};
}

core::Result<std::string> LocalBackend::ResolvePath(const std::string& path) {
  auto confined = confine(path);
  if (!confined) return core::Fail(confined.error());
  return std::move(confined->Resolved);
}

ExecuteResponse LocalBackend::Execute(const core::Context& ctx, const std::string& command) {
  if (command.empty()) return emptyCommandResponse();
  // The deadline is fixed before the process starts, and the same instant is used to judge the
  // outcome.
  const auto deadline = core::Clock::now() + std::chrono::seconds(timeout_);
  ProcessRequest proc;
  proc.Argv = {"sh", "-c", command};
  proc.Dir = workdir_;
  proc.Env = environment_;
  proc.Deadline = deadline;
  limitCapture(proc, maxOutputBytes_);
  CommandOutcome outcome = outcomeOf(RunProcess(ctx, proc), deadline);
  return assembleResult(outcome, timeout_, maxOutputBytes_, "Error executing command: ");
}

std::vector<FileUploadResponse> LocalBackend::UploadFiles(const core::Context&, const std::vector<FileUpload>& files) {
  std::vector<FileUploadResponse> out;
  out.reserve(files.size());
  for (const auto& f : files) {
    auto target = confine(f.Path);
    // One response per file, in input order; a refused path fails only its own entry, and it
    // echoes the path as given.
    if (!target) out.push_back({f.Path, target.error().Text()});
    else if (!writeWorkspaceFile(workdir_, target->Relative, f.Content)) out.push_back({f.Path, "permission_denied"});
    else out.push_back({target->Resolved, ""});
  }
  return out;
}

std::vector<FileDownloadResponse> LocalBackend::DownloadFiles(const core::Context&,
                                                              const std::vector<std::string>& paths) {
  std::vector<FileDownloadResponse> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    auto target = confine(p);
    if (!target) {
      out.push_back({p, "", target.error().Text()});
      continue;
    }
    auto content = readWorkspaceFile(workdir_, target->Relative);
    if (content) out.push_back({target->Resolved, std::move(*content), ""});
    else out.push_back({target->Resolved, "", content.error().Is(NotExist()) ? "file_not_found" : "permission_denied"});
  }
  return out;
}

}  // namespace backend
