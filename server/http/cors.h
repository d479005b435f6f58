#pragma once
// The cross-origin layer in front of everything: every response carries the headers,
// and a preflight (OPTIONS) is answered here, before routing and authentication.

#include "http/message.h"

namespace http {

Handler corsMiddleware(Handler next);

// The three headers, for replies the server makes before any handler runs.
Headers corsHeaders();

}  // namespace http
