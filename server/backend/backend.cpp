/*
 * Path handling for workspace containment, plus the JSON form of the backend result records.
 * cleanPath normalises a path as text without touching the filesystem. resolvePath joins a
 * relative path onto the root, cleans the result, and accepts it only if it equals the root or
 * lies below it.
 */
#include "backend/backend.h"

#include <vector>

#include "backend/base64.h"
#include "backend/paths.h"
#include "core/text.h"

namespace backend {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t leadingDotDots = 0;  // ".." elements kept at the front of a relative path
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    // For example, "a/../../b" pops "a", keeps the second ".." at the front and gives "../b". In a
    // rooted path a ".." at the top is dropped, so "/../x" gives "/x".
    if (elem == "..") {
      if (parts.size() > leadingDotDots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++leadingDotDots;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string parentDir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/x" yields "/"; "a/b/c" yields "a/b" and "x" yields ".".
  return cleanPath(path.substr(0, slash + 1));
}

core::Result<std::string> resolvePath(const std::string& root, const std::string& path) {
  if (path.empty()) return root;
  std::string cleaned = path.front() == '/' ? cleanPath(path) : cleanPath(root + "/" + path);
  // root is compared as given, so it must already be in cleaned form, without a trailing slash, to
  // match.
  if (cleaned == root) return cleaned;
  // The slash test keeps out siblings: with root "/workspace", "/workspace/f" passes but
  // "/workspacex/f" fails, and "../etc" cleans to "/etc" and fails.
  if (cleaned.size() > root.size() && cleaned.compare(0, root.size(), root) == 0 && cleaned[root.size()] == '/')
    return cleaned;
  return core::Fail(outsideWorkspace(root, path));
}

core::Error outsideWorkspace(const std::string& root, const std::string& path) {
  return core::Error(fmt::format("path {} is outside workspace {}", core::Quote(path), core::Quote(root)));
}

core::OrderedJSON ToJSON(const ExecuteResponse& v) {
  core::OrderedJSON j = core::OrderedJSON::object();
  j["output"] = v.Output;
  j["exit_code"] = v.ExitCode;
  j["truncated"] = v.Truncated;
  return j;
}

core::OrderedJSON ToJSON(const FileUploadResponse& v) {
  core::OrderedJSON j = core::OrderedJSON::object();
  j["path"] = v.Path;
  if (!v.Error.empty()) j["error"] = v.Error;
  return j;
}

core::OrderedJSON ToJSON(const FileDownloadResponse& v) {
  core::OrderedJSON j = core::OrderedJSON::object();
  j["path"] = v.Path;
  // Empty content and an empty error are left out of the record.
  if (!v.Content.empty()) j["content"] = base64Encode(v.Content);
  if (!v.Error.empty()) j["error"] = v.Error;
  return j;
}

}  // namespace backend
