/*
 * Routes cleaned request paths to registered handlers. Serve cleans the path with CleanPath,
 * redirects with Redirect when the path changed or names a subtree root without its slash, then
 * has match pick the handler. The handlers live in routes_, which Handle fills and which is
 * ordered by pattern.
 */
#include "http/router.h"

#include <vector>
#include "core/text.h"

namespace http {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Runs one step past the last slash, so the final element, even an empty one, is seen.
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view elem = path.substr(i, slash - i);
    if (elem.empty() || elem == ".") {
      // nothing
    } else if (elem == "..") {
      // A ".." above the root is dropped: "/../a" gives "/a".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(elem);
    }
    i = slash + 1;
  }
  std::string out;
  for (auto p : parts) {
    out.push_back('/');
    out.append(p);
  }
  if (out.empty()) return "/";
  // "/a/./b/../c/" gives "/a/c/". "/" alone returns earlier at the empty check, so it never
  // becomes "//".
  if (path.back() == '/') out.push_back('/');
  return out;
}

namespace {

std::string withQuery(std::string location, const Request& r) {
  if (!r.RawQuery.empty()) {
    location.push_back('?');
    location += r.RawQuery;
  }
  return location;
}

}  // namespace

void Redirect(ResponseWriter& w, const Request& r, const std::string& location) {
  w.Header().Set("Location", location);
  // Only GET and HEAD get a body with the link.
  if (r.Method == "GET" || r.Method == "HEAD") {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(301);
    w.Write("<a href=\"" + core::HTMLEscape(location) + "\">Moved Permanently</a>.\n\n");
    return;
  }
  w.WriteHeader(301);
}

void Router::Handle(const std::string& pattern, Handler handler) { routes_[pattern] = std::move(handler); }

const std::pair<const std::string, Handler>* Router::match(const std::string& path) const {
  if (auto it = routes_.find(path); it != routes_.end()) return &*it;
  const std::pair<const std::string, Handler>* best = nullptr;
  for (const auto& route : routes_) {
    const std::string& pattern = route.first;
    if (pattern.empty() || pattern.back() != '/') continue;
    // The longest subtree prefix wins: for "/agents/x/y", "/agents/x/" beats "/agents/".
    if ((!best || pattern.size() > best->first.size()) && path.starts_with(pattern)) best = &route;
  }
  return best;
}

void Router::Serve(ResponseWriter& w, Request& r) const {
  std::string clean = CleanPath(r.Path);
  // A subtree root without its slash goes to the subtree, unless it is a route itself.
  if (!routes_.contains(clean) && routes_.contains(clean + "/")) {
    Redirect(w, r, withQuery(EscapePath(clean + "/"), r));
    return;
  }
  if (clean != r.Path) {
    Redirect(w, r, withQuery(EscapePath(clean), r));
    return;
  }
  // At this point r.Path equals its cleaned form, so matching happens on a clean path.
  if (const auto* route = match(r.Path)) {
    r.Route = route->first;
    route->second(w, r);
    return;
  }
  NotFound(w);
}

}  // namespace http
