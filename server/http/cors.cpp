/*
 * Wraps a handler so every response gets the fixed cross-origin headers, computed once when the
 * wrapper is built.
 */
#include "http/cors.h"

namespace http {

Headers corsHeaders() {
  Headers h;
  h.Set("Access-Control-Allow-Origin", "*");
  h.Set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  h.Set("Access-Control-Allow-Headers", "Content-Type, Authorization");
  return h;
}

Handler corsMiddleware(Handler next) {
  return [next = std::move(next), headers = corsHeaders()](ResponseWriter& w, Request& r) {
    for (const auto& [k, v] : headers.All()) w.Header().Set(k, v);
    if (r.Method == "OPTIONS") {
      // A preflight ends here with 200 and no body; next is never called.
      w.WriteHeader(200);
      return;
    }
    next(w, r);
  };
}

}  // namespace http
