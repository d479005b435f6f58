/*
 * Computes the waits between tries of a model call. ParseRetryAfter reads a Retry-After value as
 * delay-seconds or an HTTP date. RetryDelay prefers that value and otherwise doubles a jittered
 * base for each earlier try, clamping both to kMaxRetryWait. WaitUnlessEnded then sleeps for the
 * result on a context.
 */
#include "llm/retry_delay.h"

#include <time.h>

#include <algorithm>
#include <random>

namespace llm {

namespace {

using std::chrono::milliseconds;

std::optional<milliseconds> parseSeconds(std::string_view v) {
  // Only plain digits qualify; a sign, decimal point or inner space sends the value on to date
  // parsing.
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  // Any longer number is past the longest wait anyway.
  if (v.size() > 6) return milliseconds(kMaxRetryWait);
  // At most six digits reach stoi, so it cannot overflow; "120" becomes 120 s, which RetryDelay
  // later clamps to 30 s.
  return std::chrono::seconds(std::stoi(std::string(v)));
}

// The three date forms HTTP allows, the preferred one first.
std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view v) {
  static constexpr const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"};
  std::string text(v);
  for (const char* form : kForms) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), form, &tm);
    // The whole text must match a form, so trailing characters reject it.
    if (!end || *end != '\0') continue;
    // timegm reads the fields as UTC, matching the GMT the forms require.
    time_t t = timegm(&tm);
    if (t == time_t(-1)) continue;
    return std::chrono::system_clock::from_time_t(t);
  }
  return std::nullopt;
}

double jitter() {
  // One generator per thread, so concurrent callers share no generator state.
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.8, 1.2)(gen);
}

}  // namespace

std::optional<milliseconds> ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  if (auto s = parseSeconds(value)) return s;
  auto when = parseHTTPDate(value);
  if (!when) return std::nullopt;
  // A date already past means try now.
  if (*when <= now) return milliseconds(0);
  return std::chrono::ceil<milliseconds>(*when - now);
}

milliseconds RetryDelay(int attempt, const std::optional<std::string>& retryAfter, milliseconds base,
                        std::chrono::system_clock::time_point now) {
  const milliseconds cap = kMaxRetryWait;
  if (retryAfter)
    if (auto asked = ParseRetryAfter(*retryAfter, now)) return std::min(*asked, cap);
  double wait = double(base.count()) * jitter();
  // With base 500 ms, jitter 1.0 and attempt 3, the wait doubles twice: 500, then 1000, then 2000
  // ms. Doubling stops once the cap is reached.
  for (int i = 1; i < attempt && wait < double(cap.count()); i++) wait *= 2;
  return std::min(milliseconds(int64_t(wait)), cap);
}

core::Result<> WaitUnlessEnded(const core::Context& ctx, milliseconds d) {
  // Wait's own result is ignored and ctx.Err() decides, so even a zero wait reports an already
  // ended context.
  if (d.count() > 0) (void)ctx.Wait(d);
  if (auto err = ctx.Err()) return core::Fail(*err);
  return {};
}

}  // namespace llm
