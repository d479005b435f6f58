#pragma once
// A path router: exact patterns ("/health") and subtree patterns ("/agents/"), the
// longest matching pattern wins. Request paths are cleaned first ("//", ".", "..") and a
// request for an unclean path is redirected to the clean one; a subtree root asked for
// without its trailing slash is redirected to it, unless that exact path is registered.
// Anything else that matches nothing gets 404 "404 page not found".

#include <map>
#include <string>
#include <string_view>

#include "http/message.h"

namespace http {

// The lexically cleaned URL path: begins with "/", no empty, "." or ".." elements, and
// keeps a trailing slash when the original had one (except for "/" itself).
std::string CleanPath(std::string_view path);

// A 301 to location (an already escaped URL path, optionally with a query).
void Redirect(ResponseWriter& w, const Request& r, const std::string& location);

class Router : public Mux {
 public:
  void Handle(const std::string& pattern, Handler handler) override;
  void Serve(ResponseWriter& w, Request& r) const;
  // The router as a handler; it must outlive the handler.
  Handler AsHandler() const {
    return [this](ResponseWriter& w, Request& r) { Serve(w, r); };
  }

 private:
  // The pattern and handler that take path, or nullptr.
  const std::pair<const std::string, Handler>* match(const std::string& path) const;
  std::map<std::string, Handler> routes_;
};

}  // namespace http
