/*
 * Turns a process run into the text and exit code of an ExecuteResponse. limitCapture caps what
 * the run captures, and outcomeOf sorts its result into a CommandOutcome. assembleResult then
 * picks the response: a time-out, a run error, or the output joined and cut by combineOutput with
 * any non-zero exit code appended. wholeSecondsLimit and outputLimit turn configured values into
 * the ones these steps use.
 */
#include "backend/result.h"

#include <cmath>

#include <fmt/format.h>

namespace backend {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// With end false only leading white space goes, so the tail of a stream that went on keeps its
// spaces.
std::string_view trimSpace(std::string_view s, bool end = true) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (end && !s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A negative limit shows nothing at all rather than wrapping to a huge size_t.
size_t shownBytes(int64_t maxOutputBytes) { return maxOutputBytes < 0 ? 0 : static_cast<size_t>(maxOutputBytes); }

}  // namespace

void limitCapture(ProcessRequest& proc, int64_t maxOutputBytes) {
  // One byte over the limit is enough for combineOutput's size check: with a limit of 100, 101
  // bytes are kept and text.size() > 100 marks the cut.
  const size_t keep = shownBytes(maxOutputBytes) + 1;
  proc.StdoutLimit = CaptureLimit{keep, false};
  proc.StderrLimit = CaptureLimit{keep, /*CollapseLeadingSpace=*/true};
}

CommandOutcome outcomeOf(ProcessResult run, core::Clock::time_point limit) {
  CommandOutcome outcome;
  outcome.Stdout = std::move(run.Stdout);
  outcome.Stderr = std::move(run.Stderr);
  outcome.StderrCut = run.StderrCut;
  if (run.Err) {
    outcome.RunError = std::move(run.Err);
    // The clock is read when the outcome is built, so an error arriving at or after the limit
    // counts as a time-out.
    outcome.LimitExpired = core::Clock::now() >= limit;
  } else {
    outcome.Signaled = run.Signaled;
    outcome.ExitStatus = run.ExitStatus;
  }
  return outcome;
}

ExecuteResponse emptyCommandResponse() { return ExecuteResponse{std::string(kEmptyCommandOutput), 1, false}; }

std::pair<std::string, bool> combineOutput(std::string_view out, std::string_view err, int64_t maxOutputBytes,
                                           bool errCut) {
  std::string text;
  text.reserve(out.size() + err.size() + 16);
  bool any = false;
  if (!out.empty()) {
    text.append(out);
    any = true;
  }
  if (!err.empty()) {
    // Trailing white space is trimmed only when err is the whole stream.
    std::string_view rest = trimSpace(err, !errCut);
    // Each newline-separated piece becomes its own marked line, empty ones included: "a\n\nb"
    // gives "[stderr] a", "[stderr] " and "[stderr] b". An err of only white space still yields
    // one "[stderr] " line.
    while (true) {
      size_t nl = rest.find('\n');
      // The newline goes only between parts, never before the first.
      if (any) text.push_back('\n');
      text += "[stderr] ";
      text.append(rest.substr(0, nl));
      any = true;
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  // The placeholder counts toward the limit too; with a limit of 0 it is cut to nothing and only
  // the notice remains.
  if (!any) text = "<no output>";
  const size_t limit = shownBytes(maxOutputBytes);
  if (text.size() > limit) {
    text.resize(limit);
    // The notice is added after the cut, so the text can exceed the limit by the notice's length.
    text += fmt::format("\n\n... Output truncated at {} bytes.", maxOutputBytes < 0 ? 0 : maxOutputBytes);
    return {std::move(text), true};
  }
  return {std::move(text), false};
}

ExecuteResponse assembleResult(const CommandOutcome& outcome, int64_t timeoutSeconds, int64_t maxOutputBytes,
                               std::string_view errorPrefix) {
  if (outcome.RunError) {
    // A run error at the time limit always becomes exit code 124, whatever the error says.
    if (outcome.LimitExpired)
      return ExecuteResponse{fmt::format("Error: Command timed out after {:.1f} seconds.", double(timeoutSeconds)),
                             124, false};
    return ExecuteResponse{std::string(errorPrefix) + outcome.RunError->Text(), 1, false};
  }
  auto [text, truncated] = combineOutput(outcome.Stdout, outcome.Stderr, maxOutputBytes, outcome.StderrCut);
  // A signal, a kill at the limit included, is reported as exit code -1.
  int64_t code = outcome.Signaled ? -1 : outcome.ExitStatus;
  if (code != 0) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    text += fmt::format("\n\nExit code: {}", code);
  }
  return ExecuteResponse{std::move(text), code, truncated};
}

int64_t wholeSecondsLimit(double seconds) {
  // Only 0 and NaN take the default; negative values pass through.
  if (seconds == 0 || std::isnan(seconds)) return kDefaultTimeoutSeconds;
  // Bounded so that the conversion stays defined; a billion seconds is beyond any use.
  constexpr double kMax = 1e9;
  if (seconds > kMax) seconds = kMax;
  if (seconds < -kMax) seconds = -kMax;
  // Truncation goes toward zero: 2.9 gives 2, -2.9 gives -2, and 0.5 gives 0 rather than the
  // default, since it is not 0.
  return static_cast<int64_t>(std::trunc(seconds));
}

// For example -5 and 0 both give 100000, while 1 stays 1.
int64_t outputLimit(int64_t configured) { return configured <= 0 ? kDefaultMaxOutputBytes : configured; }

}  // namespace backend
