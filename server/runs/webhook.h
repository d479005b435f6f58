#pragma once
// The notice a run sends to the address its caller named when it ends: the address is
// checked when the run is accepted, and the JSON body is POSTed to it with a few tries
// spaced by a growing pause. Redirects are not followed, so the notice goes only where it
// was asked to go.

#include <chrono>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace runs {

inline constexpr size_t kMaxWebhookURLBytes = 2048;

// Accepts an absolute http:// or https:// URL of at most kMaxWebhookURLBytes bytes that
// names a host (with a port from 1 to 65535, if any), has no user information
// ("user:pass@"), and no control characters or spaces.
core::Result<> ValidateWebhookURL(std::string_view url);

struct WebhookPolicy {
  int Tries = 3;                                 // at least one is made
  std::chrono::milliseconds TryTimeout{10000};   // for each try, the answer included
  std::chrono::milliseconds FirstBackoff{1000};  // the pause after the first failed try; doubled after each
};

// POSTs jsonBody (Content-Type application/json) to url; any 2xx answer is a delivery.
// Otherwise it tries again after the pause, until the tries are used up; the error then
// says what the last try got ("webhook: HTTP 503", "webhook: <transport error>"). When
// ctx ends the pause ends with it and the error wraps ctx's. An URL that
// ValidateWebhookURL refuses is not tried.
core::Result<> DeliverWebhook(const core::Context& ctx, const std::string& url, const std::string& jsonBody,
                              const WebhookPolicy& policy = {});

}  // namespace runs
