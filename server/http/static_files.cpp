/*
 * Serves a directory's files over HTTP. Each request path is joined to the directory, resolved
 * through symbolic links and checked to stay under the canonical root before anything is read.
 * Unknown paths other than "/" get the directory's index.html. Directories are redirected to a
 * trailing-slash form, then answered with their own index.html or a sorted listing. Regular files
 * are streamed with a content type, a Last-Modified date and If-Modified-Since support.
 */
#include "http/static_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

#include "http/router.h"
#include "core/text.h"

namespace http {
namespace fs = std::filesystem;

std::string ContentTypeFor(const std::string& name) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".map", "application/json"},          {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"}, {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                 {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},  {".avif", "image/avif"},
      {".woff", "font/woff"},                {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                  {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
  };
  // The extension is lowercased before lookup, so "Logo.PNG" maps to "image/png". A name with no
  // extension gives an empty string, which is not in the table and yields
  // "application/octet-stream".
  std::string ext = fs::path(name).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

namespace {

std::string httpTime(std::time_t t) {
  std::tm gmt{};
  gmtime_r(&t, &gmt);
  char buf[64];
  // strftime returns 0 if the text does not fit, which would give an empty string, but the fixed
  // format stays well under 64 bytes.
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
  return std::string(buf, n);
}

std::optional<std::time_t> parseHTTPTime(const std::string& s) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // The whole header must match the format; trailing text such as a second date makes it
  // unparsable, and the caller then ignores the header.
  if (!end || *end) return std::nullopt;
  // timegm reads the fields as UTC, matching the "GMT" suffix, so no local time zone shifts the
  // comparison.
  return timegm(&tm);
}

// The real location of p if it lies inside root (both resolved through links).
std::optional<fs::path> inside(const fs::path& root, const fs::path& p) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(p, ec);
  if (ec) return std::nullopt;
  // The comparison is by whole path components, not characters. Root "/srv/www" accepts
  // "/srv/www/a.css" but rejects "/srv/www2/a.css", because "www" and "www2" differ as components.
  auto [rootEnd, _] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  if (rootEnd != root.end()) return std::nullopt;
  return real;
}

void serveFile(ResponseWriter& w, const Request& r, const fs::path& file, const std::string& name) {
  std::ifstream in(file, std::ios::binary);
  struct stat st {};
  // The file is opened before stat, so a file that cannot be opened is a 404 even if it exists.
  if (!in || ::stat(file.c_str(), &st) != 0) return NotFound(w);
  std::time_t mtime = st.st_mtime;
  if (auto since = r.Header.Get("If-Modified-Since")) {
    // Header dates have one-second resolution, as does st_mtime. A file modified at or before the
    // client's date gets 304 with no body; a later change gets the full file.
    if (auto t = parseHTTPTime(*since); t && mtime <= *t) {
      w.Header().Set("Last-Modified", httpTime(mtime));
      w.WriteHeader(304);
      return;
    }
  }
  w.Header().Set("Content-Type", ContentTypeFor(name));
  w.Header().Set("Last-Modified", httpTime(mtime));
  w.Header().Set("Content-Length", std::to_string(st.st_size));
  w.WriteHeader(200);
  // HEAD gets the same headers as GET, including Content-Length, but no body.
  if (r.Method == "HEAD") return;
  std::string buf(64 * 1024, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize n = in.gcount();
    // The loop reads 64 KiB at a time. A short final read still has gcount > 0 and is sent before
    // the stream's failed state ends the loop.
    if (n <= 0) break;
    // A failed write, such as a closed connection, stops sending with no further response.
    if (!w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
  }
}

void listDirectory(ResponseWriter& w, const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    std::error_code dec;
    // An error while checking the entry's type is ignored, and the entry is then listed as a plain
    // file.
    if (it->is_directory(dec)) n.push_back('/');
    names.push_back(n);
  }
  if (ec) return WritePlainError(w, 500, "Error reading directory");
  std::sort(names.begin(), names.end());
  std::string body = "<pre>\n";
  // Each name is path-escaped for the href and then HTML-escaped, so a name like "a&b c" is a
  // usable link and shows as text.
  for (const auto& n : names) body += "<a href=\"" + core::HTMLEscape(EscapePath(n)) + "\">" + core::HTMLEscape(n) + "</a>\n";
  body += "</pre>\n";
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(body);
}

}  // namespace

Handler StaticFiles(std::string dir) {
  std::error_code ec;
  fs::path root = fs::weakly_canonical(fs::absolute(dir, ec), ec);
  return [dir, root](ResponseWriter& w, Request& r) {
    const std::string& urlPath = r.Path;
    bool hasNul = urlPath.find('\0') != std::string::npos;
    fs::path target = fs::path(dir + urlPath);
    std::error_code ec;
    bool exists = !hasNul && fs::exists(target, ec);
    // Unknown paths belong to the front end's own routes.
    if (!exists && urlPath != "/") {
      fs::path index = fs::path(dir) / "index.html";
      // The index is checked against the root too, so an index.html that links outside the
      // directory is refused.
      if (!inside(root, index)) return NotFound(w);
      return serveFile(w, r, index, "index.html");
    }
    if (hasNul) return NotFound(w);
    auto real = inside(root, target);
    if (!real) return NotFound(w);
    if (fs::is_directory(*real, ec)) {
      if (!urlPath.ends_with("/")) {
        // The query survives the redirect: "/docs?x=1" goes to "/docs/?x=1", so relative links
        // inside the directory resolve under it.
        std::string loc = EscapePath(urlPath + "/");
        if (!r.RawQuery.empty()) loc += "?" + r.RawQuery;
        return Redirect(w, r, loc);
      }
      fs::path index = *real / "index.html";
      if (fs::is_regular_file(index, ec) && inside(root, index)) return serveFile(w, r, index, "index.html");
      return listDirectory(w, *real);
    }
    if (urlPath.ends_with("/")) {
      // A file asked for with a trailing slash is redirected to the slashless path, keeping the
      // query.
      std::string loc = EscapePath(urlPath.substr(0, urlPath.size() - 1));
      if (!r.RawQuery.empty()) loc += "?" + r.RawQuery;
      return Redirect(w, r, loc);
    }
    // Anything that resolves to neither a directory nor a regular file, such as a device or
    // socket, is answered 404.
    if (!fs::is_regular_file(*real, ec)) return NotFound(w);
    serveFile(w, r, *real, real->filename().string());
  };
}

}  // namespace http
